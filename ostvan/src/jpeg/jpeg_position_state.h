// Where the scan writer stands: the component, MCU and block it writes next,
// and the walk from one block to the next in the order the scan codes them.
#pragma once

#include <cstdint>

#include "jpeg/jpeg_header.h"

namespace ostvan {

enum class McuStatus : uint8_t { InProgress = 0, RestartDue = 1, ScanComplete = 2 };

struct JpegPositionState {
    unsigned component = 0;     // frame component of the current block
    unsigned scan_slot = 0;     // its position in the scan header
    uint32_t mcu = 0;
    uint32_t block_in_mcu = 0;  // within the component's part of the MCU
    uint32_t dpos = 0;          // raster position in the component
    uint32_t restarts_left = 0;
    uint16_t eob_run = 0;

    // The first block of MCU `mcu` of the header's current scan (which holds
    // at least one component).
    static JpegPositionState at_mcu(const JpegHeader& header, uint32_t mcu);

    // Advances one block.
    McuStatus next_mcu_pos(const JpegHeader& header);
};

}  // namespace ostvan
