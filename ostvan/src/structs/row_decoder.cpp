/*
 * Decodes a partition's quantized coefficient blocks from its boolean-coded stream.
 * ostvan_decode_row_range checks the header and the block budget, makes one image and a pair of
 * neighbour-summary rows per component, then lets RowWalk pick each row in turn;
 * decode_row_wrapper decodes that row block by block through parse_token. Each block reads its 7x7
 * coefficients, then its row and column edges predicted from the summaries above and to the left,
 * then its DC, and last writes its own summary for the blocks after it. count_row_range_blocks
 * walks the same rows without decoding to count their blocks, and the limit helpers bound the
 * pages and the implied zero bytes a partition may take.
 */
#include "structs/row_decoder.h"

#include <algorithm>
#include <optional>
#include <string>

namespace ostvan {

namespace {

// Block indices of the 7x7 coefficients in coding order.
constexpr std::array<uint8_t, 49> ZIG49_ORDER = {9,  17, 10, 11, 18, 25, 33, 26, 19, 12, 13, 20, 27,
                                                 34, 41, 49, 42, 35, 28, 21, 14, 15, 22, 29, 36, 43,
                                                 50, 57, 58, 51, 44, 37, 30, 23, 31, 38, 45, 52, 59,
                                                 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// 8192 x sqrt(2) x cos(k pi / 16): the edge predictions leave out frequency
// 0 (the edge value itself), the summaries weigh it with 8192.
constexpr std::array<int32_t, 8> kEdgeWeights = {0, 11363, 10703, 9633, 8192, 6436, 4433, 2260};
constexpr std::array<int32_t, 8> kSummaryWeights = {8192, 11363, 10703, 9633, 8192, 6436, 4433, 2260};

// The encoder summed in wrapping 32-bit arithmetic.
inline uint32_t wmul(int32_t a, int32_t b) { return static_cast<uint32_t>(a) * static_cast<uint32_t>(b); }

// Prediction of the edge coefficient with the given neighbour sum, from the
// block's 7x7 values on the same line (`stride` 1: along v, 8: along u).
Result<int32_t> predict_edge(int32_t neighbour_sum, const DequantBlock& d, unsigned first, unsigned stride,
                             uint16_t quantizer, Location where = Location::here()) {
    // A zero quantizer would make the divisor below zero, so it is refused before any sum is
    // taken.
    if (quantizer == 0) return err_exit_code(43, "integer overflow in coefficient context calculation", where);
    uint32_t sum = 0;
    // Weight 0 at k = 0 drops the edge coefficient itself, and every other index on the line is a
    // 7x7 position, so the prediction rests only on coefficients already decoded.
    for (unsigned k = 0; k < 8; ++k) sum += wmul(kEdgeWeights[k], d[first + stride * k]);
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(neighbour_sum) - sum);
    // Integer division truncates toward zero: a neighbour_sum of 81920, a line sum of 0 and a
    // quantizer of 2 give 81920 / 16384 = 5.
    return diff / (static_cast<int32_t>(quantizer) * 8192);
}

}  // namespace

Status parse_token(Model& model, VPXBoolReader& reader, BlockBasedImage& image, const BlockContext& ctx,
                   std::vector<NeighborSummary>& summaries, const QuantizationTables& qt, ProbabilityTables flags,
                   unsigned color, DcWrapModes modes) {
    ModelPerColor& m = model.per_color[color];
    const auto& t = qt.quantization_table_transposed;
    // The neighbours' AC coefficients are all the priors read.
    const AlignedBlock& left = flags.left_present ? image.ac_block(ctx.block_index - 1) : EMPTY;
    const AlignedBlock& above = flags.above_present ? image.ac_block(ctx.block_index - ctx.block_width) : EMPTY;
    const AlignedBlock& above_left =
        flags.all_present ? image.ac_block(ctx.block_index - ctx.block_width - 1) : EMPTY;
    // left_sum is the previous slot of this block's own summary row, and above_sum lies in the
    // other row of the pair (BlockContext::at).
    const NeighborSummary& left_sum = flags.left_present ? summaries[ctx.summary_index - 1] : NEIGHBOR_DATA_EMPTY;
    const NeighborSummary& above_sum =
        flags.above_present ? summaries[ctx.above_summary_index] : NEIGHBOR_DATA_EMPTY;

    AlignedBlock out;
    // Holds coefficient times quantizer for the edge predictions, the DC prediction and the
    // summaries; d[0] is never set and stays 0.
    DequantBlock d{};
    bool flat = true;  // no AC coefficient so far

    OSTVAN_ASSIGN_CTX(const unsigned n,
                      m.read_non_zero_7x7_count(reader, flags.num_non_zeros_context(left_sum, above_sum)));
    // With n at most 49, r stays within 1..49 wherever it indexes NON_ZERO_BIN.
    if (n > 49) return err_exit_code(7, "numNonzeros7x7 > 49");

    unsigned eob_x = 0, eob_y = 0;
    if (n > 0) {
        const auto priors = flags.calc_coefficient_context_7x7_aavg_block(left.raw, above.raw, above_left.raw);
        unsigned r = n;
        // The loop stops once n nonzero values are read, so positions after the last one cost no
        // decisions.
        for (unsigned z = 0; z < 49 && r > 0; ++z) {
            const unsigned i = ZIG49_ORDER[z];
            // Coefficients of this format stay within 11 bits, so do the priors.
            const unsigned prior_len = std::min(bit_length(priors[i]), 11u);
            OSTVAN_ASSIGN_CTX(const int16_t v, m.read_coef(reader, z, NON_ZERO_BIN[r], prior_len));
            if (v == 0) continue;
            flat = false;
            out.raw[i] = v;
            d[i] = v * static_cast<int32_t>(t[i]);
            // eob_x and eob_y end as the largest i >> 3 and i & 7 of any nonzero 7x7 value, and
            // they condition the row and column edge counts.
            eob_x = std::max(eob_x, i >> 3);
            eob_y = std::max(eob_y, i & 7);
            --r;
        }
        // If fewer nonzero values than announced turn up in all 49 positions, the stream does not
        // match its counts.
        if (r > 0) return err_exit_code(7, "not enough nonzeros in 7x7 block");
    }

    // Buckets n into 0..7 for the edge counts: n 0..3 gives 0, 4..10 gives 1, and 46..49 gives 7.
    const unsigned bin = (n + 3) / 7;
    // Row edge (v = 0), predicted from the block above.
    OSTVAN_ASSIGN_CTX(unsigned c, m.read_non_zero_edge_count(reader, EdgeKind::Row, eob_x, bin));
    for (unsigned k = 0; k < 7 && c > 0; ++k) {
        // Row-edge coefficient k sits at block index 8 x (k + 1), and its model slot k matches
        // edge_noise_thresholds 0..6.
        const unsigned u = k + 1, i = 8 * u;
        int32_t p = 0;
        if (flags.above_present) {
            // Sums d[i..i+7], the line through this edge coefficient, against the matching summary
            // of the block above.
            OSTVAN_ASSIGN_CTX(p, predict_edge(above_sum.edge_sums_below[u], d, i, 1, t[i]));
        }
        OSTVAN_ASSIGN_CTX(const int16_t v, m.read_edge_coefficient(reader, qt, k, c, p));
        if (v == 0) continue;
        flat = false;
        out.raw[i] = v;
        d[i] = v * static_cast<int32_t>(t[i]);
        --c;
    }
    // The count announced more nonzeros than the seven edge positions held.
    if (c > 0) return err_exit_code(7, "StreamInconsistent");

    // Column edge (u = 0), predicted from the block to the left.
    OSTVAN_ASSIGN_CTX(c, m.read_non_zero_edge_count(reader, EdgeKind::Column, eob_y, bin));
    for (unsigned k = 0; k < 7 && c > 0; ++k) {
        const unsigned v_pos = k + 1;
        int32_t p = 0;
        if (flags.left_present) {
            // Mirrors the row edge with stride 8: d[v_pos + 8k] against the left block's summary,
            // using model slots 7..13.
            OSTVAN_ASSIGN_CTX(p, predict_edge(left_sum.edge_sums_right[v_pos], d, v_pos, 8, t[v_pos]));
        }
        OSTVAN_ASSIGN_CTX(const int16_t v, m.read_edge_coefficient(reader, qt, 7 + k, c, p));
        if (v == 0) continue;
        flat = false;
        out.raw[v_pos] = v;
        d[v_pos] = v * static_cast<int32_t>(t[v_pos]);
        --c;
    }
    if (c > 0) return err_exit_code(7, "StreamInconsistent");

    const uint16_t q0 = qt.quantization_table[0];
    // The DC prediction uses the dequantized AC values, so it must come after every AC coefficient
    // of the block.
    const DcPrediction pred = flags.adv_predict_dc_pix(d, q0, above_sum, left_sum, modes.first, modes.second);
    OSTVAN_ASSIGN_CTX(const int16_t residual, model.read_dc(reader, color, pred.spread, pred.side_deviation));
    // For example, a prediction of 1000 and a residual of 100 give 1100, which is above 1024, so
    // the result is 1100 - 2049 = -949.
    const int16_t dc = wrap_dc(pred.predicted_dc, residual);
    out.raw[0] = dc;

    // Writes into this row's half of the pair, so the row above stays readable for the rest of
    // this row; the next row then overwrites it.
    NeighborSummary& s = summaries[ctx.summary_index];
    s.edge_sums_below[0] = 0;
    s.edge_sums_right[0] = 0;
    // Without AC coefficients every sum is 0.
    for (unsigned a = 1; a < 8; ++a) {
        if (flat) {
            s.edge_sums_below[a] = 0;
            s.edge_sums_right[a] = 0;
            continue;
        }
        uint32_t below = 0, right = 0;
        for (unsigned b = 0; b < 8; ++b) {
            // Odd b take the negated weight, so the terms alternate in sign across frequencies.
            const int32_t w = (b & 1) ? -kSummaryWeights[b] : kSummaryWeights[b];
            // The sums wrap in uint32 and are cast back to int32 to match the encoder's arithmetic
            // bit for bit.
            below += wmul(w, d[8 * a + b]);
            right += wmul(w, d[8 * b + a]);
        }
        s.edge_sums_below[a] = static_cast<int32_t>(below);
        s.edge_sums_right[a] = static_cast<int32_t>(right);
    }
    // The product and the additions below wrap in 16 bits: q0 16 and dc -3 give 65488, and a
    // predicted pixel of 100 then stores 52.
    const uint16_t dc_term = static_cast<uint16_t>(static_cast<uint32_t>(q0) * static_cast<uint32_t>(dc));
    for (unsigned i = 0; i < 8; ++i) {
        s.right_edge_pixels[i] = static_cast<int16_t>(static_cast<uint16_t>(pred.right_edge_pixels[i]) + dc_term);
        s.bottom_edge_pixels[i] =
            static_cast<int16_t>(static_cast<uint16_t>(pred.bottom_edge_pixels[i]) + dc_term);
    }
    // Kept as the nonzero-count context for the blocks to the right and below.
    s.num_non_zeros_7x7 = static_cast<uint8_t>(n);

    // The second argument tells the image whether the block has any AC coefficient.
    OSTVAN_TRY_CTX(image.append_block(out, !flat));
    return {};
}

Status decode_row_wrapper(Model& model, VPXBoolReader& reader, ProbabilityTables first_flags,
                          ProbabilityTables other_flags, unsigned color, BlockBasedImage& image,
                          const QuantizationTables& qt, std::vector<NeighborSummary>& summaries,
                          uint32_t component_row, uint32_t coded_blocks, DcWrapModes modes) {
    const uint32_t w = image.block_width();
    if (w == 0) return {};
    // A row's first block is decoded even when it lies past coded_blocks, and
    // count_row_range_blocks counts it the same way.
    OSTVAN_TRY_CTX(parse_token(model, reader, image, BlockContext::at(w, component_row, 0), summaries, qt,
                               first_flags, color, modes));
    // Computed in uint64 so component_row x w cannot overflow. With w 10, row 3 and coded_blocks
    // 35, blocks 30..34 are decoded and x 5 stops the loop.
    const uint64_t row_start = uint64_t{component_row} * w;
    for (uint32_t x = 1; x < w; ++x) {
        if (row_start + x >= coded_blocks) break;
        OSTVAN_TRY_CTX(parse_token(model, reader, image, BlockContext::at(w, component_row, x), summaries, qt,
                                   other_flags, color, modes));
    }
    return {};
}

Status check_block_budget(const TruncateComponents& truncate, uint64_t declared_jpeg_size, Location where) {
    uint64_t blocks = 0;
    for (const auto& info : truncate.info) blocks += info.blocks;
    // The clamp at 2^56 keeps 8 x size within uint64; a declared size of 1000 allows 73,536
    // blocks.
    const uint64_t budget = 8 * std::min<uint64_t>(declared_jpeg_size, uint64_t{1} << 56) + 65536;
    if (blocks > budget)
        return err_exit_code(2000,
                             "block count " + std::to_string(blocks) + " exceeds what a JPEG of " +
                                 std::to_string(declared_jpeg_size) + " bytes can code",
                             where);
    return {};
}

namespace {

// What the rows of a header take before any is decoded; code 42 for a
// header the row order cannot walk.
Status check_components(const JpegHeader& header, const TruncateComponents& truncate, size_t tables,
                        Location where = Location::here()) {
    const uint32_t n = header.component_count;
    // The row order interleaves at most three components.
    if (n == 0 || n > 3 || tables < n || truncate.info.size() < n)
        return err_exit_code(42, "unsupported number of components for the row decoder: " + std::to_string(n),
                             where);
    for (uint32_t c = 0; c < n; ++c) {
        // mcuv nonzero and block_rows of at least mcuv keep RowWalk's h / mcuv_ at 1 or more, and
        // RowWalk then divides by that value.
        if (truncate.mcuv == 0 || header.components[c].block_rows < truncate.mcuv ||
            header.components[c].blocks_per_row == 0)
            return err_exit_code(42, "header contains incomplete information (components)", where);
    }
    return {};
}

// The rows of a range in the order they are decoded, over images made for
// it (of which the walk reads only the heights).
class RowWalk {
public:
    RowWalk(const JpegHeader& header, const TruncateComponents& truncate, const RowRange& range)
        : range_(range), mcuv_(truncate.mcuv) {
        for (uint32_t c = 0; c < header.component_count; ++c) {
            // check_components has capped the count at 3, which fits the four entries of
            // coded_rows_.
            coded_rows_[c] = truncate.info[c].rows;
            // From this MCU row on every row lies beyond its image, so every
            // step skips.
            const uint32_t h = header.components[c].block_rows, m = h / mcuv_;
            // Rounds up: h 10 with mcuv_ 4 gives m 2 and a limit of 5.
            mcu_row_limit_ = std::max(mcu_row_limit_, (h + m - 1) / m);
        }
    }

