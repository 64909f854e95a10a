// Two-digit groups "00" to "99" back to back: numbers are written two digits
// per lookup by the time and column renderers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarn::record {

inline constexpr std::array<char, 200> DIGITS2 = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// Writes v (< 100) as two digits.
inline void put2(uint8_t* dst, unsigned v) {
    dst[0] = static_cast<uint8_t>(DIGITS2[2 * v]);
    dst[1] = static_cast<uint8_t>(DIGITS2[2 * v + 1]);
}

// Writes v in base 10 without leading zeros; returns the number of digits
// (at most 20). `dst` needs room for 20 bytes.
inline size_t put_decimal(uint8_t* dst, uint64_t v) {
    uint8_t tmp[20];
    size_t n = 20;
    while (v >= 100) {
        unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        n -= 2;
        put2(tmp + n, r);
    }
    if (v >= 10) {
        n -= 2;
        put2(tmp + n, static_cast<unsigned>(v));
    } else {
        tmp[--n] = static_cast<uint8_t>('0' + v);
    }
    size_t len = 20 - n;
    for (size_t i = 0; i < len; ++i) dst[i] = tmp[n + i];
    return len;
}

// Writes the lowest `width` digits of v with leading zeros.
inline void put_fixed(uint8_t* dst, uint64_t v, size_t width) {
    size_t i = width;
    while (i >= 2) {
        i -= 2;
        put2(dst + i, static_cast<unsigned>(v % 100));
        v /= 100;
    }
    if (i) dst[0] = static_cast<uint8_t>('0' + v % 10);
}

}  // namespace zarn::record
