/*
 * Keeps one component's decoded blocks for a partition or a whole image, and names the component
 * row that each step of the interleaved row order covers. create places a partition's image at its
 * share of the component's raster positions and bounds how many blocks may be appended.
 * append_block and append_opening then take blocks in raster order: the DC goes into one vector,
 * and the AC goes into pages opened on first use and counted against the page limit.
 * release_rows_before drops leading rows for a writer that works row by row, and merge joins the
 * partitions' images in order.
 */
#include "jpeg/block_based_image.h"

#include <algorithm>
#include <new>
#include <string>

namespace ostvan {

// Every field is copied as it stands; each non-null page is duplicated, so the copy's pages are
// its own, and empty page slots stay empty.
BlockBasedImage::BlockBasedImage(const BlockBasedImage& other)
    : dc_(other.dc_),
      first_page_(other.first_page_),
      pages_opened_(other.pages_opened_),
      page_limit_(other.page_limit_),
      capacity_(other.capacity_),
      released_(other.released_),
      block_width_(other.block_width_),
      original_height_(other.original_height_),
      dpos_offset_(other.dpos_offset_) {
    pages_.reserve(other.pages_.size());
    for (const auto& page : other.pages_) pages_.push_back(page ? std::make_unique<Page>(*page) : nullptr);
}

// The share is proportional to luma rows. For a component of 1200 blocks in an image of 40 luma
// block rows, luma rows [10, 20) give dpos_offset 1200 x 10 / 40 = 300 (rounded down) and reserve
// ceil(1200 x 10 / 40) = 300; a chroma component is scaled the same way, by its own block count.
Result<BlockBasedImage> BlockBasedImage::create(const JpegHeader& header, unsigned component, uint32_t luma_y_start,
                                                uint32_t luma_y_end, uint32_t coded_blocks, uint64_t reserve_blocks,
                                                Location where) {
    const FrameComponent& c = header.components[component];
    const uint64_t luma_rows = header.components[0].block_rows;
    const uint64_t b = c.block_count;
    BlockBasedImage image;
    image.block_width_ = c.blocks_per_row;
    image.original_height_ = c.block_rows;
    // 64-bit: B x rows overflows 32 bits for large images.
    uint64_t reserve = 0;
    // With no luma rows the reserve stays 0, so the capacity is 0 and every later append is
    // refused.
    if (luma_rows != 0) {
        const uint64_t rows = luma_y_end > luma_y_start ? luma_y_end - luma_y_start : 0;
        reserve = (b * rows + luma_rows - 1) / luma_rows;
        image.dpos_offset_ = static_cast<uint32_t>(b * luma_y_start / luma_rows);
    }
    // The exact reservation is only an upper bound: rows stop at the coded
    // blocks, but for the first block of a row, so a header's claim alone
    // reserves next to nothing.
    const uint64_t appendable =
        (coded_blocks > image.dpos_offset_ ? coded_blocks - image.dpos_offset_ : 0) + uint64_t{c.block_rows};
    // With coded_blocks 500 and offset 300, appendable is 200 plus the component's block rows; the
    // capacity is the smaller of that and the reserve.
    image.capacity_ = static_cast<size_t>(std::min(reserve, appendable));
    // The page holding the partition's first block; pages_ entry i stands for page first_page_ +
    // i. Offset 300 gives page 4 (positions 256 to 319).
    image.first_page_ = image.dpos_offset_ / kPageBlocks;
    // Only this much is reserved now; with the default reserve_blocks the whole capacity is.
    const size_t now = static_cast<size_t>(std::min<uint64_t>(image.capacity_, reserve_blocks));
    // A failed reservation (std::vector throws length_error or bad_alloc) becomes exit code 2000,
    // with the geometry in the message.
    try {
        image.dc_.reserve(now);
        image.pages_.reserve(now / kPageBlocks + 1);
    } catch (const std::exception& e) {
        return err_exit_code(2000,
                             "failed to allocate block image of size " + std::to_string(now) +
                                 " for component " + std::to_string(component) + " with block width " +
                                 std::to_string(image.block_width_) + " and original height " +
                                 std::to_string(image.original_height_) + " (luma_y_start = " +
                                 std::to_string(luma_y_start) + ", luma_y_end = " + std::to_string(luma_y_end) +
                                 ") : " + e.what(),
                             where);
    }
    return image;
}

// The first pass checks that every partition has an image of the component and totals their DCs,
// so the merged DCs are reserved once.
Result<BlockBasedImage> BlockBasedImage::merge(std::vector<std::vector<BlockBasedImage>>& partitions,
                                               unsigned component, Location where) {
    size_t total = 0;
    for (const auto& images : partitions) {
        if (component >= images.size())
            return err_exit_code(42, "no block image of component " + std::to_string(component) + " to merge",
                                 where);
        total += images[component].dc_.size();
    }
    BlockBasedImage merged;
    if (partitions.empty()) return merged;
    const BlockBasedImage& first = partitions[0][component];
    merged.block_width_ = first.block_width_;
    merged.original_height_ = first.original_height_;
    merged.capacity_ = total;
    for (auto& images : partitions) {
        BlockBasedImage& part = images[component];
        // Each partition must start at the raster position where the blocks merged so far end; a
        // gap or overlap fails with 2000, as does a width or height unlike the first partition's.
        if (part.dpos_offset_ != merged.dc_.size())
            return err_exit_code(2000, "previous content should match new content", where);
        if (part.block_width_ != merged.block_width_)
            return err_exit_code(2000, "all block_width must match", where);
        if (part.original_height_ != merged.original_height_)
            return err_exit_code(2000, "all original_height must match", where);
        // Summed here; a page two partitions share is counted by both and taken off once below.
        merged.pages_opened_ += part.pages_opened_;
        // Merged DCs are empty only until a partition with blocks arrives, and by the check above
        // it starts at position 0, so its page table (first page 0) is already indexed as the
        // merged one is.
        if (merged.dc_.empty() && merged.pages_.empty()) {
            // The first partition's blocks (or the first that has any) start
            // at position 0: they are the merged image's as they stand.
            merged.dc_ = std::move(part.dc_);
            merged.pages_ = std::move(part.pages_);
            try {
                // Reserved after the move, so later partitions' DCs are appended without further
                // reallocation.
                merged.dc_.reserve(total);
            } catch (const std::exception& e) {
                return err_exit_code(2000,
                                     "failed to allocate merged block image of size " + std::to_string(total) +
                                         " : " + e.what(),
                                     where);
            }
        } else {
            // Merged pages are indexed from page 0, so this partition's page i lands at
            // first_page_ + i; resizing fills any gap with empty entries.
            merged.dc_.insert(merged.dc_.end(), part.dc_.begin(), part.dc_.end());
            for (size_t i = 0; i < part.pages_.size(); ++i) {
                const size_t at = size_t{part.first_page_} + i;
                if (at >= merged.pages_.size()) merged.pages_.resize(at + 1);
                std::unique_ptr<Page>& page = part.pages_[i];
                if (!page) continue;
                if (!merged.pages_[at]) {
                    merged.pages_[at] = std::move(page);
                    continue;
                }
                // A page the previous partition ended in: the two hold
                // different blocks of it.
                const uint64_t from = std::max<uint64_t>(part.dpos_offset_, uint64_t{at} * kPageBlocks);
                const uint64_t to = std::min<uint64_t>(uint64_t{part.dpos_offset_} + part.dc_.size(),
                                                       (uint64_t{at} + 1) * kPageBlocks);
                for (uint64_t p = from; p < to; ++p)
                    merged.pages_[at]->blocks[p % kPageBlocks] = page->blocks[p % kPageBlocks];
                merged.pages_opened_ -= 1;
            }
        }
        // Released at once, so that the merge holds little more than one copy.
        std::vector<int16_t>().swap(part.dc_);
        std::vector<std::unique_ptr<Page>>().swap(part.pages_);
        part.capacity_ = 0;
    }
    return merged;
}

// Slow path of append_block: checks the capacity and the page limit, grows the DCs and the page
// table, and opens the block's page when it has AC coefficients.
Status BlockBasedImage::append_opening(const AlignedBlock& block, bool ac, Location where) {
    const size_t held = dc_.size();
    // released_ counts in the capacity, so letting rows go never makes room for more blocks than
    // create allowed.
    if (released_ + held >= capacity_) return err_exit_code(2000, "capacity should be set correctly", where);
    const uint32_t pos = static_cast<uint32_t>(dpos_offset_ + held);
    const size_t at = pos / kPageBlocks - first_page_;
    // The limit is checked only when a block would open a page; an AC block in a page already open
    // is always stored.
    if (ac && (at >= pages_.size() || !pages_[at]) && pages_opened_ >= page_limit_)
        return err_exit_code(2000, "blocks with AC coefficients beyond what the partition's data can code", where);
    // Beyond the first reservation the image doubles, never past what can
    // still be appended.
    if (held == dc_.capacity()) dc_.reserve(std::min(capacity_ - released_, std::max<size_t>(2 * held, 4096)));
    // Every page holding a block gets an entry, even for a block without AC coefficients, because
    // ac_block and block_at index pages_ unchecked for any held position.
    if (at >= pages_.size()) pages_.resize(at + 1);
    if (ac) {
        std::unique_ptr<Page>& page = pages_[at];
        if (!page) {
            page = std::make_unique<Page>();
            ++pages_opened_;
        }
        store_ac(*page, pos, block);
    }
    dc_.push_back(block.raw[0]);
    return {};
}

// Example: block width 10, offset 300, row 35 give first_kept 350; 50 DCs are erased, dpos_offset
// becomes 350 and released_ 50. Pages before 350 / 64 = 5 go, here page 4 only, as page 5 holds
// block 350. A row at or before the offset changes nothing, and the count is capped at the blocks
// held.
void BlockBasedImage::release_rows_before(uint32_t row) {
    const uint64_t first_kept = uint64_t{row} * block_width_;
    if (first_kept <= dpos_offset_) return;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(first_kept - dpos_offset_, dc_.size()));
    dc_.erase(dc_.begin(), dc_.begin() + static_cast<std::ptrdiff_t>(n));
    dpos_offset_ += static_cast<uint32_t>(n);
    released_ += n;
    // Pages wholly above the first block kept.
    const size_t pages = std::min<size_t>(dpos_offset_ / kPageBlocks - first_page_, pages_.size());
    pages_.erase(pages_.begin(), pages_.begin() + static_cast<std::ptrdiff_t>(pages));
    first_page_ += static_cast<uint32_t>(pages);
}

