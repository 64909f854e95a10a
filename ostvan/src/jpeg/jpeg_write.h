// Quantized coefficient blocks back into the exact entropy-coded bytes of a
// JPEG scan: Huffman codes with their extra bits, EOB runs and correction
// bits of progressive scans, fill bits and restart markers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "jpeg/bit_writer.h"
#include "jpeg/block_based_image.h"
#include "jpeg/jpeg_header.h"
#include "jpeg/jpeg_position_state.h"
#include "ostvan_error.h"
#include "structs/ostvan_header.h"

namespace ostvan {

// Element of an AlignedBlock at JPEG zigzag position k.
inline constexpr std::array<uint8_t, 64> ZIGZAG_TO_TRANSPOSED = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// The baseline coding of one block (DC difference at index 0, then the AC
// coefficients in zigzag order): EOB only when zeros follow the last
// non-zero coefficient.
void encode_block_seq(BitWriter& w, const HuffCodes& dc, const HuffCodes& ac, const std::array<int16_t, 64>& zz);

// The pending EOB run, if any, and no more.
void encode_eobrun(BitWriter& w, const HuffCodes& ac, JpegPositionState& state);

// The correction bits in order; the list is emptied.
void encode_crbits(BitWriter& w, std::vector<uint8_t>& bits);

// Where the coefficients of whole images lie, for the scans that write them
// again and again: per component and shift al, a word per block of an AC
// page with a bit for each element (AlignedBlock order) of magnitude 2^al or
// more, a word per page of 64 blocks with the DC's bits, and a word per page
// with the union of its blocks'; each made on first use. An AC scan of one
// component codes a block with no such element in its band as one more
// block of an EOB run, so it passes over a run of them at once: its work
// follows the blocks it writes codes for, not the image's size.
class BandIndex {
public:
    explicit BandIndex(const std::vector<BlockBasedImage>& images) : images_(images), levels_(images.size()) {}

    struct Level {
        static constexpr uint32_t kNone = UINT32_MAX;
        std::vector<uint64_t> groups;    // per page from first_page
        std::vector<uint64_t> dc_bits;   // per page: bit j for the DC of its block j
        std::vector<uint32_t> slot;      // per page: its blocks' words in `blocks`, or kNone
        std::vector<uint64_t> blocks;    // 64 words per AC page
        uint32_t first_page = 0;
        uint32_t begin = 0, end = 0;  // raster positions held
        // The first block at or after `from` with an element in `band`, or
        // UINT32_MAX.
        uint32_t next_in(uint32_t from, uint64_t band) const;
    };
    const Level& level(unsigned component, unsigned al);

private:
    const std::vector<BlockBasedImage>& images_;
    std::vector<std::array<std::unique_ptr<Level>, 16>> levels_;
};

// Writes blocks from MCU `first_mcu` of the header's current scan until its
// MCU row is complete, a restart point ends the row, or the scan ends (true).
// `last_dc` carries the DC predictors from row to row. `index`, over the
// same images, lets AC scans pass over blocks with nothing in their band.
Result<bool> recode_one_mcu_row(BitWriter& w, uint32_t first_mcu, std::array<int16_t, 4>& last_dc,
                                const std::vector<BlockBasedImage>& images, const JpegHeader& header,
                                const ReconstructionInfo& rinfo, uint32_t scan_index, BandIndex* index = nullptr);

// The writer of one baseline partition or of one whole scan. The header and
// the reconstruction info must outlive it.
class JpegIncrementalWriter {
public:
    static constexpr size_t kCapacityHint = 131072;

    JpegIncrementalWriter(const JpegHeader& header, const ReconstructionInfo& rinfo, uint32_t scan_index,
                          BitWriter writer = {}, std::array<int16_t, 4> last_dc = {})
        : writer_(std::move(writer)), header_(header), rinfo_(rinfo), last_dc_(last_dc), scan_index_(scan_index) {
        writer_.ensure_capacity(kCapacityHint);
    }

    // Writes MCU row `mcu_row` when the step completes it; true once the
    // scan is complete.
    Result<bool> process_row(uint32_t mcu_row, bool completes_mcu_row, const std::vector<BlockBasedImage>& images);
    // The index over the images process_row is given (none: every block is
    // coded on its own).
    void use_index(BandIndex* index) { index_ = index; }

    BitWriter& writer() { return writer_; }
    const std::array<int16_t, 4>& last_dc() const { return last_dc_; }

private:
    BitWriter writer_;
    const JpegHeader& header_;
    const ReconstructionInfo& rinfo_;
    std::array<int16_t, 4> last_dc_;
    uint32_t scan_index_;
    BandIndex* index_ = nullptr;
};

// The coded bytes of the header's current scan of a non-baseline file, from
// the merged images of every component. `index`: one over the same images
// kept from scan to scan (none: one is made for this scan).
Result<std::vector<uint8_t>> jpeg_write_entire_scan(const std::vector<BlockBasedImage>& images,
                                                    const JpegHeader& header, const ReconstructionInfo& rinfo,
                                                    uint32_t scan_index, BandIndex* index = nullptr);

}  // namespace ostvan
