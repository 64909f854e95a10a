// Neighbour contexts and the DC prediction of the legacy coefficient model.
// The transform and the sums wrap in 32 (or 16) bits exactly as the encoder
// that wrote the data computed them, so they are done in unsigned arithmetic.
#include "structs/probability_tables.h"

#include <algorithm>

namespace ostvan {

// Indexed by the averaged neighbour count in num_non_zeros_context, which clamps the index to 25.
const std::array<uint8_t, 26> NON_ZERO_CONTEXT = {0, 1, 2, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6,
                                                  7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8};

const std::array<uint8_t, 50> NON_ZERO_BIN = {0, 0, 1, 2, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6,
                                              6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8,
                                              8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

namespace {

// Casting through uint32_t makes overflow wrap modulo 2^32 instead of being undefined for signed
// ints; for example, add(INT32_MAX, 1) gives INT32_MIN.
int32_t add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// One pass of the inverse transform over b[0..7]; the two passes differ in
// their scaling, rounding and final shift.
template <bool kColumn>
void idct_1d(const int32_t* b, int32_t* out) {
    int32_t x0 = kColumn ? add(mul(b[0], 256), 8192) : add(mul(b[0], 2048), 128);
    int32_t x1 = kColumn ? mul(b[4], 256) : mul(b[4], 2048);
    int32_t x2 = b[6], x3 = b[2], x4 = b[1], x5 = b[7], x6 = b[5], x7 = b[3];
    // In the row pass r and s are 0, so the rotations keep full precision; the column pass adds 4
    // and drops 3 bits after each rotation.
    const int32_t r = kColumn ? 4 : 0;
    const int s = kColumn ? 3 : 0;
    int32_t x8 = add(mul(565, add(x4, x5)), r);
    x4 = add(x8, mul(2276, x4)) >> s;
    x5 = sub(x8, mul(3406, x5)) >> s;
    x8 = add(mul(2408, add(x6, x7)), r);
    x6 = sub(x8, mul(799, x6)) >> s;
    x7 = sub(x8, mul(4017, x7)) >> s;
    x8 = add(x0, x1);
    x0 = sub(x0, x1);
    x1 = add(mul(1108, add(x3, x2)), r);
    x2 = sub(x1, mul(3784, x2)) >> s;
    x3 = add(x1, mul(1568, x3)) >> s;
    x1 = add(x4, x6);
    x4 = sub(x4, x6);
    x6 = add(x5, x7);
    x5 = sub(x5, x7);
    x7 = add(x8, x3);
    x8 = sub(x8, x3);
    x3 = add(x0, x2);
    x0 = sub(x0, x2);
    x2 = add(mul(181, add(x4, x5)), 128) >> 8;
    x4 = add(mul(181, sub(x4, x5)), 128) >> 8;
    const int shift = kColumn ? 11 : 8;
    out[0] = add(x7, x1) >> shift;
    out[1] = add(x3, x2) >> shift;
    out[2] = add(x0, x4) >> shift;
    out[3] = add(x8, x6) >> shift;
    out[4] = sub(x8, x6) >> shift;
    out[5] = sub(x0, x4) >> shift;
    out[6] = sub(x3, x2) >> shift;
    out[7] = sub(x7, x1) >> shift;
}

// Keeps the low 16 bits as two's complement: 70000 becomes 4464.
int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

// e + trunc((e - n) / 2) as 16 bits, the difference on the 16-bit
// truncations, wrapped to 16 bits first in the wrapping mode.
int16_t extrapolate(int32_t e, int32_t n, bool wrap) {
    // Example: e = 10, n = 4 gives d = 6 and 10 + 3 = 13; with n = 15, d = -5 and -5 / 2 truncates
    // to -2, giving 8.
    int32_t d = int32_t{wrap16(e)} - int32_t{wrap16(n)};
    if (wrap) d = wrap16(d);
    return wrap16(add(e, d / 2));
}

// Negating in 32 bits lets -32768 become 32768, which still fits in uint16_t.
uint16_t abs16(int16_t v) { return static_cast<uint16_t>(v < 0 ? -static_cast<int32_t>(v) : v); }

}  // namespace

std::array<int32_t, 64> idct_pixels(const DequantBlock& dequantised) {
    std::array<int32_t, 64> rows{}, out{};
    int32_t b[8], o[8];
    // The first pass takes, for each vertical frequency v, the coefficients across u; the second
    // then combines the eight results of each x over the other axis.
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) b[u] = dequantised[8 * u + v];
        idct_1d<false>(b, &rows[8 * v]);
    }
    for (int x = 0; x < 8; ++x) {
        for (int k = 0; k < 8; ++k) b[k] = rows[8 * k + x];
        idct_1d<true>(b, o);
        for (int y = 0; y < 8; ++y) out[8 * y + x] = o[y];
    }
    return out;
}

namespace {

// The pixels of a block without AC coefficients: common in flat areas, and
// every block decoded from the zeros past the end of a stream is one.
const std::array<int32_t, 64> kFlatPixels = idct_pixels(DequantBlock{});

}  // namespace

