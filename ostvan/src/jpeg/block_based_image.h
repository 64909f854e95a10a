// The coefficient blocks of one component, or of the rows of it that one
// partition decodes, and the interleaved row order that the row decoder and
// the scan writer share.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "jpeg/jpeg_header.h"
#include "ostvan_error.h"

namespace ostvan {

// One 8x8 block, element 8u + v for horizontal frequency u and vertical
// frequency v (the transpose of row-major order); element 0 is DC.
struct alignas(32) AlignedBlock {
    std::array<int16_t, 64> raw{};
};

inline constexpr AlignedBlock EMPTY{};

class BlockBasedImage {
public:
    // An empty image for the partition's luma rows [luma_y_start,
    // luma_y_end). `coded_blocks`: the component's blocks that hold coded
    // data; nothing beyond them can be appended. Room for at most
    // `reserve_blocks` of the blocks that can be is reserved at once; the
    // image grows beyond that as blocks come.
    static Result<BlockBasedImage> create(const JpegHeader& header, unsigned component, uint32_t luma_y_start,
                                          uint32_t luma_y_end, uint32_t coded_blocks,
                                          uint64_t reserve_blocks = UINT64_MAX, Location where = Location::here());

    // The images of one component from every partition, in partition order,
    // moved into one (the partitions' images are left empty).
    static Result<BlockBasedImage> merge(std::vector<std::vector<BlockBasedImage>>& partitions, unsigned component,
                                         Location where = Location::here());

    // The next block in raster order; refused beyond the blocks that can be
    // appended.
    Status append_block(const AlignedBlock& block, Location where = Location::here());
    // Lets go of the blocks of the rows above `row`: they read as EMPTY
    // from now on. For an image written row by row as it is decoded, which
    // needs only the rows still to be written and the one above them.
    void release_rows_before(uint32_t row);
    // The block at raster position dpos, or EMPTY outside what is stored.
    const AlignedBlock& get_block(uint32_t dpos) const {
        const uint32_t i = dpos - dpos_offset_;
        return i < blocks_.size() ? blocks_[i] : EMPTY;
    }

    uint32_t block_width() const { return block_width_; }
    uint32_t original_height() const { return original_height_; }
    uint32_t dpos_offset() const { return dpos_offset_; }
    // The blocks held, and how many can be appended in all.
    size_t size() const { return blocks_.size(); }
    size_t capacity() const { return capacity_; }

private:
    std::vector<AlignedBlock> blocks_;
    size_t capacity_ = 0;
    size_t released_ = 0;  // appended blocks no longer held
    uint32_t block_width_ = 0;
    uint32_t original_height_ = 0;
    uint32_t dpos_offset_ = 0;
};

// One step of the interleaved row order.
struct RowSpec {
    unsigned component = 0;
    uint32_t luma_row = 0;
    uint32_t component_row = 0;
    uint32_t mcu_row = 0;
    bool completes_mcu_row = false;
    bool skip = false;
    bool done = false;

    // `coded_rows[i]`: the block rows of image i that hold coded data. At
    // most three images (the caller's precondition).
    static RowSpec get_row_spec_from_index(uint32_t step, const std::vector<BlockBasedImage>& images, uint32_t mcuv,
                                           const std::array<uint32_t, 4>& coded_rows);
};

}  // namespace ostvan
