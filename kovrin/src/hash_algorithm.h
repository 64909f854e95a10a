// Which hash the modelled encoder's match finder used. The value is stored
// in reconstruction data, so the tags are fixed.
#pragma once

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

}  // namespace kovrin::hash_algorithm
