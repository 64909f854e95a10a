/*
 * Moves the scan writer's position from one block to the next. at_mcu sets the first block of an
 * MCU and how many MCUs remain before the next restart marker. next_mcu_pos either steps through
 * each scan component's blocks of an interleaved MCU, or walks the used rectangle of one component
 * in raster order. Both functions only read the header, and the caller keeps the state between
 * calls.
 */
#include "jpeg/jpeg_position_state.h"

namespace ostvan {

JpegPositionState JpegPositionState::at_mcu(const JpegHeader& header, uint32_t mcu) {
    JpegPositionState s;
    s.component = header.scan_components[0];
    s.mcu = mcu;
    const FrameComponent& c = header.components[s.component];
    s.dpos = c.h_samp * c.v_samp * mcu;
    const uint32_t r = header.restart_interval;
    // Example: interval 4 and mcu 6 give 4 - 2 = 2 MCUs until the next restart.
    if (r > 0) s.restarts_left = r - mcu % r;
    return s;
}

McuStatus JpegPositionState::next_mcu_pos(const JpegHeader& header) {
    const auto countdown = [&] {
        if (header.restart_interval == 0) return McuStatus::InProgress;
        return --restarts_left == 0 ? McuStatus::RestartDue : McuStatus::InProgress;
    };
    if (header.scan_component_count > 1) {
        const FrameComponent& cur = header.components[component];
        McuStatus status = McuStatus::InProgress;
        if (++block_in_mcu >= cur.blocks_per_mcu) {
            block_in_mcu = 0;
            if (++scan_slot >= header.scan_component_count) {
                scan_slot = 0;
                ++mcu;
                status = mcu >= header.mcu_count ? McuStatus::ScanComplete : countdown();
            }
        }
        component = header.scan_components[scan_slot];
        const FrameComponent& c = header.components[component];
        // Example: h_samp 2, v_samp 2, mcuh 10, blocks_per_row 20, mcu 13 and block 3 give row 1*2
        // + 1 = 3, column 3*2 + 1 = 7, so dpos is 67.
        dpos = ((mcu / header.mcuh) * c.v_samp + block_in_mcu / c.h_samp) * c.blocks_per_row +
               (mcu % header.mcuh) * c.h_samp + block_in_mcu % c.h_samp;
        return status;
    }
    // One component: blocks in raster order over the part of the
    // component the image covers.
    const FrameComponent& c = header.components[component];
    ++dpos;
    // With blocks_per_row 6 and used_cols 5, dpos 5 jumps to 6, the start of the next row.
    if (c.blocks_per_row != c.used_cols && dpos % c.blocks_per_row == c.used_cols)
        dpos = (dpos / c.blocks_per_row + 1) * c.blocks_per_row;
    if (c.block_rows != c.used_rows && dpos / c.blocks_per_row == c.used_rows) dpos = c.block_count;
    // Only sequential scans update mcu here; in progressive scans it keeps the value at_mcu gave
    // it.
    if (header.jpeg_type == JpegType::Sequential) mcu = dpos / (c.h_samp * c.v_samp);
    if (dpos >= c.block_count) return McuStatus::ScanComplete;
    return countdown();
}

}  // namespace ostvan
