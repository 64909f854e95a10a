// The reads of the legacy coefficient model.
#include "structs/model.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "structs/probability_tables.h"

namespace ostvan {

namespace {

// The negation is done in unsigned arithmetic, so INT32_MIN yields 2147483648 instead of
// overflowing.
uint32_t abs32(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

}  // namespace

// Every branch starts as 0x0101, so one byte fill initialises the whole
// model; a Model is an aggregate of branches, which the allocation creates.
std::unique_ptr<Model> Model::create() {
    // The storage is exactly sizeof(Model) from ::operator new, which the default deleter of the
    // returned unique_ptr releases.
    void* storage = ::operator new(sizeof(Model));
    std::memset(storage, 1, sizeof(Model));
    return std::unique_ptr<Model>(std::launder(static_cast<Model*>(storage)));
}

Result<unsigned> ModelPerColor::read_non_zero_7x7_count(VPXBoolReader& reader, unsigned context) {
    // `context` must be below 9, the number of nonzero_7x7_branches tables.
    OSTVAN_ASSIGN_CTX(const unsigned n, reader.decode_tree(nonzero_7x7_branches[context].data(), 6));
    return n;
}

Result<unsigned> ModelPerColor::read_non_zero_edge_count(VPXBoolReader& reader, EdgeKind kind, unsigned estimate,
                                                         unsigned bin) {
    // Row and column edges keep separate tables, each indexed first by estimate and then by bin,
    // both below 8.
    auto& branches = kind == EdgeKind::Row ? nonzero_row_edge_branches : nonzero_col_edge_branches;
    OSTVAN_ASSIGN_CTX(const unsigned n, reader.decode_tree(branches[estimate][bin].data(), 3));
    return n;
}

Result<int16_t> ModelPerColor::read_coef(VPXBoolReader& reader, unsigned zig49, unsigned num_non_zeros_bin,
                                         unsigned best_prior_bit_len) {
    // The table is picked by the non-zero count's bin (below 9) and the position among the 49
    // interior coefficients.
    Coef7x7Branches& r = coef_7x7_branches[num_non_zeros_bin][zig49];
    // An exponent of 0 is the value zero with no sign read; the 7x7 sign always uses branch
    // [0][0], and only e of 2 or more reads e - 1 residual bits.
    OSTVAN_ASSIGN_CTX(const unsigned e, reader.decode_exponent(r.exponent[best_prior_bit_len].data()));
    if (e == 0) return int16_t{0};
    OSTVAN_ASSIGN_CTX(const int sign, reader.decode_sign(sign_branches[0][0]));
    uint32_t residual = 0;
    if (e >= 2) {
        OSTVAN_ASSIGN_CTX(residual, reader.decode_residual_bits(r.residual.data(), e - 1));
    }
    return assemble_value(e, sign, residual);
}

Result<int16_t> ModelPerColor::read_edge_coefficient(VPXBoolReader& reader, const QuantizationTables& qt,
                                                     unsigned zig15offset, unsigned num_non_zeros_edge,
                                                     int32_t prediction) {
    // The prediction's magnitude, capped at bucket 10, selects both the exponent row and the sign
    // branch.
    const uint32_t magnitude_p = abs32(prediction);
    const unsigned bucket = std::min(bit_length(magnitude_p), 10u);
    EdgeCoefBranches& r = edge_coef_branches[num_non_zeros_edge - 1][zig15offset];
    OSTVAN_ASSIGN_CTX(const unsigned e, reader.decode_exponent(r.exponent[bucket].data()));
    if (e == 0) return int16_t{0};
    unsigned sign_context = 0;
    // Only the prediction's low 16 bits set the sign context: 0 when they are zero, 1 when they
    // read as a positive int16_t, 2 when negative; a prediction of 65536 gives context 0.
    if ((prediction & 0xFFFF) != 0) sign_context = static_cast<int16_t>(prediction) > 0 ? 1 : 2;
    OSTVAN_ASSIGN_CTX(const int sign, reader.decode_sign(sign_branches[sign_context][bucket]));
    // An exponent of 1 means magnitude 1, so the sign alone is the value.
    if (e == 1) return static_cast<int16_t>(sign);

    const unsigned threshold = qt.edge_noise_thresholds[zig15offset];
    uint32_t m = 1;
    unsigned noise_bits;
    // From exponent threshold + 2 upward, the bits above the low `threshold` bits come from a tree
    // picked by the prediction shifted down by the threshold (capped at 255) and the exponent's
    // excess (capped at 5).
    if (e - 2 >= threshold) {
        const unsigned a = std::min((magnitude_p & 0xFFFF) >> threshold, 255u);
        const unsigned b = std::min(e - 2 - threshold, 5u);
        auto& tree = edge_threshold_branches[a][b];
        // m starts as the leading 1 and each bit read also picks the next node, capped at 127;
        // with e = 5 and threshold 2, positions 3 and 2 are read, m becomes 1xy, and 2 noise bits
        // complete a 5-bit magnitude.
        for (unsigned pos = e - 1; pos-- > threshold;) {
            OSTVAN_ASSIGN_CTX(const bool bit, reader.decode_bit(tree[std::min<uint32_t>(m, 127)]));
            m = 2 * m + bit;
        }
        noise_bits = threshold;
    } else {
        // Below the threshold, every bit under the leading 1 is noise: e - 1 bits.
        noise_bits = e - 1;
    }
    uint32_t noise = 0;
    if (noise_bits > 0) {
        OSTVAN_ASSIGN_CTX(noise, reader.decode_residual_bits(r.noise.data(), noise_bits));
    }
    const uint32_t magnitude = (m << noise_bits) | noise;
    return static_cast<int16_t>(sign * static_cast<int32_t>(magnitude));
}

Result<int16_t> Model::read_dc(VPXBoolReader& reader, unsigned color, int16_t spread, int16_t side_deviation) {
    // The spread's bit length, capped at 11, picks one of the 12 DcBranches; the side deviation's
    // bit length picks the exponent row, which must be below 17.
    const unsigned x = std::min(bit_length(abs32(spread)), 11u);
    const unsigned y = bit_length(abs32(side_deviation));
    DcBranches& r = dc_branches[x];
    OSTVAN_ASSIGN_CTX(const unsigned e, reader.decode_exponent(r.exponent[y].data()));
    if (e == 0) return int16_t{0};
    // The sign context is 1 for no side deviation, 2 for a positive one and 3 for a negative one,
    // all in the colour's row 0.
    const unsigned s = side_deviation == 0 ? 1 : side_deviation > 0 ? 2 : 3;
    OSTVAN_ASSIGN_CTX(const int sign, reader.decode_sign(per_color[color].sign_branches[0][s]));
    uint32_t residual = 0;
    if (e >= 2) {
        OSTVAN_ASSIGN_CTX(residual, reader.decode_residual_bits(r.residual.data(), e - 1));
    }
    return assemble_value(e, sign, residual);
}

}  // namespace ostvan
