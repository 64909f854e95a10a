// Quantization tables of the coefficient model and their noise thresholds.
#include "structs/quantization_tables.h"

namespace ostvan {

const std::array<uint8_t, 64> kZigzagToNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// Per edge position: how large a coefficient must be, scaled by the
// quantizer, before its low bits stop being noise.
constexpr std::array<uint32_t, 14> kNoiseConstant = {931, 985, 968, 1020, 968, 1020, 1020,
                                                     932, 985, 967, 1020, 969, 1020, 1020};

// Example: q = 1, f = 931 gives m = 931, bit length 10 and threshold 3; q = 4, f = 1020 gives m =
// 255, bit length 8 and threshold 1.
uint8_t noise_threshold(uint32_t q, uint32_t f) {
    if (q == 0) return 3;
    if (q > 8) return 0;
    const uint32_t m = (q + f - 1) / q;
    const int bits = 32 - __builtin_clz(m);
    return bits >= 8 ? static_cast<uint8_t>(bits - 7) : 0;
}

}  // namespace

std::vector<QuantizationTables> QuantizationTables::construct_quantization_tables(const JpegHeader& header) {
    std::vector<QuantizationTables> out;
    for (uint32_t c = 0; c < header.component_count; ++c) {
        // Masking keeps the table index within the four quantization tables.
        const auto& zigzag = header.qtables[header.components[c].qtable & 3];
        QuantizationTables t;
        // The header's tables are in zigzag order; this writes them in natural order.
        for (int i = 0; i < 64; ++i) t.quantization_table[kZigzagToNatural[i]] = zigzag[i];
        for (int row = 0; row < 8; ++row)
            for (int col = 0; col < 8; ++col)
                t.quantization_table_transposed[8 * col + row] = t.quantization_table[8 * row + col];
        // The first seven thresholds cover entries 1 to 7 of row 0, and the next seven cover
        // entries 8, 16, ..., 56 of column 0.
        for (int i = 0; i < 7; ++i) {
            t.edge_noise_thresholds[i] = noise_threshold(t.quantization_table[i + 1], kNoiseConstant[i]);
            t.edge_noise_thresholds[7 + i] = noise_threshold(t.quantization_table[8 * (i + 1)], kNoiseConstant[7 + i]);
        }
        out.push_back(t);
    }
    return out;
}

}  // namespace ostvan
