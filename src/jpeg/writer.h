// Scan re-encoding: the JPEG file made again from a parsed `Jpeg`, its
// verbatim runs copied and every scan Huffman-coded from the coefficients,
// its tables, restart interval and pad records. Large scans are coded in
// bands on worker threads into pieces of whole words, joined with one
// stuffing pass.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "jpeg/parser.h"

namespace zarn::jpg {

// Bits not yet in a whole word: the low `count` bits of `acc`, fewer than
// 64; the bits above them are spent and never read.
struct Held {
    uint64_t acc = 0;
    uint32_t count = 0;
};

// A bit output of the scan coder. The block coder keeps the held bits in
// registers through an MCU (`held`, then `hold` them back) and hands over
// whole 64-bit words (`put_word`, first bit most significant).
template <class S>
concept Sink = requires(S s, uint64_t value, uint32_t n, uint8_t m, bool has_pad, Held h) {
    s.put_bits(value, n);
    s.marker(m);
    s.pad(has_pad, m);
    { s.full() } -> std::convertible_to<bool>;
    { s.held() } -> std::same_as<Held>;
    s.hold(h);
    s.put_word(value);
};

// The n bits of `value` (n <= 32, value < 2^n) after the bits `h` holds,
// most significant first; a word that fills goes to `out`. Words of 64
// bits leave the coder half as often as words of 32 would.
template <class S>
[[gnu::always_inline]] inline void push_bits(S& out, Held& h, uint64_t value, uint32_t n) {
    const uint32_t count = h.count + n;
    if (count < 64) [[likely]] {
        h.acc = h.acc << n | value;
        h.count = count;
        return;
    }
    // At least 32 bits were held (n <= 32): the word ends with the first
    // 64 - h.count bits of `value`, its other `rest` bits stay held.
    const uint32_t rest = count - 64;
    out.put_word(h.acc << (64 - h.count) | value >> rest);
    h.acc = value;
    h.count = rest;
}

// The bits a sink `S` holds short of a whole word, before its `put_word`.
template <class S>
class HeldBits {
public:
    // The n bits of `value` (n <= 64, value < 2^n), most significant first.
    void put_bits(uint64_t value, uint32_t n) {
        if (n > 32) {
            put_bits(value >> 32, n - 32);
            value &= 0xFFFFFFFFu;
            n = 32;
        }
        Held h{acc_, count_};
        push_bits(*static_cast<S*>(this), h, value, n);
        hold(h);
    }
    Held held() const { return {acc_, count_}; }
    void hold(Held h) {
        acc_ = h.acc;
        count_ = h.count;
    }

protected:
    uint64_t acc_ = 0;
    uint32_t count_ = 0;
};

// Bits straight to bytes, every 0xFF byte followed by a stuffed 0x00. Bytes
// gather in a small buffer of its own and reach `out` in blocks: `drain`
// before anything else is appended to `out`.
class BitOut : public HeldBits<BitOut> {
public:
    // Bytes past `limit` make it full.
    explicit BitOut(Bytes& out, uint64_t limit = UINT64_MAX) : out_(out), limit_(limit) {}
    // The 64 bits of w, past the bits held (which `held` took out).
    void put_word(uint64_t w) {
        if (held_ >= kBuffer) drain();
        // A byte of all ones is the rare case: only then is the word
        // stuffed byte by byte.
        if (((~w - 0x0101010101010101u) & w & 0x8080808080808080u) != 0) return put_stuffed(w);
        const uint64_t be = __builtin_bswap64(w);
        std::memcpy(buf_ + held_, &be, 8);
        held_ += 8;
    }
    // put_bits(w, 32) for each word, in bulk.
    void put_words(std::span<const uint32_t> words);
    // Writes the whole bytes held, then 0xFF, m.
    void marker(uint8_t m);
    // Writes the whole bytes held, then completes the last byte with the low
    // bits of `bits` (`has_pad`) or with ones.
    void pad(bool has_pad, uint8_t bits);
    bool full() const { return out_.size() + held_ > limit_; }
    // Moves the buffered bytes to `out` (bits short of a byte stay held).
    void drain();

private:
    static constexpr size_t kBuffer = 4096;
    void put_stuffed(uint64_t w);
    void flush();
    Bytes& out_;
    uint64_t limit_;
    size_t held_ = 0;
    // Room past kBuffer for a word of stuffed bytes, or for the seven whole
    // bytes held, stuffed, and a marker.
    uint8_t buf_[kBuffer + 16];
};

// A band's output before the join: whole 32-bit words (first bit most
// significant), loose tail bits and restart markers.
struct Piece {
    enum class Kind : uint8_t { Bits, Marker };
    Kind kind = Kind::Bits;
    // Bits: the words, then the low `tail_bits` bits of `tail`.
    std::vector<uint32_t> words;
    uint64_t tail = 0;
    uint32_t tail_bits = 0;
    // Marker: the byte after 0xFF.
    uint8_t marker = 0;
};

// Bits to pieces. The band's total bit count places its bytes, so a band
// may start anywhere in a byte only when it never pads.
class RawBits : public HeldBits<RawBits> {
public:
    // More than `limit_bytes` bytes of bits make it full.
    // `expect_words`: room taken up front.
    explicit RawBits(uint64_t limit_bytes = UINT64_MAX, uint64_t expect_words = 0) : limit_(limit_bytes) {
        words_.reserve(expect_words);
    }
    void put_word(uint64_t w) {
        if (held_ == kWords) spill();
        buf_[held_] = static_cast<uint32_t>(w >> 32);
        buf_[held_ + 1] = static_cast<uint32_t>(w);
        held_ += 2;
    }
    // Closes the pending words and loose bits into a piece, then the marker.
    void marker(uint8_t m);
    // Completes the current byte (by the band's bit count) as `BitOut::pad` does.
    void pad(bool has_pad, uint8_t bits);
    // The pieces, ending with the (possibly empty) loose bits.
    std::vector<Piece> finish();
    bool full() const { return (tails_ + (words_done_ + held_) * 32 + count_) / 8 > limit_; }

private:
    // Even: words arrive in pairs.
    static constexpr size_t kWords = 1024;
    // Moves the buffered words to the open piece.
    void spill();
    void close();
    std::vector<uint32_t> words_;
    std::vector<Piece> pieces_;
    // Words of closed pieces and of words_, loose bits of closed pieces.
    uint64_t words_done_ = 0;
    uint64_t tails_ = 0;
    size_t held_ = 0;
    uint64_t limit_;
    uint32_t buf_[kWords];
};

// The scan coder takes an AVX2 and BMI2 kernel at run time where the
// processor has both; setting this makes it take the portable one (the bytes are the same).
// For tests, set before any writing thread starts.
extern bool force_portable_writer;

// The file again, coding each scan on up to `workers` threads (capped at
// 16); the same bytes for any count. None when a coefficient needs a symbol
// its table lacks, a table slot is empty or a block lies outside its plane:
// only coefficients that did not come from the scan decoder do that. None
// as well as soon as the file grows past `limit` bytes: a damaged stored
// header may repeat scans of large planes far beyond the file it stands for.
// `expected`: the length to reserve room for up front, when known.
std::optional<Bytes> write(const Jpeg& jpeg, size_t workers = threads(), uint64_t limit = UINT64_MAX,
                           size_t expected = 0);

}  // namespace zarn::jpg
