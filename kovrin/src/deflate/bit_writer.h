// Least-significant-bit-first writing of deflate bits through a 64-bit buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kovrin::deflate {

// The output vector is grown ahead of the bytes written (`len_` of them), so
// that the token loop can store the whole buffer at once and keep its whole
// bytes without a bounds check per token; output() and finish() trim it.
class BitWriter {
public:
    BitWriter() = default;
    // Starts with `zero_bits` (below 8) zero bits already written, so that a
    // piece of a stream lands at its own place within its first byte.
    explicit BitWriter(uint32_t zero_bits) : held_(zero_bits & 7) {}

    // The low `count` bits of `value` (count at most 32).
    void put(uint64_t value, uint32_t count) {
        buf_ |= (value & ((uint64_t{1} << count) - 1)) << held_;
        held_ += count;
        if (held_ >= 32) flush_whole_bytes();
    }

    // Completes the current byte with the low bits of `fill`, then moves whole bytes out.
    void pad(uint8_t fill) {
        const uint32_t rest = (8 - (held_ & 7)) & 7;
        put(fill, rest);
        flush_whole_bytes();
    }

    void flush_whole_bytes() {
        Run run = begin_run(0);
        run.drain();
        end_run(run);
    }

    void put_bytes(const uint8_t* p, size_t n) {
        flush_whole_bytes();
        make_room(n);
        if (n) std::memcpy(out_.data() + len_, p, n);
        len_ += n;
    }

    // The token loop's tools: the buffer, its bit count and the place of the
    // next byte taken out of the writer into locals (stores through a byte
    // pointer would otherwise make the compiler reload them after each one),
    // and put back once the loop is done.
    struct Run {
        uint8_t* next;
        uint64_t buf;
        uint32_t held;

        // `count` more bits; `value` must fit in them and the buffer keep below 64 bits.
        void add(uint64_t value, uint32_t count) {
            buf |= value << held;
            held += count;
        }
        // Moves the buffer's whole bytes out, storing 8 bytes at once; the
        // buffer never holds 64 bits, so the shift stays below 64.
        void drain() {
            uint64_t word = buf;
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            std::memcpy(next, &word, 8);
            const uint32_t whole = held & ~7u;
            next += whole >> 3;
            buf >>= whole;
            held -= whole;
        }
    };
    // A run that may take `n` more bytes out.
    Run begin_run(size_t n) {
        make_room(n);
        return Run{out_.data() + len_, buf_, held_};
    }
    void end_run(const Run& run) {
        len_ = static_cast<size_t>(run.next - out_.data());
        buf_ = run.buf;
        held_ = run.held;
    }

    uint32_t held_bits() const { return held_; }
    // The whole bytes written so far, moved out or not; the same however
    // bits are moved.
    uint64_t whole_bytes() const { return len_ + held_ / 8; }
    std::vector<uint8_t>& output() {
        out_.resize(len_);
        return out_;
    }

    // The bytes with a partial last byte completed by zero bits, and how
    // many bits of that byte belong to the stream (0 on a byte boundary).
    std::pair<std::vector<uint8_t>, uint32_t> finish() {
        flush_whole_bytes();
        const uint32_t bits = held_;
        out_.resize(len_);
        if (held_ > 0) {
            out_.push_back(static_cast<uint8_t>(buf_));
            buf_ = 0;
            held_ = 0;
        }
        len_ = 0;
        return {std::move(out_), bits};
    }

private:
    // Room for n bytes and the 8 that a drain stores at once.
    void make_room(size_t n) {
        if (out_.size() - len_ < n + 8) out_.resize(len_ + n + 8);
    }

    std::vector<uint8_t> out_;
    size_t len_ = 0;
    uint64_t buf_ = 0;
    uint32_t held_ = 0;
};

}  // namespace kovrin::deflate
