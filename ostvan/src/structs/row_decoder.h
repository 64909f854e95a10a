// The row decoder: turns one partition's coded stream back into quantized
// coefficient blocks, row by row in the interleaved row order, each block
// predicted from its left and upper neighbours within the partition.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "jpeg/block_based_image.h"
#include "jpeg/jpeg_header.h"
#include "jpeg/truncate_components.h"
#include "metrics.h"
#include "ostvan_error.h"
#include "structs/model.h"
#include "structs/neighbor_summary.h"
#include "structs/probability_tables.h"
#include "structs/quantization_tables.h"
#include "structs/vpx_bool_reader.h"

namespace ostvan {

// Where one block stands: its raster position and its summary slots in the
// component's pair of summary rows.
struct BlockContext {
    uint32_t block_width = 0;
    uint32_t block_index = 0;
    uint32_t summary_index = 0;
    uint32_t above_summary_index = 0;

    static BlockContext at(uint32_t block_width, uint32_t component_row, uint32_t x) {
        const bool odd = component_row & 1;
        return {block_width, component_row * block_width + x, x + (odd ? block_width : 0),
                x + (odd ? 0 : block_width)};
    }
};

// The decoded DC from its prediction and residual, brought back into the
// coded range by one wrap of 2049 either way.
inline int16_t wrap_dc(int32_t predicted_dc, int32_t residual) {
    int32_t dc = static_cast<int32_t>(static_cast<uint32_t>(predicted_dc) + static_cast<uint32_t>(residual));
    if (dc < -1024) dc += 2049;
    if (dc > 1024) dc -= 2049;
    return static_cast<int16_t>(dc);
}

struct DcWrapModes {
    bool first = true;   // top and left extrapolation wraps in 16 bits
    bool second = true;  // bottom and right extrapolation wraps in 16 bits
};

// One block: read, appended to `image`, its summary written to its slot.
// `flags.all_present` selects the variant.
Status parse_token(Model& model, VPXBoolReader& reader, BlockBasedImage& image, const BlockContext& ctx,
                   std::vector<NeighborSummary>& summaries, const QuantizationTables& qt, ProbabilityTables flags,
                   unsigned color, DcWrapModes modes);

// One block row of a component; stops at the component's coded block count.
Status decode_row_wrapper(Model& model, VPXBoolReader& reader, ProbabilityTables first_flags,
                          ProbabilityTables other_flags, unsigned color, BlockBasedImage& image,
                          const QuantizationTables& qt, std::vector<NeighborSummary>& summaries,
                          uint32_t component_row, uint32_t coded_blocks, DcWrapModes modes);

// Called after every decoded row; may fail.
using RowCallback = std::function<Status(const RowSpec&, std::vector<BlockBasedImage>&)>;

struct RowRangeResult {
    std::vector<BlockBasedImage> images;  // one per frame component
    Metrics metrics;
};

struct RowRange {
    RowRange(uint32_t start, uint32_t end, bool last, uint64_t declared)
        : luma_y_start(start), luma_y_end(end), last_partition(last), declared_jpeg_size(declared) {}

    uint32_t luma_y_start = 0;
    uint32_t luma_y_end = 0;
    bool last_partition = false;
    // The size the container declares for the restored file.
    uint64_t declared_jpeg_size = 0;
    // Zero bytes the partition may read past the end of its data
    // (implied_byte_limit).
    uint64_t implied_limit = UINT64_MAX;
    // The partition's bytes, when all of them are known before it starts:
    // no image reserves room at once for more blocks than they can code.
    std::optional<uint64_t> data_bytes;
    // The row callback writes every MCU row and lets go of the rows above
    // it (release_rows_before), so an image holds a few rows at a time.
    bool rolling = false;
    // Asked after every row the callback has taken: true once the rows
    // still to come can add nothing the caller keeps, which ends the range
    // there as if its rows were done.
    std::function<bool()> enough;
};

// The most blocks one byte of a partition's stream can code: every block
// takes at least 13 decisions (the 7x7 count, the two edge counts, the DC
// exponent), and a zero byte holds at most 127 x 8 decisions of the most
// likely outcome (each takes the range from r to r - 1 until it halves).
inline constexpr uint64_t kBlocksPerByte = 79;

// A block holds AC coefficients only where its decisions took bits of the
// partition's data: from zero bits every decision is a 0, which codes blocks
// without any. So of a component's blocks, decoded in raster order, those
// with AC coefficients lie among the first kBlocksPerByte x (data bytes + 1)
// (the decisions of a bit still unread cost no byte yet), which span that
// many over kPageBlocks pages and one more. The limit for an image whose
// next row starts with `data_bytes` read: that, and the pages its row can
// open as the data it reads grows. A real container never gets there.
uint64_t ac_page_limit(uint64_t data_bytes, uint32_t block_width);

// Past the end of its data a partition's stream reads as zero bits, which
// decode, once the data's last bits are used, as blocks without AC
// coefficients for ever: a limit on them is what bounds the blocks of a
// partition whose data has run out. Once its branches have settled a stream
// of zeros codes such blocks at the rate above (78.15 a byte); settling takes
// a few dozen bytes (32 at most for the grey pictures of cjpeg, whose
// containers hold no data at all), and an encoder's flush leaves no more
// than 7 to be implied. A partition may read what `justified_blocks` of its
// blocks take at 78 a byte, and kImpliedSlack bytes more; past that a top-up
// fails with code 3 ("failed to fill whole buffer").
inline constexpr uint64_t kImpliedSlack = 128;
uint64_t implied_byte_limit(uint64_t justified_blocks);

// The blocks a real file of `declared_size` bytes can hold: every block of a
// sequential scan takes at least two bits (a DC code, and an EOB code or the
// last coefficient's), every block of a progressive file at least one (its
// DC code in the first DC scan), and a file that ended early holds up to one
// MCU row of all components beyond what its bytes wrote.
uint64_t justified_blocks(const JpegHeader& header, uint64_t declared_size);

// How many blocks `ostvan_decode_row_range` decodes for the range, over
// every component (a row's first block always, then those up to the coded
// blocks); its errors for a header it cannot decode.
Result<uint64_t> count_row_range_blocks(const JpegHeader& header, const TruncateComponents& truncate,
                                        const RowRange& range);

// Every coded block costs at least one bit of the file's scan data, so a
// header whose coded blocks exceed 8 x declared size + 65,536 is refused
// (code 2000) before anything is reserved for them.
Status check_block_budget(const TruncateComponents& truncate, uint64_t declared_jpeg_size,
                          Location where = Location::here());

// One partition's rows. `qts`: one per frame component.
Result<RowRangeResult> ostvan_decode_row_range(const std::vector<QuantizationTables>& qts, const JpegHeader& header,
                                               const TruncateComponents& truncate, PacketSource& source,
                                               RowRange range, DcWrapModes modes, const RowCallback& on_row);

}  // namespace ostvan
