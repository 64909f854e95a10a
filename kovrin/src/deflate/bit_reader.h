// Least-significant-bit-first reading of a deflate stream through a 64-bit
// register that reads ahead; positions count only the bits taken out.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "../kovrin_error.h"

namespace kovrin::deflate {

class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> input) : p_(input.data()), size_(input.size()) {}
    // Reading from bit `start_bit` (within the input) on; positions still
    // count from the input's first bit.
    BitReader(std::span<const uint8_t> input, uint64_t start_bit)
        : p_(input.data()), size_(input.size()), pos_(static_cast<size_t>(start_bit / 8)) {
        refill();
        consume(static_cast<uint32_t>(start_bit & 7));
    }

    // Bits taken from the start of the input so far.
    uint64_t bit_position() const { return uint64_t{pos_} * 8 - held_; }
    uint32_t held() const { return held_; }
    uint64_t peek() const { return reg_; }

    // Tops the register up to at least 56 bits while the input lasts (never
    // past 63, so that the shifts stay defined).
    void refill() {
        if (size_ - pos_ >= 8) {
            uint64_t w;
            std::memcpy(&w, p_ + pos_, 8);
            // Bytes beyond those counted land at their own place and are
            // loaded again with the same value later.
            reg_ |= w << held_;
            pos_ += (63 - held_) >> 3;
            held_ |= 56;
        } else {
            while (held_ < 56 && pos_ < size_) {
                reg_ |= uint64_t{p_[pos_++]} << held_;
                held_ += 8;
            }
        }
    }

    void consume(uint32_t count) {
        reg_ >>= count;
        held_ -= count;
    }

    // The next `count` (at most 32) bits; code 16 when the input ends first.
    kovrin_error::Result<uint32_t> get(uint32_t count, kovrin_error::Location where = kovrin_error::Location::here()) {
        if (held_ < count) {
            refill();
            if (held_ < count) return kovrin_error::short_read(where);
        }
        uint32_t v = static_cast<uint32_t>(reg_ & ((uint64_t{1} << count) - 1));
        consume(count);
        return v;
    }

    // Bits up to the next byte boundary.
    kovrin_error::Result<uint32_t> get_to_byte_boundary() { return get(static_cast<uint32_t>((8 - (bit_position() & 7)) & 7)); }

    // After alignment: whole bytes held go back to the input, so that bytes
    // can be read from it directly.
    void hand_back_bytes() {
        pos_ -= held_ >> 3;
        held_ = 0;
        reg_ = 0;
    }

    // Direct byte reads after hand_back_bytes.
    size_t bytes_left() const { return size_ - pos_; }
    const uint8_t* byte_cursor() const { return p_ + pos_; }
    void skip_bytes(size_t n) { pos_ += n; }

private:
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;  // bytes moved into the register
    uint64_t reg_ = 0;
    uint32_t held_ = 0;  // valid bits in the register
};

}  // namespace kovrin::deflate