    // The next row to decode, or none once the range has no more.
    std::optional<RowSpec> next(const std::vector<BlockBasedImage>& images) {
        for (;; ++step_) {
            const RowSpec spec = RowSpec::get_row_spec_from_index(step_, images, mcuv_, coded_rows_);
            if (spec.done || spec.mcu_row >= mcu_row_limit_) return std::nullopt;
            // The last partition runs to the image's end whatever its luma_y_end.
            if (spec.luma_row >= range_.luma_y_end && !range_.last_partition) return std::nullopt;
            // Rows before the range and rows the spec marks as skip are passed over without
            // returning.
            if (spec.luma_row < range_.luma_y_start || spec.skip) continue;
            // The return leaves the loop without its own increment, so step_ is advanced here for
            // the next call.
            ++step_;
            return spec;
        }
    }

private:
    // Held by reference, so the RowRange must outlive the walk.
    const RowRange& range_;
    uint32_t mcuv_;
    std::array<uint32_t, 4> coded_rows_{};
    uint32_t mcu_row_limit_ = 0;
    uint32_t step_ = 0;
};

uint32_t end_row(const JpegHeader& header, const RowRange& range) {
    // The last partition takes every remaining block row of the first component.
    return range.last_partition ? header.components[0].block_rows : range.luma_y_end;
}

}  // namespace

uint64_t ac_page_limit(uint64_t data_bytes, uint32_t block_width) {
    constexpr uint64_t page = BlockBasedImage::kPageBlocks;
    // The 2^48 clamp keeps 79 x bytes within uint64.
    const uint64_t blocks = kBlocksPerByte * (std::min<uint64_t>(data_bytes, uint64_t{1} << 48) + 1);
    return (blocks + page - 1) / page + 1 + (uint64_t{block_width} + page - 1) / page + 1;
}

uint64_t implied_byte_limit(uint64_t justified_blocks) {
    // Divides by 78 (kBlocksPerByte - 1) and adds slack: 7800 blocks allow 100 + 1 + 128 = 229
    // implied bytes.
    return justified_blocks / (kBlocksPerByte - 1) + 1 + kImpliedSlack;
}

uint64_t justified_blocks(const JpegHeader& header, uint64_t declared_size) {
    // A sequential scan needs at least two bits per block, giving 4 blocks a byte; a progressive
    // file needs one, giving 8.
    const uint64_t per_byte = header.jpeg_type == JpegType::Progressive ? 8 : 4;
    // The blocks of one MCU row: each component's block rows over the MCU rows.
    const uint64_t mcu_rows = std::max<uint32_t>(header.mcuv, 1);
    uint64_t row = 0;
    // The loop is also bounded by components.size(), so a larger count reads nothing past the
    // array.
    for (uint32_t c = 0; c < header.component_count && c < header.components.size(); ++c) {
        const FrameComponent& fc = header.components[c];
        // For example, 64 block rows with mcuv 8 and 40 blocks a row add 8 x 40 = 320; with 1000
        // sequential bytes the result is 4000 + 320 = 4320.
        row += (fc.block_rows + mcu_rows - 1) / mcu_rows * fc.blocks_per_row;
    }
    return per_byte * std::min<uint64_t>(declared_size, uint64_t{1} << 56) + row;
}

Result<uint64_t> count_row_range_blocks(const JpegHeader& header, const TruncateComponents& truncate,
                                        const RowRange& range) {
    OSTVAN_TRY_CTX(check_components(header, truncate, header.component_count));
    std::vector<BlockBasedImage> images;
    for (uint32_t c = 0; c < header.component_count; ++c) {
        // Room 0: the walk needs only each image's height and width, not storage.
        OSTVAN_ASSIGN_CTX(BlockBasedImage image, BlockBasedImage::create(header, c, range.luma_y_start,
                                                                         end_row(header, range),
                                                                         truncate.info[c].blocks, 0));
        images.push_back(std::move(image));
    }
    RowWalk walk(header, truncate, range);
    uint64_t blocks = 0;
    while (const auto spec = walk.next(images)) {
        if (spec->component >= images.size()) break;
        const uint64_t w = images[spec->component].block_width();
        const uint64_t start = spec->component_row * w, coded = truncate.info[spec->component].blocks;
        // Mirrors decode_row_wrapper: w 10, start 30 and coded 35 give 1 + min(9, 4) = 5, and
        // coded at or below start + 1 leaves just the first block.
        blocks += 1 + std::min(w - 1, coded > start + 1 ? coded - start - 1 : 0);
    }
    return blocks;
}

Result<RowRangeResult> ostvan_decode_row_range(const std::vector<QuantizationTables>& qts, const JpegHeader& header,
                                               const TruncateComponents& truncate, PacketSource& source,
                                               RowRange range, DcWrapModes modes, const RowCallback& on_row) {
    OSTVAN_TRY_CTX(check_components(header, truncate, qts.size()));
    OSTVAN_TRY_CTX(check_block_budget(truncate, range.declared_jpeg_size));

    const uint32_t n = header.component_count;
    const uint32_t mcuv = truncate.mcuv;
    const uint32_t end = end_row(header, range);
    RowRangeResult result;
    std::vector<std::vector<NeighborSummary>> summaries(n);
    std::vector<bool> first_row(n, true);
    for (uint32_t c = 0; c < n; ++c) {
        const FrameComponent& fc = header.components[c];
        // A rolling image holds an MCU row and the row above it; any other
        // reserves no more than the partition's bytes can code (those known
        // now: it grows as more are read, or decoded from the zeros past
        // their end).
        const uint64_t room = range.rolling ? (uint64_t{fc.block_rows / mcuv} + 1) * fc.blocks_per_row
                                            : kBlocksPerByte * (range.data_bytes.value_or(0) + kImpliedSlack) +
                                                  fc.blocks_per_row;
        // For example, a rolling image of 64 block rows with mcuv 8 reserves 9 rows; without a
        // known data_bytes, room is 79 x 128 blocks plus one row.
        OSTVAN_ASSIGN_CTX(BlockBasedImage image, BlockBasedImage::create(header, c, range.luma_y_start, end,
                                                                         truncate.info[c].blocks, room));
        // Each component gets two summary rows, alternated by row parity in BlockContext::at.
        summaries[c].assign(2 * size_t{image.block_width()}, NEIGHBOR_DATA_EMPTY);
        result.images.push_back(std::move(image));
    }

    // implied_limit caps the zero bytes read past the data, and the first top-up that exceeds it
    // fails.
    OSTVAN_ASSIGN_CTX(VPXBoolReader reader, VPXBoolReader::create(source, range.implied_limit));
    // Made at the first decoded row: an empty partition costs next to nothing.
    std::unique_ptr<Model> model;

    RowWalk walk(header, truncate, range);
    while (const auto spec = walk.next(result.images)) {
        const unsigned c = spec->component;
        if (c >= n) return err_exit_code(42, "row order names a component beyond the images");
        if (!model) model = Model::create();
        // A component's first decoded row in the partition has no row above it within the
        // partition, whatever its place in the image.
        ProbabilityTables first = TOP_ONLY, other = ALL;
        if (first_row[c]) {
            first_row[c] = false;
            first = NO_NEIGHBORS;
            other = LEFT_ONLY;
        }
        // Refreshed before every row, because data_bytes grows with each top-up.
        result.images[c].limit_pages(ac_page_limit(reader.data_bytes(), result.images[c].block_width()));
        // Colour 0 goes to the first component and 1 to every other, so the later components share
        // one per-colour model.
        OSTVAN_TRY_CTX(decode_row_wrapper(*model, reader, first, other, c == 0 ? 0 : 1, result.images[c], qts[c],
                                          summaries[c], spec->component_row, truncate.info[c].blocks, modes));
        if (on_row) OSTVAN_TRY_CTX(on_row(*spec, result.images));
        // Checked after on_row, so the callback has taken the row before the range can end early.
        if (range.enough && range.enough()) break;
    }
    result.metrics = reader.metrics().drain();
    return result;
}

}  // namespace ostvan
