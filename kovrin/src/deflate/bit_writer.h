// Least-significant-bit-first writing of deflate bits through a 64-bit buffer.
#pragma once

#include <cstdint>
#include <vector>

namespace kovrin::deflate {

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
        if (held_ >= 32) {
            const uint8_t low[4] = {static_cast<uint8_t>(buf_), static_cast<uint8_t>(buf_ >> 8),
                                    static_cast<uint8_t>(buf_ >> 16), static_cast<uint8_t>(buf_ >> 24)};
            out_.insert(out_.end(), low, low + 4);
            buf_ >>= 32;
            held_ -= 32;
        }
    }

    // Completes the current byte with the low bits of `fill`, then moves whole bytes out.
    void pad(uint8_t fill) {
        const uint32_t rest = (8 - (held_ & 7)) & 7;
        put(fill, rest);
        flush_whole_bytes();
    }

    void flush_whole_bytes() {
        while (held_ >= 8) {
            out_.push_back(static_cast<uint8_t>(buf_));
            buf_ >>= 8;
            held_ -= 8;
        }
    }

    void put_bytes(const uint8_t* p, size_t n) {
        flush_whole_bytes();
        out_.insert(out_.end(), p, p + n);
    }

    uint32_t held_bits() const { return held_; }
    std::vector<uint8_t>& output() { return out_; }

    // The bytes with a partial last byte completed by zero bits, and how
    // many bits of that byte belong to the stream (0 on a byte boundary).
    std::pair<std::vector<uint8_t>, uint32_t> finish() {
        flush_whole_bytes();
        const uint32_t bits = held_;
        if (held_ > 0) {
            out_.push_back(static_cast<uint8_t>(buf_));
            buf_ = 0;
            held_ = 0;
        }
        return {std::move(out_), bits};
    }

private:
    std::vector<uint8_t> out_;
    uint64_t buf_ = 0;
    uint32_t held_ = 0;
};

}  // namespace kovrin::deflate
