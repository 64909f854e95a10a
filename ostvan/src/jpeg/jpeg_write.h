// Quantized coefficient blocks back into the exact entropy-coded bytes of a
// JPEG scan: Huffman codes with their extra bits, EOB runs and correction
// bits of progressive scans, fill bits and restart markers.
#pragma once

#include <array>
#include <cstdint>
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

// Writes blocks from MCU `first_mcu` of the header's current scan until its
// MCU row is complete, a restart point ends the row, or the scan ends (true).
// `last_dc` carries the DC predictors from row to row.
Result<bool> recode_one_mcu_row(BitWriter& w, uint32_t first_mcu, std::array<int16_t, 4>& last_dc,
                                const std::vector<BlockBasedImage>& images, const JpegHeader& header,
                                const ReconstructionInfo& rinfo, uint32_t scan_index);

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

    BitWriter& writer() { return writer_; }
    const std::array<int16_t, 4>& last_dc() const { return last_dc_; }

private:
    BitWriter writer_;
    const JpegHeader& header_;
    const ReconstructionInfo& rinfo_;
    std::array<int16_t, 4> last_dc_;
    uint32_t scan_index_;
};

// The coded bytes of the header's current scan of a non-baseline file, from
// the merged images of every component.
Result<std::vector<uint8_t>> jpeg_write_entire_scan(const std::vector<BlockBasedImage>& images,
                                                    const JpegHeader& header, const ReconstructionInfo& rinfo,
                                                    uint32_t scan_index);

}  // namespace ostvan
