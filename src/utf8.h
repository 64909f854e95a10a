// UTF-8 well-formedness (shortest forms only, no surrogates, nothing above
// U+10FFFF), and texts repaired with U+FFFD where they are not well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn::utf8 {

// The length (1 to 4) of the well-formed sequence at p, of the n bytes
// there, or 0 when none starts there; then `bad` is the length of the
// maximal ill-formed prefix that one U+FFFD replaces (at least 1).
inline size_t sequence(const uint8_t* p, size_t n, size_t& bad) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    for (; need && k <= need && k < n; ++k) {
        if (p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xBF)) break;
    }
    if (need && k == need + 1) return k;
    bad = k;
    return 0;
}

inline bool valid(const uint8_t* p, size_t n) {
    size_t bad = 0;
    for (size_t i = 0; i < n;) {
        const size_t k = sequence(p + i, n - i, bad);
        if (k == 0) return false;
        i += k;
    }
    return true;
}

// The text with every maximal ill-formed prefix replaced by U+FFFD.
inline std::string repaired(const uint8_t* p, size_t n) {
    std::string out;
    out.reserve(n);
    size_t bad = 0;
    for (size_t i = 0; i < n;) {
        const size_t k = sequence(p + i, n - i, bad);
        if (k) {
            out.append(reinterpret_cast<const char*>(p + i), k);
            i += k;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

}  // namespace zarn::utf8
