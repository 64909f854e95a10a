// Scan re-encoding: the JPEG file made again from a parsed `Jpeg`, its
// verbatim runs copied and every scan Huffman-coded from the coefficients,
// its tables, restart interval and pad records. Large scans are coded in
// bands on worker threads into pieces of whole words, joined with one
// stuffing pass.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "jpeg/parser.h"

namespace zarn::jpg {

// Bits not yet in whole words: the low `count` bits of `acc`.
struct Held {
    uint64_t acc = 0;
    uint32_t count = 0;
};

// A bit output of the scan coder. The block coder keeps the held bits in
// registers through an MCU (`held`, then `hold` them back) and hands over
// whole words (`put_word`, the top 32 of the bits held).
template <class S>
concept Sink = requires(S s, uint64_t value, uint32_t n, uint8_t m, bool has_pad, Held h, uint32_t w) {
    s.put_bits(value, n);
    s.marker(m);
    s.pad(has_pad, m);
    { s.full() } -> std::convertible_to<bool>;
    { s.held() } -> std::same_as<Held>;
    s.hold(h);
    s.put_word(w);
};

// The bits a sink `S` holds short of a whole word, before its `put_word`.
template <class S>
class HeldBits {
public:
    // The n bits of `value` (n <= 32, value < 2^n), most significant first.
    void put_bits(uint64_t value, uint32_t n) {
        acc_ = acc_ << n | value;
        count_ += n;
        if (count_ >= 32) {
            count_ -= 32;
            static_cast<S*>(this)->put_word(static_cast<uint32_t>(acc_ >> count_));
        }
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
    // The 32 bits of w, past the bits held (which `held` took out).
    void put_word(uint32_t w) {
        if (held_ >= kBuffer) drain();
        // A byte of all ones is the rare case: only then is the word
        // stuffed byte by byte.
        if (((~w - 0x01010101u) & w & 0x80808080u) != 0) return put_stuffed(w);
        buf_[held_] = static_cast<uint8_t>(w >> 24);
        buf_[held_ + 1] = static_cast<uint8_t>(w >> 16);
        buf_[held_ + 2] = static_cast<uint8_t>(w >> 8);
        buf_[held_ + 3] = static_cast<uint8_t>(w);
        held_ += 4;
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
    void put_stuffed(uint32_t w);
    void flush();
    Bytes& out_;
    uint64_t limit_;
    size_t held_ = 0;
    // Room for two whole words of stuffed bytes past kBuffer.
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
    void put_word(uint32_t w) {
        if (held_ == kWords) spill();
        buf_[held_++] = w;
    }
    // Closes the pending words and loose bits into a piece, then the marker.
    void marker(uint8_t m);
    // Completes the current byte (by the band's bit count) as `BitOut::pad` does.
    void pad(bool has_pad, uint8_t bits);
    // The pieces, ending with the (possibly empty) loose bits.
    std::vector<Piece> finish();
    bool full() const { return (tails_ + (words_done_ + held_) * 32 + count_) / 8 > limit_; }

private:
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
