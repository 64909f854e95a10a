// Word-wide byte tests for the record scanners: eight bytes are compared at
// once with plain integer arithmetic, so every processor takes the same path.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "../bytes.h"

namespace zarn::record::scan {

inline constexpr uint64_t ONES = 0x0101010101010101ull;
inline constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;

inline constexpr uint64_t broadcast(uint8_t c) { return ONES * c; }

// Bit 7 of every byte of `w` equal to the broadcast byte, and no other bit.
// Exact per byte: no carry crosses from one byte into the next.
inline uint64_t eq_mask(uint64_t w, uint64_t pattern) {
    const uint64_t x = w ^ pattern;
    return ~(((x & LOW7) + LOW7) | x | LOW7);
}

// Byte index of the lowest marked byte of a nonzero mask.
inline size_t first_marked(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) >> 3; }

// The word bytes of log templates: letters, digits and "-./:_". A word that
// holds a digit is a value; every other byte is template text.
inline constexpr std::array<bool, 256> WORD_BYTES = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : {'-', '.', '/', ':', '_'}) t[static_cast<uint8_t>(c)] = true;
    return t;
}();

inline bool is_digit(uint8_t c) { return static_cast<unsigned>(c - '0') <= 9; }

}  // namespace zarn::record::scan
