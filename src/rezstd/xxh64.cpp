// XXH64 with seed 0: 32-byte stripes in four lanes, then the tail and the avalanche.
#include "xxh64.h"

#include <bit>

#include "../bytes.h"

namespace zarn::rezstd::xxh64 {

namespace {

constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t P3 = 0x165667B19E3779F9ull;
constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t P5 = 0x27D4EB2F165667C5ull;

// One lane step: add the input times P2, rotate by 31, multiply by P1.
inline uint64_t round(uint64_t acc, uint64_t input) {
    acc += input * P2;
    acc = std::rotl(acc, 31);
    return acc * P1;
}

// Folds one lane into the hash after the four lanes are combined.
inline uint64_t merge(uint64_t acc, uint64_t lane) {
    acc ^= round(0, lane);
    return acc * P1 + P4;
}

}  // namespace

uint64_t xxh64(const uint8_t* p, size_t len) {
    const uint8_t* end = p + len;
    uint64_t h;
    if (len >= 32) {
        // The four lane accumulators with seed 0.
        uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
        const uint8_t* last = end - 32;
        do {
            v1 = round(v1, load_u64le(p));
            v2 = round(v2, load_u64le(p + 8));
            v3 = round(v3, load_u64le(p + 16));
            v4 = round(v4, load_u64le(p + 24));
            p += 32;
        } while (p <= last);
        h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
        h = merge(h, v1);
        h = merge(h, v2);
        h = merge(h, v3);
        h = merge(h, v4);
    } else {
        // Inputs under 32 bytes skip the lanes and start from P5.
        h = P5;
    }
    h += len;
    // The tail is consumed in 8-byte, then 4-byte, then single-byte steps.
    while (end - p >= 8) {
        h ^= round(0, load_u64le(p));
        h = std::rotl(h, 27) * P1 + P4;
        p += 8;
    }
    if (end - p >= 4) {
        h ^= static_cast<uint64_t>(load_u32le(p)) * P1;
        h = std::rotl(h, 23) * P2 + P3;
        p += 4;
    }
    while (p < end) {
        h ^= *p++ * P5;
        h = std::rotl(h, 11) * P1;
    }
    // Final avalanche: shifts and multiplies spread every input bit over the result.
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

}  // namespace zarn::rezstd::xxh64
