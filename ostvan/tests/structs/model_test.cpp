// The legacy coefficient model: its reads against the tests' own encoder,
// the neighbour contexts and the DC prediction with its wrapping transform.
#include "structs/model.h"

#include <gtest/gtest.h>

#include "bool_encoder.h"
#include "packet_source.h"
#include "structs/probability_tables.h"

namespace ostvan {
namespace {

using test::BoolEncoder;
using test::Counts;
using test::Source;

// A coded value as the decoder must see it: exponent decisions, sign, then
// the bits below the leading one, each on its own counts.
struct Coded {
    // Every decision in a case goes through this one encoder, in the order the model's reader must
    // take them, and each decision names the counts it is coded on.
    BoolEncoder enc;
    // These counts are used only for the closing decision, so their state never depends on what
    // came before.
    Counts sentinel;
    // Writes e true decisions on steps[0..e-1], then one false on steps[e]. Exponent 11 has no
    // closing false: for e = 3 the decisions are true, true, true, false on steps 0 to 3, while e
    // = 11 is eleven trues and nothing after them.
    void exponent(Counts* steps, unsigned e) {
        for (unsigned i = 0; i < e; ++i) enc.put(true, steps[i]);
        if (e < 11) enc.put(false, steps[e]);
    }
    // The closing true goes after every decision of the value, so a reader that stopped early or
    // ran on finds a different decision where the sentinel should be.
    std::vector<uint8_t> finish() {
        enc.put(true, sentinel);  // the read must stop exactly before it
        return enc.finish();
    }
};

// Decodes the one decision after the model's read on a branch of its own, which must come back as
// the sentinel's true.
void expect_sentinel(VPXBoolReader& r) {
    Branch b;
    auto bit = r.decode_bit(b);
    ASSERT_TRUE(bit.ok());
    EXPECT_TRUE(bit.value()) << "the read took a different number of decisions";
}

// Creates the bool reader over the source and unwraps it at once, so a case builds its reader in
// one line.
VPXBoolReader reader_over(Source& s) { return std::move(VPXBoolReader::create(s)).value(); }

// The counts of a branch that no decision has updated yet. Each test compares against it to tell
// which branches a read used.
constexpr uint16_t kFresh = 0x0101;

// Edge values: exponent, sign and residual split between the context tree
// and the noise bits by the component's threshold.
TEST(LegacyModel, EdgeCoefficientTreeAndNoiseBits) {
    // A threshold of 3 for every component: residual bits at positions 3 and above go through the
    // context tree, and positions 2 to 0 go through the noise counts.
    QuantizationTables qt;
    qt.edge_noise_thresholds.fill(3);
    // Each case gives the exponent, the neighbour prediction, the residual below the leading one,
    // the sign, and how the e - 1 residual bits split between tree and noise. For e = 11 the split
    // is 10 = 7 + 3.
    struct Case {
        unsigned e;
        int32_t prediction;
        uint32_t residual;  // the e - 1 bits below the leading one
        bool positive;
        unsigned tree_bits, noise_bits;
    } cases[] = {
        {5, 700, 0b1011, true, 1, 3},  // tree bit at position 3, noise 2..0
        {3, -9, 0b01, false, 0, 2},    // no tree bits, two noise bits
        {1, 5, 0, false, 0, 0},
        {11, 40000, 0x2AB, true, 7, 3},
    };
    for (const auto& c : cases) {
        // The bucket is the bit length of |prediction| capped at 10: 700 gives 10, -9 gives 4, 5
        // gives 3 and 40000 (16 bits) gives 10.
        const unsigned bucket = std::min(32u - __builtin_clz(static_cast<uint32_t>(std::abs(c.prediction))), 10u);
        // The prediction is truncated to 16 bits before its sign is taken. 40000 becomes -25536
        // and falls in context 2 like -9, while 700 and 5 fall in context 1.
        const unsigned sign_ctx = static_cast<int16_t>(c.prediction) > 0 ? 1 : 2;
        // These select the branch set edge_coef_branches[count - 1][zig] that is checked after the
        // read.
        const unsigned count = 4, zig = 9;
        Coded k;
        Counts expo[11], sign, tree[128], noise[3];
        k.exponent(expo, c.e);
        k.enc.put(c.positive, sign);
        uint32_t m = 1;
        // Tree bits go most significant first, from position e - 2 downward, and walk the node
        // index m from 1 by doubling and adding the bit. The index is capped at 127. For e = 5 and
        // 0b1011 the single tree bit is position 3, a 1, coded on tree[1].
        for (unsigned i = 0; i < c.tree_bits; ++i) {
            const bool bit = (c.residual >> (c.e - 2 - i)) & 1;
            k.enc.put(bit, tree[std::min<uint32_t>(m, 127)]);
            m = 2 * m + bit;
        }
        // Noise bits go from position noise_bits - 1 down to 0, each coded on the counts of its
        // own position.
        for (unsigned p = c.noise_bits; p-- > 0;) k.enc.put((c.residual >> p) & 1, noise[p]);
        Source src(k.finish());
        VPXBoolReader r = reader_over(src);
        auto model = Model::create();
        ModelPerColor& pc = model->per_color[0];
        auto v = pc.read_edge_coefficient(r, qt, zig, count, c.prediction);
        ASSERT_TRUE(v.ok());
        // The value is the leading one plus the residual: e = 5 and 0b1011 give 16 + 11 = 27.
        const int magnitude = (1 << (c.e - 1)) + static_cast<int>(c.residual);
        EXPECT_EQ(v.value(), c.positive ? magnitude : -magnitude) << c.e;
        expect_sentinel(r);
        EXPECT_NE(pc.edge_coef_branches[count - 1][zig].exponent[bucket][0].counts, kFresh);
        EXPECT_NE(pc.sign_branches[sign_ctx][bucket].counts, kFresh);
        if (c.tree_bits) {
            // The threshold context is |prediction| in 16 bits shifted right by 3 and capped at
            // 255 (700 gives 87, 40000 gives 255). It is paired with min(e - 5, 5), so e = 5 uses
            // 0 and e = 11 uses 5. Node [1] is the tree's root.
            const unsigned a = std::min((static_cast<uint32_t>(std::abs(c.prediction)) & 0xFFFF) >> 3, 255u);
            EXPECT_NE(pc.edge_threshold_branches[a][std::min(c.e - 5, 5u)][1].counts, kFresh) << c.e;
        }
    }
}

// 65536 is 17 bits long, which caps to bucket 10, but it truncates to 0 in 16 bits, which is
// neither of the two sign contexts seen above.
TEST(LegacyModel, EdgePredictionOf65536HasSignContext0AndBucket10) {
    QuantizationTables qt;
    Coded k;
    Counts expo[11], sign;
    // Exponent 1 is one true on steps[0] and a false on steps[1]. With a false sign this reads as
    // -1.
    k.exponent(expo, 1);
    k.enc.put(false, sign);
    Source src(k.finish());
    VPXBoolReader r = reader_over(src);
    auto model = Model::create();
    ModelPerColor& pc = model->per_color[1];
    EXPECT_EQ(pc.read_edge_coefficient(r, qt, 13, 7, 65536).value(), -1);
    expect_sentinel(r);
    // One true decision moved the first exponent branch from 0x0101 to 0x0102. The false sign
    // moved its branch to 0x0201 on the next line.
    EXPECT_EQ(pc.edge_coef_branches[6][13].exponent[10][0].counts, 0x0102);
    EXPECT_EQ(pc.sign_branches[0][10].counts, 0x0201);
}

TEST(LegacyModel, SevenBySevenCountsAndCoefficients) {
    Coded k;
    Counts tree7[64], row_edge[8], col_edge[8], expo[11], sign, resid[10];
    // Reads in the same order as the calls below: a 6-bit tree count, two 3-bit tree edge counts,
    // then one coefficient. Each is coded most significant bit first over node indices starting at
    // 1.
    for (unsigned i = 0, t = 1; i < 6; ++i) {  // 45 = 101101
        const bool bit = (45 >> (5 - i)) & 1;
        k.enc.put(bit, tree7[t]);
        t = 2 * t + bit;
    }
    for (unsigned i = 0, t = 1; i < 3; ++i) {  // 6 = 110
        const bool bit = (6 >> (2 - i)) & 1;
        k.enc.put(bit, row_edge[t]);
        t = 2 * t + bit;
    }
    for (unsigned i = 0, t = 1; i < 3; ++i) {  // 1 = 001
        const bool bit = (1 >> (2 - i)) & 1;
        k.enc.put(bit, col_edge[t]);
        t = 2 * t + bit;
    }
    k.exponent(expo, 4);  // -(8 + 0b101) = -13
    k.enc.put(false, sign);
    // The three residual bits of 0b101 go from position 2 down, each on its own counts.
    for (unsigned p = 3; p-- > 0;) k.enc.put((0b101 >> p) & 1, resid[p]);
    Source src(k.finish());
    VPXBoolReader r = reader_over(src);
    auto model = Model::create();
    ModelPerColor& pc = model->per_color[0];
    EXPECT_EQ(pc.read_non_zero_7x7_count(r, 8).value(), 45u);
    EXPECT_EQ(pc.read_non_zero_edge_count(r, EdgeKind::Row, 7, 2).value(), 6u);
    EXPECT_EQ(pc.read_non_zero_edge_count(r, EdgeKind::Column, 0, 7).value(), 1u);
    // The third argument, 11, selects the exponent set checked below as exponent[11].
    EXPECT_EQ(pc.read_coef(r, 48, 8, 11).value(), -13);
    expect_sentinel(r);
    EXPECT_NE(pc.nonzero_7x7_branches[8][1].counts, kFresh);
    // The row count read with 7, 2 used nonzero_row_edge_branches[7][2] and left [0][7] fresh. The
    // column count read with 0, 7 used the column array, so each kind indexes its own branches by
    // its two arguments.
    EXPECT_NE(pc.nonzero_row_edge_branches[7][2][1].counts, kFresh);
    EXPECT_EQ(pc.nonzero_row_edge_branches[0][7][1].counts, kFresh);
    EXPECT_NE(pc.nonzero_col_edge_branches[0][7][1].counts, kFresh);
    EXPECT_NE(pc.coef_7x7_branches[8][48].exponent[11][0].counts, kFresh);
    EXPECT_NE(pc.coef_7x7_branches[8][48].residual[2].counts, kFresh);
    // One false sign on sign set [0][0]: a 7x7 coefficient's sign uses the same sign_branches
    // table as the edge reads.
    EXPECT_EQ(pc.sign_branches[0][0].counts, 0x0201);
}

TEST(LegacyModel, DcContexts) {
    // In these cases x follows the bit length of |spread| capped at 11 (300 gives 9, 2047 and
    // -32768 give 11). y follows the bit length of |side| with -32768 giving 16. s is 1, 2 or 3
    // for a zero, positive or negative side.
    struct Case {
        int16_t spread, side;
        unsigned x, y, s;
        unsigned e;
        bool positive;
        uint32_t residual;
    } cases[] = {
        {0, 0, 0, 0, 1, 1, true, 0},
        {-32768, -32768, 11, 16, 3, 11, false, 1023},
        {300, 5, 9, 3, 2, 3, true, 2},
        {2047, -1, 11, 1, 3, 2, false, 1},
    };
    for (const auto& c : cases) {
        Coded k;
        Counts expo[11], sign, resid[10];
        k.exponent(expo, c.e);
        k.enc.put(c.positive, sign);
        // p starts at e - 2, so exactly e - 1 residual bits are coded. The e = 11 case codes 1023
        // in ten bits for a magnitude of 2047.
        for (unsigned p = c.e - 1; p-- > 0;) k.enc.put((c.residual >> p) & 1, resid[p]);
        Source src(k.finish());
        VPXBoolReader r = reader_over(src);
        auto model = Model::create();
        const int magnitude = (1 << (c.e - 1)) + static_cast<int>(c.residual);
        EXPECT_EQ(model->read_dc(r, 1, c.spread, c.side).value(), c.positive ? magnitude : -magnitude);
        expect_sentinel(r);
        EXPECT_NE(model->dc_branches[c.x].exponent[c.y][0].counts, kFresh) << c.spread;
        EXPECT_NE(model->per_color[1].sign_branches[0][c.s].counts, kFresh) << c.side;
        // read_dc was given colour 1, so colour 0's sign branch for the same context must stay
        // fresh.
        EXPECT_EQ(model->per_color[0].sign_branches[0][c.s].counts, kFresh);
    }
}

TEST(LegacyModel, StartsWithEveryBranchFresh) {
    auto model = Model::create();
    const auto* b = reinterpret_cast<const uint8_t*>(model.get());
    // Every byte of a new model is 1, which is what makes every counts field start at kFresh.
    EXPECT_EQ(std::count(b, b + sizeof(Model), uint8_t{1}), static_cast<std::ptrdiff_t>(sizeof(Model)));
    EXPECT_EQ(sizeof(Model) % sizeof(Branch), 0u);
    // The largest indices of the threshold branches, [255][5][127], are reachable and fresh. These
    // are the caps used by the edge test above.
    EXPECT_EQ(model->per_color[1].edge_threshold_branches[255][5][127].counts, kFresh);
}

TEST(LegacyModel, NonZeroContextAndBins) {
    NeighborSummary a, b;
    struct Case {
        ProbabilityTables flags;
        uint8_t left, above, context;
    } cases[] = {
        {ALL, 49, 49, 8},      {ALL, 0, 0, 0},        {ALL, 3, 2, 1},         {LEFT_ONLY, 5, 49, 3},
        {TOP_ONLY, 49, 10, 4}, {NO_NEIGHBORS, 49, 49, 0}, {LEFT_ONLY, 49, 0, 8}, {TOP_ONLY, 0, 17, 6},
    };
    for (const auto& c : cases) {
        // Only the 7x7 non-zero counts of the two neighbours are set. In these cases LEFT_ONLY
        // follows the left count whatever the above one is (49 with 0 gives 8), and TOP_ONLY
        // follows the above one (0 with 17 gives 6).
        a.num_non_zeros_7x7 = c.left;
        b.num_non_zeros_7x7 = c.above;
        EXPECT_EQ(c.flags.num_non_zeros_context(a, b), c.context) << int(c.left) << " " << int(c.above);
    }
    for (unsigned n = 0; n < 50; ++n) {
        // Counts 0 to 12 use the listed bins, 13 to 20 give 6, 21 to 31 give 7 and 32 to 49 give
        // 8.
        const unsigned bin = n < 13 ? std::array<unsigned, 13>{0, 0, 1, 2, 3, 3, 4, 4, 4, 5, 5, 5, 5}[n]
                             : n <= 20 ? 6 : n <= 31 ? 7 : 8;
        EXPECT_EQ(NON_ZERO_BIN[n], bin) << n;
    }
}

TEST(LegacyModel, BestPriors) {
    CoefBlock left{}, above{}, above_left{};
    left[9] = 100, above[9] = -200, above_left[9] = 50;  // (13 * 300 + 6 * 50) >> 5 = 131
    left[63] = -32768, above[63] = -32768, above_left[63] = 3;  // the sum wraps to 0: 18 >> 5 = 0
    left[20] = 1000, above[20] = 1000, above_left[20] = 10000;  // 26000 + 60000 wraps to 20464: 639
    left[3] = 50;  // u = 0 is never a 7x7 position
    const auto all = ALL.calc_coefficient_context_7x7_aavg_block(left, above, above_left);
    EXPECT_EQ(all[9], 131);
    EXPECT_EQ(all[63], 0);
    EXPECT_EQ(all[20], 639);
    EXPECT_EQ(all[3], 0);
    // With one neighbour the prior is that neighbour's magnitude as uint16: 100 from the left,
    // 32768 from -32768, and 200 from above's -200.
    const auto l = LEFT_ONLY.calc_coefficient_context_7x7_aavg_block(left, above, above_left);
    EXPECT_EQ(l[9], 100);
    EXPECT_EQ(l[63], 32768);
    const auto t = TOP_ONLY.calc_coefficient_context_7x7_aavg_block(left, above, above_left);
    EXPECT_EQ(t[9], 200);
    const auto none = NO_NEIGHBORS.calc_coefficient_context_7x7_aavg_block(left, above, above_left);
    for (uint16_t v : none) EXPECT_EQ(v, 0);
}

// Outputs of the transform worked out from its written formulas outside this
// code base (and within 1.5 of 8 x a floating-point inverse DCT + 4).
TEST(LegacyModel, InverseTransform) {
    const DequantBlock in = {0,   13,  11,   68,   -180, -84, -29,  -55,  48,  -58, -4,  -60, 50,  -1,  25,  135,
                             0,   -54, 155,  28,   27,   56,  42,   -27,  190, -11, -44, -60, 27,  -114, 18, 5,
                             30,  58,  39,   7,    -74,  50,  -265, -110, -96, -11, 7,   90,  205, 38,  -43, 43,
                             19,  -37, -36,  -22,  -42,  -108, 25,  38,   -34, 18,  -215, 0,  -72, 85,  6,   -9};
    const std::array<int32_t, 64> out = {
        91,   191,  -811, 268,  -1087, -244, 375,  -70,  542,  -16,  -822, 599,  1507, 854,  -701, 1105,
        -172, 708,  486,  -1157, 668,  640,  -592, -840, -27,  -778, -595, -228, 794,  -722, 23,   -448,
        426,  -458, 268,  -72,  13,    638,  -166, -1472, 8,   449,  327,  -677, 720,  872,  334,  461,
        614,  161,  -359, 253,  406,   -607, -462, 563,  510,  643,  -845, -414, -1220, 893, -534, -591};
    // The whole 64-pixel array must match, not just a sample of it.
    EXPECT_EQ(idct_pixels(in), out);
    DequantBlock zero{};
    // An all-zero input leaves only the + 4 term at every pixel. Later tests use this as the
    // block's own edge value.
    for (int32_t v : idct_pixels(zero)) EXPECT_EQ(v, 4);
    // -42 at u = 4 and -3000 at u = 5 of row 0: 181 (x4 + x5) leaves 32 bits and wraps
    DequantBlock big{};
    // Both inputs are in the first column of coefficients. Every output row must equal the same
    // eight values, so nothing varies from row to row.
    big[8 * 4] = -42;
    big[8 * 5] = -3000;
    const auto p = idct_pixels(big);
    const int32_t row[8] = {-2395, -3986, -782, -3566, 3489, 873, 4077, 2318};  // unwrapped: 4206 at 1, -4115 at 6
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(p[8 * y + x], row[x]) << y << "," << x;
}

TEST(LegacyModel, DcPrediction) {
    const DequantBlock zero{};  // every pixel of the transform is 4
    NeighborSummary left, above;
    {  // no neighbours: nothing predicted; the edges still come out
        const DcPrediction d = NO_NEIGHBORS.adv_predict_dc_pix(zero, 8, above, left, true, true);
        EXPECT_EQ(d.predicted_dc, 0);
        EXPECT_EQ(d.spread, 0);
        EXPECT_EQ(d.side_deviation, 0);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(d.right_edge_pixels[i], 4);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(d.bottom_edge_pixels[i], 4);
    }
    // The neighbours' edges are set to the block's own edge value of 4, so each differs from it at
    // one pixel only.
    left.right_edge_pixels.fill(4);
    above.bottom_edge_pixels.fill(4);
    left.right_edge_pixels[0] = 14;    // SL = 10
    above.bottom_edge_pixels[3] = -26;  // SA = -30
    {  // avg -10, a 20, b -20: the tie picks b, side deviation -20 >> 3 = -3
        const DcPrediction d = ALL.adv_predict_dc_pix(zero, 1, above, left, true, true);
        EXPECT_EQ(d.side_deviation, -3);
        EXPECT_EQ(d.predicted_dc, (-10 + 4) >> 3);
        EXPECT_EQ(d.spread, (10 - -30) >> 3);
    }
    {  // general variants: left first, then above
        const DcPrediction l = LEFT_ONLY.adv_predict_dc_pix(zero, 2, above, left, true, true);
        EXPECT_EQ(l.predicted_dc, (10 / 2 + 4) >> 3);
        EXPECT_EQ(l.spread, 10 >> 3);
        EXPECT_EQ(l.side_deviation, 0);
        const DcPrediction t = TOP_ONLY.adv_predict_dc_pix(zero, 3, above, left, true, true);
        EXPECT_EQ(t.predicted_dc, (-30 / 3 + 4) >> 3);  // trunc(-10) + 4 = -6, >> 3 = -1
        EXPECT_EQ(t.spread, 30 >> 3);
    }
}

// The two modes of the edge extrapolation part once the difference of two
// edge rows leaves 16 bits.
TEST(LegacyModel, EdgeExtrapolationModes) {
    DequantBlock big{};
    // Alternating ±30000 in coefficient 1 of every row u gives pixel rows whose step from row 6 to
    // row 7 leaves 16 bits.
    for (int u = 0; u < 8; ++u) big[8 * u + 1] = u % 2 ? 30000 : -30000;  // a strong vertical frequency
    NeighborSummary none;
    const auto p = idct_pixels(big);
    // The last two flags false select the exact mode and true selects the wrapping one. This test
    // sets both alike each time.
    const DcPrediction exact = NO_NEIGHBORS.adv_predict_dc_pix(big, 1, none, none, false, false);
    const DcPrediction wrapped = NO_NEIGHBORS.adv_predict_dc_pix(big, 1, none, none, true, true);
    EXPECT_NE(exact.bottom_edge_pixels, wrapped.bottom_edge_pixels);
    EXPECT_EQ(exact.right_edge_pixels, wrapped.right_edge_pixels);  // rows 6 and 7 of a column are close
    for (bool wrap : {false, true}) {
        const DcPrediction d = NO_NEIGHBORS.adv_predict_dc_pix(big, 1, none, none, wrap, wrap);
        for (int x = 0; x < 8; ++x) {
            // e is row 7 and n is row 6 of column x, each taken as int16. The bottom edge extends
            // row 7 by half their difference, and only the wrapping mode folds the difference back
            // into 16 bits before halving.
            const int32_t e = static_cast<int16_t>(p[56 + x]), n = static_cast<int16_t>(p[48 + x]);
            int32_t diff = e - n;
            if (wrap) diff = static_cast<int16_t>(static_cast<uint16_t>(diff));
            EXPECT_EQ(d.bottom_edge_pixels[x], static_cast<int16_t>(static_cast<uint16_t>(p[56 + x] + diff / 2)))
                << wrap << " " << x;
        }
    }
}

}  // namespace
}  // namespace ostvan