uint8_t ProbabilityTables::num_non_zeros_context(const NeighborSummary& left, const NeighborSummary& above) const {
    // Both neighbours: (a + b + 2) >> 2, so a = 10, b = 7 gives index 4; one neighbour: (a + 1) >>
    // 1; none: index 0.
    const unsigned a = left.num_non_zeros_7x7, b = above.num_non_zeros_7x7;
    unsigned x = 0;
    if (left_present && above_present) {
        x = (a + b + 2) >> 2;
    } else if (left_present) {
        x = (a + 1) >> 1;
    } else if (above_present) {
        x = (b + 1) >> 1;
    }
    return NON_ZERO_CONTEXT[std::min<unsigned>(x, NON_ZERO_CONTEXT.size() - 1)];
}

std::array<uint16_t, 64> ProbabilityTables::calc_coefficient_context_7x7_aavg_block(const CoefBlock& left,
                                                                                    const CoefBlock& above,
                                                                                    const CoefBlock& above_left) const {
    std::array<uint16_t, 64> prior{};
    // Starts at 8, so entries 0 to 7 stay 0, and with no neighbour every entry does.
    for (int i = 8; i < 64; ++i) {
        if (all_present) {
            const uint16_t sum = static_cast<uint16_t>(abs16(left[i]) + abs16(above[i]));
            // Wraps in 16 bits. Example: |left| 4, |above| 6 and |above_left| 2 give 13 * 10 + 6 *
            // 2 = 142, and 142 >> 5 = 4.
            const uint16_t weighted = static_cast<uint16_t>(static_cast<uint16_t>(13 * sum) +
                                                            static_cast<uint16_t>(6 * abs16(above_left[i])));
            prior[i] = static_cast<uint16_t>(weighted >> 5);
        } else if (left_present) {
            prior[i] = abs16(left[i]);
        } else if (above_present) {
            prior[i] = abs16(above[i]);
        }
    }
    return prior;
}

DcPrediction ProbabilityTables::adv_predict_dc_pix(const DequantBlock& dequantised, uint16_t q0,
                                                   const NeighborSummary& above, const NeighborSummary& left,
                                                   bool wrap16_first, bool wrap16_second) const {
    uint32_t any = 0;
    // The OR is non-zero exactly when some coefficient is, so all-zero blocks reuse kFlatPixels
    // instead of running the transform.
    for (const int32_t v : dequantised) any |= static_cast<uint32_t>(v);
    std::array<int32_t, 64> transformed;
    if (any) transformed = idct_pixels(dequantised);
    const std::array<int32_t, 64>& p = any ? transformed : kFlatPixels;
    DcPrediction out;
    std::array<int16_t, 8> top, left_edge;
    for (int i = 0; i < 8; ++i) {
        // Top and left edges use this block's first two rows and columns; bottom and right edges
        // use its last two and are returned for the blocks below and to the right.
        top[i] = extrapolate(p[i], p[8 + i], wrap16_first);
        left_edge[i] = extrapolate(p[8 * i], p[8 * i + 1], wrap16_first);
        out.bottom_edge_pixels[i] = extrapolate(p[56 + i], p[48 + i], wrap16_second);
        out.right_edge_pixels[i] = extrapolate(p[8 * i + 7], p[8 * i + 6], wrap16_second);
    }
    std::array<int16_t, 8> dl, da;
    for (int i = 0; i < 8; ++i) {
        // Each difference is the neighbour's stored facing edge minus this block's extrapolated
        // edge.
        dl[i] = wrap16(int32_t{left.right_edge_pixels[i]} - left_edge[i]);
        da[i] = wrap16(int32_t{above.bottom_edge_pixels[i]} - top[i]);
    }
    // A zero DC quantizer never passes the header parser; it predicts nothing.
    auto predict = [q0](int32_t sum) { return q0 ? (sum / q0 + 4) >> 3 : 0; };
    // Takes the range over both spans and shifts it right by 3; the single-neighbour case passes
    // an empty second span.
    auto spread = [](const int16_t* begin, const int16_t* end, const int16_t* begin2, const int16_t* end2) {
        int32_t lo = *begin, hi = *begin;
        for (auto* q = begin; q != end; ++q) lo = std::min<int32_t>(lo, *q), hi = std::max<int32_t>(hi, *q);
        for (auto* q = begin2; q != end2; ++q) lo = std::min<int32_t>(lo, *q), hi = std::max<int32_t>(hi, *q);
        return wrap16((hi - lo) >> 3);
    };
    if (all_present) {
        int32_t sl = 0, sa = 0;
        for (int i = 0; i < 8; ++i) sl += dl[i], sa += da[i];
        // Example: sl = 40 and sa = 24 give avg 32, a = 8 and b = -8; equal magnitudes pick b, so
        // side_deviation is -8 >> 3 = -1.
        const int32_t avg = (sl + sa) >> 1;
        const int32_t a = sl - avg, b = sa - avg;
        const int32_t pick = std::abs(a) < std::abs(b) ? a : b;
        out.predicted_dc = predict(avg);
        out.spread = spread(dl.data(), dl.data() + 8, da.data(), da.data() + 8);
        out.side_deviation = wrap16(pick >> 3);
    } else if (left_present || above_present) {
        // With one neighbour, side_deviation stays 0; with none, only the edge pixels are filled.
        const auto& d = left_present ? dl : da;
        int32_t s = 0;
        for (int16_t v : d) s += v;
        out.predicted_dc = predict(s);
        out.spread = spread(d.data(), d.data() + 8, d.data(), d.data());
    }
    return out;
}

}  // namespace ostvan
