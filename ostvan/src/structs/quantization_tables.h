// Per-component quantization data of the coefficient model: the table in
// natural and transposed order and the noise thresholds of the edge
// coefficients.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "jpeg/jpeg_header.h"

namespace ostvan {

struct QuantizationTables {
    std::array<uint16_t, 64> quantization_table{};             // index 8 * row + column
    std::array<uint16_t, 64> quantization_table_transposed{};  // index 8 * column + row
    // 0..6: row 0, columns 1..7; 7..13: column 0, rows 1..7.
    std::array<uint8_t, 14> edge_noise_thresholds{};

    // One per frame component, in component order, from the table each selects.
    static std::vector<QuantizationTables> construct_quantization_tables(const JpegHeader& header);
};

// Natural (row-major) index of each zigzag position.
extern const std::array<uint8_t, 64> kZigzagToNatural;

}  // namespace ostvan
