#include "jpeg/bit_writer.h"

#include <algorithm>
#include <utility>

namespace ostvan {

BitWriter::BitWriter(uint8_t byte, unsigned bits) {
    // The byte is taken whole, as the stored partitions were written: its
    // low bits are expected to be zero. A count beyond the accumulator is
    // out of any stored container; it is capped so nothing shifts past it.
    accumulator_ = uint64_t{byte} << 56;
    current_bit_ = 64 - std::min(bits, 64u);
}

void BitWriter::write_ff_encoded(uint64_t bits) {
    // No 0xFF byte: the eight bytes go out as they are.
    const uint64_t ones = ~bits;
    const bool has_ff = ((ones - 0x0101010101010101ull) & ~ones & 0x8080808080808080ull) != 0;
    if (!has_ff) {
        for (int s = 56; s >= 0; s -= 8) data_.push_back(static_cast<uint8_t>(bits >> s));
        return;
    }
    for (int s = 56; s >= 0; s -= 8) {
        const uint8_t b = static_cast<uint8_t>(bits >> s);
        data_.push_back(b);
        if (b == 0xFF) data_.push_back(0);
    }
}

void BitWriter::emit_bytes(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t b = static_cast<uint8_t>(accumulator_ >> (56 - 8 * i));
        data_.push_back(b);
        if (b == 0xFF) data_.push_back(0);
    }
}

void BitWriter::pad(uint8_t pad_bit) {
    const unsigned free_in_byte = current_bit_ & 7;
    for (unsigned k = 0; k < free_in_byte; ++k)
        accumulator_ |= uint64_t{(pad_bit >> k) & 1u} << (current_bit_ - 1 - k);
    current_bit_ -= free_in_byte;
    flush();
}

void BitWriter::emit_whole_bytes() {
    const unsigned whole = (64 - current_bit_) / 8;
    if (whole == 0) return;
    emit_bytes(whole);
    // whole = 8 leaves nothing; a shift by 64 would be undefined.
    accumulator_ = whole == 8 ? 0 : accumulator_ << (8 * whole);
    current_bit_ += 8 * whole;
}

void BitWriter::flush() {
    emit_whole_bytes();
    accumulator_ = 0;
    current_bit_ = 64;
}

}  // namespace ostvan
