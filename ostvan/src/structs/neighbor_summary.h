// What a decoded block leaves for the blocks to its right and below it.
#pragma once

#include <array>
#include <cstdint>

namespace ostvan {

struct NeighborSummary {
    std::array<int32_t, 8> edge_sums_below{};   // for the row edge of the block below
    std::array<int32_t, 8> edge_sums_right{};   // for the column edge of the block to the right
    std::array<int16_t, 8> right_edge_pixels{};   // for the DC prediction of the block to the right
    std::array<int16_t, 8> bottom_edge_pixels{};  // for the DC prediction of the block below
    uint8_t num_non_zeros_7x7 = 0;
};

// An absent neighbour's summary.
inline constexpr NeighborSummary NEIGHBOR_DATA_EMPTY{};

}  // namespace ostvan
