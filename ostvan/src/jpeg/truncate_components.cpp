// Bounds of the coded data of each component.
#include "jpeg/truncate_components.h"

#include <algorithm>

namespace ostvan {

void TruncateComponents::init(const JpegHeader& header) {
    component_count = header.component_count;
    mcuh = header.mcuh;
    mcuv = header.mcuv;
    info.clear();
    for (uint32_t i = 0; i < header.component_count; ++i)
        info.push_back({header.components[i].block_rows, header.components[i].block_count});
}

Status TruncateComponents::set_truncation_bounds(const JpegHeader& header, const std::array<uint32_t, 4>& max_dpos) {
    for (uint32_t c = 0; c < header.component_count && c < info.size(); ++c) {
        const FrameComponent& fc = header.components[c];
        const uint64_t per_row = fc.blocks_per_row;
        // Only a header whose parse reached a scan has this geometry.
        if (per_row == 0 || fc.block_rows != (uint64_t{fc.block_count} + per_row - 1) / per_row ||
            header.mcuv == 0 || header.mcuv > fc.block_rows)
            return err_exit_code(42, "header contains incomplete information (components)");
        const uint64_t blocks = uint64_t{max_dpos[c]} + 1;
        const uint64_t step = fc.block_rows / header.mcuv;
        const uint64_t needed = (blocks + per_row - 1) / per_row;
        const uint64_t rows = (needed + step - 1) / step * step;
        // Counted in 32 bits as stored: a max_dpos of 0xFFFFFFFF leaves no block.
        info[c].blocks = static_cast<uint32_t>(blocks);
        info[c].rows = static_cast<uint32_t>(std::min<uint64_t>(rows, fc.block_rows));
    }
    return {};
}

}  // namespace ostvan
