// RFC 1951's fixed tables: length and distance bases with their extra bits,
// the transmission order of the code-length code, and the writer's maps from
// a length or distance to its symbol.
#pragma once

#include <array>
#include <cstdint>

namespace kovrin::deflate {

inline constexpr uint32_t kEndOfBlock = 256;
inline constexpr uint32_t kMaxHuffmanBits = 15;

// Indexed by length symbol minus 257.
inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

inline constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                           33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length minus 3 to the length symbol minus 257; 258 always maps to 285.
inline constexpr std::array<uint8_t, 256> kLengthCode = [] {
    std::array<uint8_t, 256> t{};
    for (uint32_t code = 0; code < 28; ++code)
        for (uint32_t l = kLengthBase[code]; l < kLengthBase[code] + (1u << kLengthExtra[code]) && l < 258; ++l)
            t[l - 3] = static_cast<uint8_t>(code);
    t[255] = 28;
    return t;
}();

// Distance minus 1 below 256, else 256 + ((distance - 1) >> 7), to the distance symbol.
inline constexpr std::array<uint8_t, 512> kDistCode = [] {
    std::array<uint8_t, 512> t{};
    for (uint32_t code = 0; code < 30; ++code)
        for (uint32_t d = kDistBase[code]; d < kDistBase[code] + (1u << kDistExtra[code]); ++d) {
            uint32_t i = d - 1;
            if (i < 256) t[i] = static_cast<uint8_t>(code);
            else t[256 + (i >> 7)] = static_cast<uint8_t>(code);
        }
    return t;
}();

inline uint32_t dist_code(uint32_t distance) {
    uint32_t i = distance - 1;
    return i < 256 ? kDistCode[i] : kDistCode[256 + (i >> 7)];
}

}  // namespace kovrin::deflate
