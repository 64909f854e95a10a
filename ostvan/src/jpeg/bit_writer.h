// The entropy-coded bytes of a scan: bits collected most significant first
// in a 64-bit accumulator, every 0xFF byte followed by 0x00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostvan {

class BitWriter {
public:
    BitWriter() = default;
    // A writer whose first byte continues the `bits` high bits of `byte`
    // (a partition that starts inside the byte its predecessor began); the
    // byte's other bits are taken as they are.
    BitWriter(uint8_t byte, unsigned bits);

    // The low `n` bits of `value`, most significant first; `n` at most 32.
    void write(uint32_t value, unsigned n) {
        if (n == 0) return;
        const uint64_t v = n == 32 ? value : value & ((uint32_t{1} << n) - 1);
        if (n <= current_bit_) {
            current_bit_ -= n;
            accumulator_ |= v << current_bit_;
            return;
        }
        const unsigned rest = n - current_bit_;
        accumulator_ |= v >> rest;
        write_ff_encoded(accumulator_);
        current_bit_ = 64 - rest;
        accumulator_ = v << current_bit_;
    }

    // Completes the current byte with fill bits (the k-th free bit taking
    // bit k of `pad_bit`) and emits every pending byte.
    void pad(uint8_t pad_bit);
    // Emits the whole pending bytes; a partial byte's bits stay pending.
    void emit_whole_bytes();
    // Emits the whole pending bytes and drops the bits of a partial byte
    // (in a baseline file they are the next partition's overhang).
    void flush();

    // The bits of the partial byte after the whole bytes are out: the byte
    // with them at its top, and how many there are (0-7).
    uint8_t partial_byte() const { return static_cast<uint8_t>(accumulator_ >> 56); }
    unsigned partial_bits() const { return (64 - current_bit_) & 7; }

    // 8 bytes, most significant first, each 0xFF followed by 0x00.
    void write_ff_encoded(uint64_t bits);
    // Raw bytes (a restart marker: no stuffing).
    void write_raw(uint8_t a, uint8_t b) {
        data_.push_back(a);
        data_.push_back(b);
    }

    void ensure_capacity(size_t bytes) {
        if (data_.capacity() < bytes) data_.reserve(bytes);
    }
    const std::vector<uint8_t>& data() const { return data_; }
    std::vector<uint8_t> take_data() { return std::move(data_); }

private:
    // Emits the top `count` bytes of the accumulator (count at most 8).
    void emit_bytes(unsigned count);

    std::vector<uint8_t> data_;
    uint64_t accumulator_ = 0;
    unsigned current_bit_ = 64;  // free bit positions; 64: empty
};

}  // namespace ostvan
