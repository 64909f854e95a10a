// How much of each component holds coded data: the whole image, or up to the
// block where a file that ended early stopped.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "jpeg/jpeg_header.h"
#include "ostvan_error.h"

namespace ostvan {

struct TrucateComponentsInfo {
    uint32_t rows = 0;    // block rows holding coded data
    uint32_t blocks = 0;  // blocks holding coded data, in raster order
};

struct TruncateComponents {
    std::vector<TrucateComponentsInfo> info;  // one per frame component
    uint32_t component_count = 0;
    uint32_t mcuh = 0;
    uint32_t mcuv = 0;

    // The whole image present.
    void init(const JpegHeader& header);
    // Component c ends at block max_dpos[c]; its rows end on a whole MCU row.
    Status set_truncation_bounds(const JpegHeader& header, const std::array<uint32_t, 4>& max_dpos);
};

}  // namespace ostvan
