// The neighbour contexts of the legacy coefficient model: the 7x7 count
// context, the best priors of the 7x7 coefficients and the DC prediction
// from the pixel edges of the neighbouring blocks. Pure functions.
//
// Blocks are in block order: the coefficient of horizontal frequency u and
// vertical frequency v stands at index 8u + v.
#pragma once

#include <array>
#include <cstdint>

#include "structs/neighbor_summary.h"

namespace ostvan {

using CoefBlock = std::array<int16_t, 64>;
using DequantBlock = std::array<int32_t, 64>;

// An absent neighbour's coefficients.
inline constexpr CoefBlock EMPTY_BLOCK{};

struct DcPrediction {
    std::array<int16_t, 8> right_edge_pixels{};
    std::array<int16_t, 8> bottom_edge_pixels{};
    int32_t predicted_dc = 0;
    int16_t spread = 0;
    int16_t side_deviation = 0;
};

// Which neighbours exist; all_present picks the variant of the contexts.
struct ProbabilityTables {
    bool left_present;
    bool above_present;
    bool all_present;

    // 0..8 from the neighbours' 7x7 non-zero counts.
    uint8_t num_non_zeros_context(const NeighborSummary& left, const NeighborSummary& above) const;
    // Best prior of every 7x7 position (entries 0..7 are 0).
    std::array<uint16_t, 64> calc_coefficient_context_7x7_aavg_block(const CoefBlock& left, const CoefBlock& above,
                                                                      const CoefBlock& above_left) const;
    // `dequantised`: the block's coefficients times their quantizers, DC 0.
    // `wrap16_*`: the first (top, left) and second (bottom, right) edge
    // extrapolations in the wrapping 16-bit mode instead of the exact one.
    DcPrediction adv_predict_dc_pix(const DequantBlock& dequantised, uint16_t q0, const NeighborSummary& above,
                                    const NeighborSummary& left, bool wrap16_first, bool wrap16_second) const;
};

inline constexpr ProbabilityTables NO_NEIGHBORS{false, false, false};
inline constexpr ProbabilityTables ALL{true, true, true};
inline constexpr ProbabilityTables TOP_ONLY{false, true, false};
inline constexpr ProbabilityTables LEFT_ONLY{true, false, false};

extern const std::array<uint8_t, 26> NON_ZERO_CONTEXT;
extern const std::array<uint8_t, 50> NON_ZERO_BIN;

// 8 x pixel values of a block without level shift, P[y][x] at 8y + x, by the
// two-pass integer inverse transform; wraps in 32 bits as the encoder did.
std::array<int32_t, 64> idct_pixels(const DequantBlock& dequantised);

// Bit length of a value: position of its highest set bit plus one.
inline unsigned bit_length(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

}  // namespace ostvan
