// The coefficient blocks of one component, or of the rows of it that one
// partition decodes, and the interleaved row order that the row decoder and
// the scan writer share.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The blocks of one component in raster order, held as the data decoded
// them: the DC coefficient of every block in one array, and the AC
// coefficients in pages of kPageBlocks blocks (aligned to raster positions
// of the whole component) that exist only once a block of theirs has one.
// A picture whose blocks the zeros past a partition's data decoded costs two
// bytes a block; only coded coefficients cost whole blocks.
class BlockBasedImage {
public:
    static constexpr uint32_t kPageBlocks = 64;
    struct Page {
        std::array<AlignedBlock, kPageBlocks> blocks{};  // element 0 unused (0)
    };

    // An empty image for the partition's luma rows [luma_y_start,
    // luma_y_end). `coded_blocks`: the component's blocks that hold coded
    // data; nothing beyond them can be appended. Room for at most
    // `reserve_blocks` of the blocks that can be is reserved at once; the
    // image grows beyond that as blocks come.
    BlockBasedImage() = default;
    BlockBasedImage(BlockBasedImage&&) noexcept = default;
    BlockBasedImage& operator=(BlockBasedImage&&) noexcept = default;
    // A copy holds pages of its own.
    BlockBasedImage(const BlockBasedImage& other);
    BlockBasedImage& operator=(const BlockBasedImage& other) {
        if (this != &other) *this = BlockBasedImage(other);
        return *this;
    }

    static Result<BlockBasedImage> create(const JpegHeader& header, unsigned component, uint32_t luma_y_start,
                                          uint32_t luma_y_end, uint32_t coded_blocks,
                                          uint64_t reserve_blocks = UINT64_MAX, Location where = Location::here());

    // The images of one component from every partition, in partition order,
    // moved into one (the partitions' images are left empty): only a page
    // that two partitions share is copied.
    static Result<BlockBasedImage> merge(std::vector<std::vector<BlockBasedImage>>& partitions, unsigned component,
                                         Location where = Location::here());

    // The next block in raster order; refused beyond the blocks that can be
    // appended, and where it would open a page beyond `limit_pages`.
    Status append_block(const AlignedBlock& block, Location where = Location::here()) {
        return append_block(block, has_ac(block), where);
    }
    // The same for a caller that knows whether the block has an AC
    // coefficient (`ac`).
    Status append_block(const AlignedBlock& block, bool ac, Location where = Location::here()) {
        const size_t held = dc_.size();
        const uint32_t pos = static_cast<uint32_t>(dpos_offset_ + held);
        const size_t at = pos / kPageBlocks - first_page_;
        // A block of a page already entered, with room for its DC.
        if (released_ + held < capacity_ && held < dc_.capacity() && at < pages_.size() && (!ac || pages_[at])) {
            if (ac) store_ac(*pages_[at], pos, block);
            dc_.push_back(block.raw[0]);
            return {};
        }
        return append_opening(block, ac, where);
    }
    // The most pages this image may open in all (those let go of count).
    void limit_pages(uint64_t pages) { page_limit_ = pages; }
    // Lets go of the blocks of the rows above `row`: they read as EMPTY
    // from now on. For an image written row by row as it is decoded, which
    // needs only the rows still to be written and the one above them.
    void release_rows_before(uint32_t row);

    // The AC coefficients of the block at raster position dpos (element 0
    // is 0), or EMPTY outside what is stored.
    const AlignedBlock& ac_block(uint32_t dpos) const {
        if (dpos - dpos_offset_ >= dc_.size()) return EMPTY;
        const Page* page = pages_[dpos / kPageBlocks - first_page_].get();
        return page ? page->blocks[dpos % kPageBlocks] : EMPTY;
    }
    // Its DC coefficient, or 0 outside what is stored.
    int16_t dc(uint32_t dpos) const {
        const uint32_t i = dpos - dpos_offset_;
        return i < dc_.size() ? dc_[i] : 0;
    }
    // Both at once: the AC coefficients, and the DC into `dc`.
    const AlignedBlock& block_at(uint32_t dpos, int16_t& dc) const {
        const uint32_t i = dpos - dpos_offset_;
        if (i >= dc_.size()) {
            dc = 0;
            return EMPTY;
        }
        dc = dc_[i];
        const Page* page = pages_[dpos / kPageBlocks - first_page_].get();
        return page ? page->blocks[dpos % kPageBlocks] : EMPTY;
    }
    // The whole block at dpos, or EMPTY outside what is stored.
    AlignedBlock get_block(uint32_t dpos) const {
        AlignedBlock b = ac_block(dpos);
        b.raw[0] = dc(dpos);
        return b;
    }
    // The AC page of the raster positions [kPageBlocks x page, kPageBlocks x
    // (page + 1)), or none when no block of it has an AC coefficient.
    const Page* page(uint32_t page) const {
        const uint32_t i = page - first_page_;
        return i < pages_.size() ? pages_[i].get() : nullptr;
    }
    // The DC coefficients held, from dpos_offset on.
    const std::vector<int16_t>& dcs() const { return dc_; }

    uint32_t block_width() const { return block_width_; }
    uint32_t original_height() const { return original_height_; }
    uint32_t dpos_offset() const { return dpos_offset_; }
    // The blocks held, and how many can be appended in all.
    size_t size() const { return dc_.size(); }
    size_t capacity() const { return capacity_; }

private:
    static bool has_ac(const AlignedBlock& b) {
        uint64_t words[16];
        std::memcpy(words, b.raw.data(), sizeof words);
        uint64_t any = static_cast<uint16_t>(b.raw[1] | b.raw[2] | b.raw[3]);
        for (unsigned i = 1; i < 16; ++i) any |= words[i];
        return any != 0;
    }
    static void store_ac(Page& page, uint32_t pos, const AlignedBlock& block) {
        AlignedBlock& slot = page.blocks[pos % kPageBlocks];
        slot = block;
        slot.raw[0] = 0;
    }
    // append_block where the block opens a page, or the DCs grow.
    Status append_opening(const AlignedBlock& block, bool ac, Location where);

    std::vector<int16_t> dc_;
    // Page first_page_ + i; one entry (none or a page) for every page that
    // holds a block held.
    std::vector<std::unique_ptr<Page>> pages_;
    uint32_t first_page_ = 0;
    uint64_t pages_opened_ = 0;
    uint64_t page_limit_ = UINT64_MAX;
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
