// Zstandard sequence code tables: extra-bit counts, baselines and the predefined distributions of RFC 8878.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../bytes.h"
#include "fse.h"

namespace zarn::rezstd::block {

// Extra bits that follow each literal-length code.
inline constexpr std::array<uint8_t, 36> LL_BITS = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    1, 1, 1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Extra bits that follow each match-length code.
inline constexpr std::array<uint8_t, 53> ML_BITS = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

inline constexpr std::array<uint32_t, 36> LL_BASE = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,  12,   13,   14,   15,   16,   18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};

// Match-length baselines: 3 for code 0, then each code starts where the
// previous one's extra bits end.
inline constexpr std::array<uint32_t, 53> ML_BASE = [] {
    std::array<uint32_t, 53> b{};
    b[0] = 3;
    for (size_t i = 1; i < b.size(); ++i) b[i] = b[i - 1] + (1u << ML_BITS[i - 1]);
    return b;
}();

// Code of each literal length below 64 and of each match length minus 3
// below 128: the last code whose baseline does not pass it. Longer lengths
// take the highest set bit plus 19 (literals) or 36 (matches).
inline constexpr std::array<uint8_t, 64> LL_CODE = [] {
    std::array<uint8_t, 64> c{};
    uint8_t code = 0;
    for (uint32_t v = 0; v < c.size(); ++v) {
        while (size_t{code} + 1 < LL_BASE.size() && LL_BASE[code + 1] <= v) ++code;
        c[v] = code;
    }
    return c;
}();
inline constexpr std::array<uint8_t, 128> ML_CODE = [] {
    std::array<uint8_t, 128> c{};
    uint8_t code = 0;
    for (uint32_t v = 0; v < c.size(); ++v) {
        while (size_t{code} + 1 < ML_BASE.size() && ML_BASE[code + 1] - 3 <= v) ++code;
        c[v] = code;
    }
    return c;
}();

// Predefined distributions: -1 marks a probability below one.
inline constexpr std::array<int16_t, 36> LL_DEFAULT_NORM = {
    4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
inline constexpr unsigned LL_DEFAULT_LOG = 6;

inline constexpr std::array<int16_t, 29> OF_DEFAULT_NORM = {
    1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
inline constexpr unsigned OF_DEFAULT_LOG = 5;

inline constexpr std::array<int16_t, 53> ML_DEFAULT_NORM = {
    1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
inline constexpr unsigned ML_DEFAULT_LOG = 6;

// Sequence table modes of a compressed block.
enum Mode : unsigned { PREDEFINED = 0, RLE = 1, FSE_COMPRESSED = 2, REPEAT = 3 };

// Builds the encoding table of one sequence code kind for a block and
// appends what the mode writes (a description, or the RLE byte) to `out`.
// `codes` are the block's codes of this kind, `counts` their histogram up to
// max_symbol. Returns true when the description does not fit in `capacity`.
bool build_ctable(Bytes& out, size_t capacity, fse::CTable& table, unsigned max_log, unsigned mode,
                  const uint32_t* counts, unsigned max_symbol, const uint8_t* codes, size_t ncodes,
                  const int16_t* predefined, unsigned predefined_max, unsigned predefined_log,
                  const fse::CTable& previous);

// Appends a raw literals section; true when it does not fit in `capacity`.
bool raw_literals(Bytes& out, size_t capacity, const uint8_t* literals, size_t n);

}  // namespace zarn::rezstd::block
