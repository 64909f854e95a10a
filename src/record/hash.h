// The record module's own multiplicative hash (rotate, xor, multiply a word at
// a time). Only table lookups depend on it, never the bytes of an image.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zarn::record {

struct FxHasher {
    static constexpr uint64_t K = 0x517cc1b727220a95ull;

    static uint64_t mix(uint64_t h, uint64_t w) { return (std::rotl(h, 5) ^ w) * K; }

    static uint64_t hash(const uint8_t* p, size_t n) {
        uint64_t h = 0;
        while (n >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            h = mix(h, w);
            p += 8;
            n -= 8;
        }
        if (n >= 4) {
            uint32_t w;
            std::memcpy(&w, p, 4);
            h = mix(h, w);
            p += 4;
            n -= 4;
        }
        for (size_t i = 0; i < n; ++i) h = mix(h, p[i]);
        // The final fold brings the well-mixed high bits down, since the
        // tables index by the low bits.
        h = mix(h, 0xFF);
        return h ^ (h >> 29);
    }

    size_t operator()(std::string_view s) const {
        return static_cast<size_t>(hash(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    size_t operator()(uint64_t v) const { return static_cast<size_t>(mix(0, v) ^ (mix(0, v) >> 29)); }
};

}  // namespace zarn::record
