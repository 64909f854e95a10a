// Which hash the modelled encoder's match finder used, and the hash functions
// themselves. The tag is stored in reconstruction data, so the tags and every
// function are fixed bit for bit; a function reads only the bytes it hashes,
// and the caller guarantees that they exist.
#pragma once

#include <array>
#include <cstdint>

namespace kovrin::hash_algorithm {

enum class HashAlgorithmTag : uint16_t {
    None = 0,
    ZlibRotating = 1,  // the only one with a payload: mask and shift
    MiniZ = 2,
    Libdeflate4Fast = 3,
    Libdeflate4 = 4,
    ZlibNG = 5,
    RandomVector = 6,
    Crc32c = 7,
};

struct HashAlgorithm {
    HashAlgorithmTag tag = HashAlgorithmTag::None;
    uint16_t mask = 0;   // ZlibRotating only
    uint32_t shift = 0;  // ZlibRotating only

    static constexpr HashAlgorithm make(HashAlgorithmTag t) { return HashAlgorithm{t, 0, 0}; }
    static constexpr HashAlgorithm zlib_rotating(uint16_t mask, uint32_t shift) {
        return HashAlgorithm{HashAlgorithmTag::ZlibRotating, mask, shift};
    }
    bool operator==(const HashAlgorithm&) const = default;
};

// Three rows of 256 (first, second, third byte); every entry is below 32768.
extern const uint16_t RANDOM_VECTOR[768];

namespace detail {
constexpr std::array<uint32_t, 256> make_crc32c_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0u);
        t[i] = c;
    }
    return t;
}
}  // namespace detail

// Reflected CRC-32C (polynomial 0x82F63B78), entry i = register after byte i.
inline constexpr std::array<uint32_t, 256> CRC32C_TABLE = detail::make_crc32c_table();

namespace detail {
inline uint32_t word3(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
inline uint32_t word4(const uint8_t* p) { return word3(p) | uint32_t(p[3]) << 24; }
}  // namespace detail

// zlib's rolling hash with any mask and shift; the shift is taken modulo 16.
// A hash's values all lie below its `kValues` (or `values()`), 65536 where
// it names none.
struct ZlibRotatingHash {
    static constexpr uint32_t N = 3;
    uint16_t mask;
    uint32_t shift;
    uint32_t values() const { return uint32_t(mask) + 1; }
    uint32_t operator()(const uint8_t* p) const {
        const uint32_t s = shift & 15;
        return ((((uint32_t(p[0]) << s) ^ p[1]) << s) ^ p[2]) & mask;
    }
};

// The same hash with its parameters fixed, for the most frequent settings.
template <uint32_t SHIFT, uint32_t MASK>
struct ZlibRotatingHashFixed {
    static_assert(SHIFT < 16 && MASK <= 0xFFFF);
    static constexpr uint32_t N = 3;
    static constexpr uint32_t kValues = MASK + 1;
    uint32_t operator()(const uint8_t* p) const {
        return ((((uint32_t(p[0]) << SHIFT) ^ p[1]) << SHIFT) ^ p[2]) & MASK;
    }
    // With a mask of low bits no wider than three shifts, the first byte
    // falls out of the mask: the next position's hash is the last one
    // shifted, with the byte after its window.
    static constexpr bool kRolls = (MASK & (MASK + 1)) == 0 && (uint64_t{MASK} >> (3 * SHIFT)) == 0;
    static uint32_t roll(uint32_t h, uint8_t next) { return ((h << SHIFT) ^ next) & MASK; }
};

struct MiniZHash {
    static constexpr uint32_t N = 3;
    static constexpr uint32_t kValues = 4096;
    uint32_t operator()(const uint8_t* p) const {
        const uint32_t w = detail::word3(p);
        return (w ^ (w >> 17)) & 4095;
    }
};

struct LibdeflateHash4Fast {
    static constexpr uint32_t N = 4;
    uint32_t operator()(const uint8_t* p) const { return uint32_t(detail::word4(p) * 0x1E35A7BDu) >> 16; }
};

struct LibdeflateHash3 {
    static constexpr uint32_t N = 3;
    static constexpr uint32_t kValues = 32768;
    uint32_t operator()(const uint8_t* p) const { return uint32_t(detail::word3(p) * 0x1E35A7BDu) >> 17; }
};

struct ZlibNGHash {
    static constexpr uint32_t N = 4;
    uint32_t operator()(const uint8_t* p) const { return uint32_t(detail::word4(p) * 0x9E3779B1u) >> 16; }
};

struct RandomVectorHash {
    static constexpr uint32_t N = 3;
    static constexpr uint32_t kValues = 32768;  // every entry of the rows is below it
    uint32_t operator()(const uint8_t* p) const {
        return RANDOM_VECTOR[p[0]] ^ RANDOM_VECTOR[256 + p[1]] ^ RANDOM_VECTOR[512 + p[2]];
    }
};

// CRC-32C register from 0, no final inversion; the hash is its low 16 bits.
inline uint32_t crc32c_register4(const uint8_t* p) {
    uint32_t c = 0;
    for (int i = 0; i < 4; ++i) c = CRC32C_TABLE[(c ^ p[i]) & 255] ^ (c >> 8);
    return c;
}

struct Crc32cHash {
    static constexpr uint32_t N = 4;
    uint32_t operator()(const uint8_t* p) const { return crc32c_register4(p) & 0xFFFF; }
};

}  // namespace kovrin::hash_algorithm
