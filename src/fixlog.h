// Base-2 logarithms in Q16 fixed point (the integer divided by 65536 is a
// number of bits). Every cost estimate of the coded-block engine is built on
// these, in integer arithmetic only, so that one input gives the same
// decisions, and the same compressed bytes, on every machine.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "error.h"

namespace zarn::fixlog {

// log2 x to 16 fraction bits, x >= 1. The fraction comes bit by bit from
// repeated exact squaring of the mantissa; for x up to 2^20 the result is
// floor(65536 * log2 x), above that the truncated squarings may make it fall
// short by a little, and this procedure is what the result is.
constexpr uint64_t log2_q16(uint64_t x) {
    const unsigned k = 63 - static_cast<unsigned>(std::countl_zero(x));
    // Mantissa in [1, 2) with 62 fraction bits; at k = 63 the lowest bit of x
    // has no room and is dropped.
    uint64_t y = k < 63 ? x << (62 - k) : x >> 1;
    uint64_t frac = 0;
    for (int i = 0; i < 16; ++i) {
        const unsigned __int128 z = static_cast<unsigned __int128>(y) * y;  // [1, 4), 124 fraction bits
        const unsigned bit = static_cast<unsigned>(z >> 125);                // z >= 2
        frac = (frac << 1) | bit;
        y = static_cast<uint64_t>(z >> (62 + bit));
    }
    return (uint64_t{k} << 16) | frac;
}

// FRAC[i] = log2_q16(256 + i) - 8 * 65536, the fraction of log2(1 + i/256).
extern const std::array<uint16_t, 256> FRAC;
// COST[n] = 10 * 65536 - log2_q16(n) for n = 1..1024, COST[0] = 0: the cost
// in Q16 bits of a symbol that owns n of the 1024 states of a tANS table.
extern const std::array<uint32_t, 1025> COST;

// log2 x from the leading 1 and the 8 bits after it, x >= 1; equal to
// log2_q16 below 512, never above it beyond.
inline uint32_t log2_fast_q16(uint32_t x) {
    const unsigned z = static_cast<unsigned>(std::countl_zero(x));
    const uint32_t t = x << z;
    return ((31 - z) << 16) + FRAC[(t >> 23) & 0xFF];
}

// Cost of one symbol with normalized count n (0..1024) in a tANS table.
inline uint32_t tans_cost_q16(uint32_t n) {
    ZARN_ASSERT(n <= 1024, "tANS cost of a count past the table");
    return COST[n];
}

}  // namespace zarn::fixlog