// Within an MCU row the components' rows come from the last image to the first, each taking
// original_height / mcuv rows. With m = {2, 1, 1}, total is 4: step 9 gives MCU row 2, place 1,
// which passes image 2 and lands on image 1, row 2; steps 10 and 11 are luma rows 4 and 5, and
// step 11 completes the MCU row.
RowSpec RowSpec::get_row_spec_from_index(uint32_t step, const std::vector<BlockBasedImage>& images, uint32_t mcuv,
                                         const std::array<uint32_t, 4>& coded_rows) {
    const size_t n = images.size();
    std::array<uint32_t, 3> m{};
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        m[i] = images[i].original_height() / mcuv;
        total += m[i];
    }
    RowSpec spec;
    spec.component = static_cast<unsigned>(n);
    // With no images, or none at least mcuv block rows high, there is no order: done at once.
    if (total == 0) {
        spec.done = true;
        return spec;
    }
    spec.mcu_row = step / total;
    uint32_t place = step % total;
    // A luma step overwrites this with its own row; other components' steps keep the MCU row's
    // first luma row.
    spec.luma_row = m[0] * spec.mcu_row;
    for (size_t i = n; i-- > 0;) {
        if (place < m[i]) {
            spec.component = static_cast<unsigned>(i);
            spec.component_row = m[i] * spec.mcu_row + place;
            spec.completes_mcu_row = i == 0 && place + 1 == m[0];
            // A row past the component's coded rows is skipped, and the order is done unless an
            // image other than the last still has coded rows at this MCU row's first row. With
            // coded rows {4, 2, 2} and m = {2, 1, 1}, MCU row 2 starts at rows 4 and 2, both
            // reached, so done.
            if (spec.component_row >= coded_rows[i]) {
                spec.skip = true;
                spec.done = true;
                for (size_t j = 0; j + 1 < n; ++j)
                    if (uint64_t{m[j]} * spec.mcu_row < coded_rows[j]) spec.done = false;
            }
            if (i == 0) spec.luma_row = spec.component_row;
            break;
        }
        place -= m[i];
    }
    return spec;
}

}  // namespace ostvan
