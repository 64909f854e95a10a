// One partition of the image: a band of luma block rows and where its JPEG
// scan bytes start and end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostvan {

// A packet names its partition in four bits: a seventeenth partition could
// never be sent a byte.
inline constexpr size_t kMaxPartitions = 16;

struct ThreadHandoff {
    uint32_t luma_y_start = 0;
    uint32_t luma_y_end = 0;  // exclusive
    uint32_t segment_size = 0;
    // The partition's output begins inside this byte, whose first
    // num_overhang_bits high bits belong to the previous partition.
    uint8_t overhang_byte = 0;
    uint8_t num_overhang_bits = 0;
    std::array<int16_t, 3> last_dc{};
};

}  // namespace ostvan
