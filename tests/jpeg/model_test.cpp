// The coefficient model's contexts and block coding: the format's own
// vectors, the neighbour contexts against a plain scalar version, bands of
// random blocks and every plane of the producer corpus coded and decoded
// back, and damaged streams.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

#include "jpeg/corpus.h"
#include "jpeg/model.h"
#include "support.h"

namespace zarn::jpg::model {
namespace {

// A frame of components (h, v, tq) over an MCU grid, with zero planes and
// the given quantization slots.
Jpeg frame(const std::vector<std::array<uint8_t, 3>>& comps, uint64_t mcus_per_row, uint64_t mcu_rows,
           const std::vector<std::array<uint16_t, 64>>& quant) {
    Jpeg j;
    j.mcus_per_row = mcus_per_row;
    j.mcu_rows = mcu_rows;
    for (auto [h, v, tq] : comps) {
        Component c;
        c.h = h;
        c.v = v;
        c.tq = tq;
        c.blocks_per_row = h * mcus_per_row;
        c.block_rows = v * mcu_rows;
        j.components.push_back(c);
        j.planes.emplace_back(c.blocks_per_row * c.block_rows);
    }
    for (size_t s = 0; s < quant.size(); ++s) j.quant[s] = {1, quant[s]};
    return j;
}

std::array<uint16_t, 64> flat(uint16_t q) {
    std::array<uint16_t, 64> a;
    a.fill(q);
    return a;
}

// Codes all bands of `j` as the model bands do (band 0 trains, the others
// start from copies) and decodes them back into planes; none when encoding
// fails. `streams` receives the streams.
std::optional<std::vector<Plane>> round_trip(const Jpeg& j, uint64_t n, std::vector<Bytes>* streams = nullptr) {
    Pair trained;
    std::vector<Bytes> s;
    for (uint64_t k = 0; k <= n; ++k) {
        Pair copy = trained;
        auto st = encode_band(j, k, n, k == 0 ? trained : copy);
        if (!st) return std::nullopt;
        s.push_back(std::move(*st));
    }
    Pair back;
    std::vector<Plane> planes(j.components.size());
    for (uint64_t k = 0; k <= n; ++k) {
        Pair copy = back;
        auto blocks = decode_band(s[k], j.components, j.quant, k, n, k == 0 ? back : copy);
        EXPECT_TRUE(blocks) << "band " << k << " of " << n;
        if (!blocks) return std::vector<Plane>{};
        for (size_t c = 0; c < planes.size(); ++c) planes[c].insert(planes[c].end(), (*blocks)[c].begin(), (*blocks)[c].end());
    }
    if (streams) *streams = std::move(s);
    return planes;
}

std::vector<int64_t> bytes_of(const std::optional<Bytes>& b) {
    return b ? std::vector<int64_t>(b->begin(), b->end()) : std::vector<int64_t>{-1};
}

TEST(JpegModel, FormatVectors) {
    // One block of a one-block component, all quantizers 1, band 1 of 1.
    const auto single = [](std::initializer_list<std::pair<int, int16_t>> coefs) {
        Jpeg j = frame({{1, 1, 0}}, 1, 1, {flat(1)});
        for (auto [z, v] : coefs) j.planes[0][0][z] = v;
        Pair p;
        return bytes_of(encode_band(j, 1, 1, p));
    };
    // Block 3 of a 2 x 2 band has both neighbours, block 1 only the left.
    std::vector<jpg::Block> band(4);
    std::vector<Deq> recent(4);
    std::vector<Summary> sums(4);
    Block st;
    const auto contexts_at = [&](uint64_t b, uint64_t i) {
        st.start(band, recent, sums, b, i);
        return std::vector<int64_t>{st.sign_context(5), st.nonzero_context(5), st.exponent_context(5)};
    };
    const auto count_context = [&](bool left, bool above, uint8_t l, uint8_t a) {
        Block s;
        s.has_left = left;
        s.has_above = above;
        s.left_summary = {l, 0, 0};
        s.above_summary = {a, 0, 0};
        return std::vector<int64_t>{s.count_context()};
    };
    Deq left_dc{}, above_dc{}, left_dc_ac{}, zero{};
    left_dc[0] = 800;
    above_dc[0] = 400;
    left_dc_ac[0] = 800;
    left_dc_ac[1] = 80;
    const auto dc = [&](const Deq* left, const Deq* above) {
        Block s;
        s.has_left = left != nullptr;
        s.has_above = above != nullptr;
        if (left) s.left_deq = left;
        if (above) s.above_deq = above;
        const auto [p, c] = dc_prediction(zero, s, 8);
        return std::vector<int64_t>{p, c};
    };
    const auto side = [&](const Deq& nb, uint32_t s) {
        const auto [p, e] = dc_side(zero, nb, 8, s);
        return std::vector<int64_t>{p, e};
    };

    struct Row {
        const char* name;
        std::vector<int64_t> got, want;
    };
    std::vector<Row> rows;
    rows.push_back({"count context, no neighbours", count_context(false, false, 0, 0), {250}});
    rows.push_back({"count context, L = A = 0", count_context(true, true, 0, 0), {0}});
    rows.push_back({"count context, L = 49, A = 0", count_context(true, true, 49, 0), {103}});
    rows.push_back({"count context, left only", count_context(true, false, 17, 0), {217}});
    band[2][5] = 5, band[1][5] = -3;
    rows.push_back({"sign context, 5 and -3", {contexts_at(2, 3)[0]}, {0}});
    band[1][5] = 0;
    rows.push_back({"sign context, 5 and 0", {contexts_at(2, 3)[0]}, {1}});
    band[0][5] = -5;
    rows.push_back({"contexts, -5 alone", contexts_at(2, 1), {2, 13 * 3, 3}});
    band[0][5] = -32768;
    rows.push_back({"contexts, -32768 alone", contexts_at(2, 1), {2, 13 * 11, 11}});
    rows.push_back({"dc_side of a left DC of 800, q 8", side(left_dc, 1), {100, 0}});
    rows.push_back({"dc_prediction from the left alone", dc(&left_dc, nullptr), {100, 12}});
    rows.push_back({"dc_prediction from DC 100 left and 50 above", dc(&left_dc, &above_dc), {75, 6}});
    rows.push_back({"dc_prediction without neighbours", dc(nullptr, nullptr), {0, 24}});
    rows.push_back({"v_0 = 3979040 over 46344", {side(left_dc_ac, 1)[0]}, {85}});
    rows.push_back({"stream of an all-zero block", single({}), {0x00, 0xFF, 0xF7, 0xF7, 0x80, 0x00}});
    rows.push_back({"stream of DC 5 and 3 at zigzag 4", single({{0, 5}, {4, 3}}), {0x00, 0xF8, 0xBF, 0x0D, 0x00, 0x00, 0x00}});
    rows.push_back({"stream of DC -100", single({{0, -100}}), {0x00, 0xFF, 0xF0, 0x06, 0x56, 0xC0, 0x00, 0x00}});
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// The neighbour contexts as plainly as they can be written.
struct Scalar {
    std::array<uint16_t, 64> nonzero{};
    std::array<uint8_t, 64> exponent{}, sign{};
};

uint32_t plain_bitlen(uint32_t x) {
    uint32_t n = 0;
    for (; x; x >>= 1) ++n;
    return n;
}

Scalar scalar_contexts(const jpg::Block* l, const jpg::Block* a, const jpg::Block* al) {
    Scalar s;
    for (int z = 0; z < 64; ++z) {
        const int32_t lv = l ? (*l)[z] : 0, av = a ? (*a)[z] : 0, alv = l && a ? (*al)[z] : 0;
        const uint32_t ml = static_cast<uint32_t>(std::abs(lv)), ma = static_cast<uint32_t>(std::abs(av)),
                       mal = static_cast<uint32_t>(std::abs(alv));
        const uint32_t est = l && a ? ((ml + ma) * 13 + mal * 6 + 16) >> 5 : ml + ma;
        s.exponent[z] = static_cast<uint8_t>(std::min(plain_bitlen(est), 11u));
        const uint32_t diff = ml > ma ? ml - ma : ma - ml;
        s.nonzero[z] = static_cast<uint16_t>(12 * s.exponent[z] + std::min(plain_bitlen(diff), 11u));
        const int t = (lv > 0) - (lv < 0) + (av > 0) - (av < 0);
        s.sign[z] = t == 0 ? 0 : (t > 0 ? 1 : 2);
    }
    return s;
}

// The contexts a prepared block gives at every position.
Scalar contexts_of(const Block& st) {
    Scalar s;
    for (uint32_t z = 0; z < 64; ++z) {
        s.nonzero[z] = static_cast<uint16_t>(st.nonzero_context(z));
        s.exponent[z] = static_cast<uint8_t>(st.exponent_context(z));
        s.sign[z] = static_cast<uint8_t>(st.sign_context(z));
    }
    return s;
}

TEST(JpegModel, NeighbourContextsMatchScalarVersion) {
    std::mt19937_64 rng(7);
    const int16_t extremes[] = {-32768, -32767, -1024, -1, 0, 1, 2, 3, 1023, 1024, 2047, 32767};
    auto value = [&](int kind) -> int16_t {
        switch (kind) {
            case 0: return extremes[rng() % std::size(extremes)];
            case 1: return static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
            default: return static_cast<int16_t>(rng());
        }
    };
    // A 3 x 3 band: block 4 has all three neighbours, block 1 only the left,
    // block 3 only the one above, block 0 none.
    std::vector<jpg::Block> band(9);
    const std::vector<Deq> recent(6);
    const std::vector<Summary> sums(9);
    Block st;
    for (int round = 0; round < 300; ++round) {
        for (auto& b : band)
            for (auto& v : b) v = value(round % 3);
        for (uint64_t i : {0, 1, 3, 4}) {
            st.start(band, recent, sums, 3, i);
            const bool l = i % 3 != 0, a = i >= 3;
            const Scalar want = scalar_contexts(l ? &band[i - 1] : nullptr, a ? &band[i - 3] : nullptr,
                                                l && a ? &band[i - 4] : nullptr);
            const Scalar got = contexts_of(st);
            ASSERT_EQ(got.nonzero, want.nonzero) << round << " " << i;
            ASSERT_EQ(got.exponent, want.exponent) << round << " " << i;
            ASSERT_EQ(got.sign, want.sign) << round << " " << i;
            EXPECT_EQ(st.current, &band[i]);
            // All positions at once (the vector path where there is one).
            st.nonzero_contexts();
            for (uint32_t z = 0; z < 64; ++z) {
                ASSERT_EQ(st.exponent[z], want.exponent[z]) << round << " " << i << " " << z;
                ASSERT_EQ(st.flag_at[z], 64 * want.nonzero[z] + z) << round << " " << i << " " << z;
                ASSERT_EQ(st.exponent_at[z], 144 * (12 * z + want.exponent[z])) << round << " " << i << " " << z;
                ASSERT_EQ(st.sign_at[z], 3 * z + want.sign[z]) << round << " " << i << " " << z;
            }
        }
    }
}

// The vector path's estimate in 16-bit lanes caps l + a at 2520 and the
// magnitude above-left at 5459: magnitudes on either side of each cap, and
// of the bit-length steps near 1024, alone and together, at every position.
TEST(JpegModel, NeighbourContextsAtTheCaps) {
    const int16_t sums[] = {0, 1, 1259, 1260, 1261, 2519, 2520, 2521, 32767, -32768};
    const int16_t aboves_left[] = {0, 5458, 5459, 5460, -5459, 1023, 1024, 1025, 32767, -32768};
    std::vector<jpg::Block> band(4);
    const std::vector<Deq> recent(4);
    const std::vector<Summary> sums_of(4);
    Block st;
    for (const int16_t s : sums)
        for (const int16_t al : aboves_left) {
            // Position z splits s between left and above in a different way,
            // with the signs mixed.
            for (int z = 0; z < 64; ++z) {
                const int32_t part = z % 4 == 0 ? 0 : (z % 4 == 1 ? s / 2 : (z % 4 == 2 ? s / 3 : s));
                const int32_t rest = std::clamp<int32_t>(s - part, -32768, 32767);
                band[2][z] = static_cast<int16_t>(z % 8 < 4 ? part : -part);
                band[1][z] = static_cast<int16_t>(z % 16 < 8 ? rest : -rest);
                band[0][z] = static_cast<int16_t>(z % 2 ? al : -al);
            }
            for (uint64_t i : {1, 2, 3}) {
                st.start(band, recent, sums_of, 2, i);
                const bool l = i % 2 != 0, a = i >= 2;
                const Scalar want = scalar_contexts(l ? &band[i - 1] : nullptr, a ? &band[i - 2] : nullptr,
                                                    l && a ? &band[i - 3] : nullptr);
                st.nonzero_contexts();
                for (uint32_t z = 0; z < 64; ++z) {
                    ASSERT_EQ(st.exponent[z], want.exponent[z]) << s << " " << al << " " << i << " " << z;
                    ASSERT_EQ(st.flag_at[z], 64 * want.nonzero[z] + z) << s << " " << al << " " << i << " " << z;
                    ASSERT_EQ(st.exponent_at[z], 144 * (12 * z + want.exponent[z])) << s << " " << al << " " << z;
                    ASSERT_EQ(st.sign_at[z], 3 * z + want.sign[z]) << s << " " << al << " " << i << " " << z;
                }
            }
        }
}

// The edge contexts and the DC prediction made once per block from line
// sums against the ones made from the blocks directly, on random and extreme
// dequantised values (up to 32768 x 65535) and quantizers.
TEST(JpegModel, LineSumsGiveTheDirectContexts) {
    std::mt19937_64 rng(11);
    const int32_t extremes[] = {-2147450880, -32768 * 255, -8192, -1, 0, 1, 5793, 2147450880, 2147418112};
    auto value = [&](int kind) -> int32_t {
        switch (kind) {
            case 0: return extremes[rng() % std::size(extremes)];
            case 1: return static_cast<int32_t>(rng() % 2001) - 1000;
            default: return static_cast<int32_t>(static_cast<int16_t>(rng())) * static_cast<int32_t>(rng() % 65536);
        }
    };
    std::vector<jpg::Block> band(4);
    std::vector<Deq> recent(4);
    const std::vector<Summary> sums(4);
    const uint32_t quantizers[] = {1, 2, 8, 255, 65535};
    Block st;
    for (int round = 0; round < 600; ++round) {
        for (auto& d : recent)
            for (auto& v : d) v = value(round % 3);
        for (uint64_t i : {0, 1, 2, 3}) {
            st.start(band, recent, sums, 2, i);
            // A zero interior may be left out of the sums.
            st.lines(false);
            const auto neighbours_only = st.line;
            st.lines();
            ASSERT_EQ(st.line, neighbours_only) << round << " " << i;
            for (uint32_t p = 9; p < 64; ++p)
                if (p % 8 != 0) st.deq[p] = value((round + 1) % 3);
            const uint32_t q = quantizers[rng() % std::size(quantizers)];
            st.lines();
            for (uint32_t j = 0; j < 14; ++j)
                ASSERT_EQ(st.edge_context_from_lines(j, q), st.edge_context(j, q)) << round << " " << i << " " << j;
            // Without edge coefficients, then with both edges full.
            ASSERT_EQ(st.dc_from_lines(q), dc_prediction(st.deq, st, q)) << round << " " << i;
            for (uint32_t p = 1; p < 8; ++p) st.deq[p] = value(round % 3), st.deq[8 * p] = value((round + 2) % 3);
            st.edge_count = {7, 7};
            ASSERT_EQ(st.dc_from_lines(q), dc_prediction(st.deq, st, q)) << round << " " << i;
        }
    }
}

// The 32-bit line sums of a component whose quantizers are below 4096
// against the 64-bit ones, up to the largest dequantised values such
// quantizers give (32768 x 4095) laid out to make the sums largest: 16 of
// them come to just below 2^31.
TEST(JpegModel, NarrowLineSumsMatchTheWideOnes) {
    std::array<uint16_t, 64> q{};
    q.fill(4095);
    EXPECT_TRUE(Block::narrow_for(q));
    q[63] = 4096;
    EXPECT_FALSE(Block::narrow_for(q));
    q[63] = 1;
    q[0] = 65535;
    EXPECT_FALSE(Block::narrow_for(q));

    constexpr int32_t M = 32768 * 4095;
    std::mt19937_64 rng(12);
    // Value at natural position p by pattern: constants, signs alternating
    // by row, by column or both, and random values.
    const auto pattern = [&](int kind, uint32_t p) -> int32_t {
        const int32_t r = (p / 8) % 2 ? -1 : 1, c = (p % 8) % 2 ? -1 : 1;
        switch (kind) {
            case 0: return M;
            case 1: return -M;
            case 2: return M * r;
            case 3: return -M * c;
            case 4: return M * r * c;
            default: return static_cast<int32_t>(rng() % (2 * uint64_t{M} + 1)) - M;
        }
    };
    std::vector<jpg::Block> band(4);
    std::vector<Deq> recent(4);
    const std::vector<Summary> sums(4);
    Block st;
    for (int neighbours = 0; neighbours < 6; ++neighbours)
        for (int current = 0; current < 6; ++current)
            for (int round = 0; round < 4; ++round) {
                for (auto& d : recent)
                    for (uint32_t p = 0; p < 64; ++p) d[p] = pattern(neighbours, p);
                for (uint64_t i : {1, 2, 3}) {
                    st.start(band, recent, sums, 2, i);
                    // The interior alone, as the block loop has it, then all 64.
                    for (const bool all : {false, true}) {
                        for (uint32_t p = 0; p < 64; ++p)
                            if (all || (p >= 8 && p % 8 != 0)) st.deq[p] = pattern(current, p);
                        for (const bool interior : {false, true}) {
                            st.narrow = false;
                            st.lines(interior);
                            const auto wide = st.line;
                            st.narrow = true;
                            st.lines(interior);
                            ASSERT_EQ(st.line, wide) << neighbours << " " << current << " " << i << " " << all;
                        }
                    }
                }
            }
}

TEST(JpegModel, NeighboursStayInsideTheBand) {
    // No neighbours: every context is 0, whatever the other blocks hold.
    std::vector<jpg::Block> band(4);
    for (auto& b : band) b.fill(-700);
    std::vector<Deq> recent(4);
    for (auto& d : recent) d.fill(-700);
    std::vector<Summary> sums(4, Summary{40, 7, 7});
    Block st;
    st.start(band, recent, sums, 2, 0);
    const Scalar none = contexts_of(st);
    EXPECT_EQ(none.nonzero, (std::array<uint16_t, 64>{}));
    EXPECT_EQ(none.exponent, (std::array<uint8_t, 64>{}));
    EXPECT_EQ(none.sign, (std::array<uint8_t, 64>{}));
    EXPECT_EQ(st.count_context(), 250u);
    for (uint32_t j = 0; j < 14; ++j) EXPECT_EQ(st.edge_context(j, 1), 0u) << j;
    // The first row has only its left neighbour: the row edge has no
    // context, the column edge has; in the first column it is the reverse.
    st.start(band, recent, sums, 2, 1);
    for (uint32_t j = 0; j < 7; ++j) EXPECT_EQ(st.edge_context(j, 1), 0u) << j;
    EXPECT_NE(st.edge_context(7, 1), 0u);
    EXPECT_EQ(st.neighbour_edge_count(0), 0u);
    EXPECT_EQ(st.neighbour_edge_count(1), 7u);
    st.start(band, recent, sums, 2, 2);
    for (uint32_t j = 7; j < 14; ++j) EXPECT_EQ(st.edge_context(j, 1), 0u) << j;
    EXPECT_NE(st.edge_context(0, 1), 0u);

    // A band's first row has no block above even inside the image: band 2
    // codes exactly as the same rows would as an image of their own.
    Jpeg j = frame({{1, 1, 0}}, 3, 40, {flat(3)});
    std::mt19937_64 rng(3);
    for (auto& b : j.planes[0])
        for (int z = 0; z < 64; z += 1 + static_cast<int>(rng() % 5)) b[z] = static_cast<int16_t>(rng() % 41) - 20;
    const auto [first, last] = band_rows(40, 2, 3);
    Jpeg part = frame({{1, 1, 0}}, 3, last - first, {flat(3)});
    std::copy(j.planes[0].begin() + static_cast<ptrdiff_t>(first * 3),
              j.planes[0].begin() + static_cast<ptrdiff_t>(last * 3), part.planes[0].begin());
    Pair a, b;
    EXPECT_EQ(encode_band(j, 2, 3, a), encode_band(part, 1, 1, b));
}

TEST(JpegModel, BandRows) {
    struct Case {
        uint64_t rows, n;
        std::vector<std::pair<uint64_t, uint64_t>> bands;  // k = 0..n
    };
    const Case cases[] = {
        {100, 3, {{0, 6}, {6, 37}, {37, 68}, {68, 100}}},
        {640, 8, {{0, 40}, {40, 115}, {115, 190}, {190, 265}, {265, 340}, {340, 415}, {415, 490}, {490, 565}, {565, 640}}},
        {63, 1, {{0, 0}, {0, 63}}},
        {2, 4, {{0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 2}}},
        {0, 2, {{0, 0}, {0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (uint64_t k = 0; k <= c.n; ++k) got.push_back(band_rows(c.rows, k, c.n));
        EXPECT_EQ(got, c.bands) << c.rows << " rows, " << c.n << " bands";
    }
}

// Random planes of many shapes round-trip through the bands.
TEST(JpegModel, RandomBandsRoundTrip) {
    std::mt19937_64 rng(11);
    auto uni = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1)); };
    std::array<uint16_t, 64> mixed;
    for (auto& q : mixed) q = static_cast<uint16_t>(uni(1, 255));
    // The DC quantizer divides the predictions: a small one under large edge
    // quantizers puts the prediction out of reach of the DC.
    mixed[0] = 255;
    std::array<uint16_t, 64> wide;
    for (auto& q : wide) q = static_cast<uint16_t>(uni(256, 65535));
    wide[0] = 65535;

    enum Fill { Zero, Sparse, Dense, Ones, NearMaxAc, NearMaxDc, NearMinDc };
    struct Case {
        const char* name;
        std::vector<std::array<uint8_t, 3>> comps;  // h, v, tq
        uint64_t mcus_per_row, mcu_rows;
        std::vector<std::array<uint16_t, 64>> quant;
        Fill fill;
    };
    const Case cases[] = {
        {"all zero", {{2, 2, 0}, {1, 1, 1}, {1, 1, 1}}, 4, 3, {flat(1), flat(1)}, Zero},
        {"sparse 4:2:0, quantizers 1", {{2, 2, 0}, {1, 1, 1}, {1, 1, 1}}, 5, 4, {flat(1), flat(1)}, Sparse},
        {"dense, quantizers 1-255", {{1, 1, 0}}, 7, 6, {mixed}, Dense},
        {"ones everywhere, 4:2:2, 16-bit quantizers", {{2, 1, 0}, {1, 1, 1}, {1, 1, 1}}, 4, 5, {wide, mixed}, Ones},
        {"AC near 1023, 4 components", {{1, 2, 0}, {1, 1, 1}, {2, 1, 2}, {1, 1, 3}}, 4, 4,
         {flat(1), flat(2), mixed, flat(16)}, NearMaxAc},
        {"DC near 32767, 16-bit quantizers", {{1, 1, 0}, {2, 2, 1}}, 14, 5, {wide, flat(65535)}, NearMaxDc},
        {"DC near -32768, quantizers 1", {{1, 1, 0}, {1, 1, 0}}, 14, 5, {flat(1)}, NearMinDc},
        {"one block column", {{1, 1, 0}, {1, 1, 1}}, 1, 20, {mixed, flat(4)}, Sparse},
        {"one block row", {{1, 1, 0}}, 20, 1, {mixed}, Dense},
        {"one block", {{1, 1, 0}}, 1, 1, {flat(2)}, Dense},
    };
    for (const Case& c : cases) {
        Jpeg j = frame(c.comps, c.mcus_per_row, c.mcu_rows, c.quant);
        for (size_t ci = 0; ci < j.planes.size(); ++ci) {
            const uint64_t bpr = j.components[ci].blocks_per_row;
            int dc = 0;
            for (size_t i = 0; i < j.planes[ci].size(); ++i) {
                jpg::Block& b = j.planes[ci][i];
                // The first block of a band is predicted as 0: the limits
                // are reached in steps along the row.
                const int toward = std::min<int>(static_cast<int>(i % bpr) * 3000, 32767);
                if (c.fill == NearMaxDc || c.fill == NearMinDc) {
                    dc = std::min(toward + uni(-60, 60), 32767);
                    if (toward == 32767 && rng() % 4 == 0) dc = 32767;
                    if (c.fill == NearMinDc) dc = std::max(-dc - 1, -32768);
                } else {
                    dc = std::clamp(dc + uni(-60, 60), -32768, 32767);
                }
                b[0] = static_cast<int16_t>(dc);
                for (int z = 1; z < 64; ++z) {
                    switch (c.fill) {
                        case Zero: b[z] = 0, b[0] = 0; break;
                        case Sparse:
                        case NearMaxDc:
                        case NearMinDc: b[z] = rng() % 10 == 0 ? static_cast<int16_t>(uni(-3, 3)) : 0; break;
                        case Dense: b[z] = static_cast<int16_t>(uni(-50, 50)); break;
                        case Ones: b[z] = rng() % 2 ? 1 : -1; break;
                        case NearMaxAc: b[z] = 0; break;
                    }
                }
                if (c.fill == NearMaxAc) {
                    // Large values anywhere inside; on the edges one a block,
                    // so the DC stays within reach of its prediction.
                    for (int k = 0; k < 3; ++k) {
                        const uint8_t z = INTERIOR[rng() % 49];
                        b[z] = static_cast<int16_t>(uni(1000, 1023) * (rng() % 2 ? 1 : -1));
                    }
                    b[ZIGZAG[EDGE[rng() % 14]]] = static_cast<int16_t>(uni(1000, 1023) * (rng() % 2 ? 1 : -1));
                }
            }
        }
        for (uint64_t n : {1, 3}) {
            std::vector<Bytes> streams;
            const auto planes = round_trip(j, n, &streams);
            ASSERT_TRUE(planes) << c.name << ": not coded";
            ASSERT_EQ(planes->size(), j.components.size());
            for (size_t p = 0; p < planes->size(); ++p)
                EXPECT_TRUE((*planes)[p] == j.planes[p]) << c.name << ", " << n << " bands: component " << p;
            EXPECT_EQ(streams[0].size() == 5, n == 1 || j.components[0].block_rows < 16) << c.name;
        }
    }
}

TEST(JpegModel, WhatCannotBeCoded) {
    // The DC of a lone block is predicted as 0: a difference of 4095 codes,
    // 4096 cannot (the decoder could only rebuild another value).
    struct Case {
        const char* name;
        int z;
        int16_t value;
        bool coded;
    };
    const Case cases[] = {
        {"DC 2048", 0, 2048, true},       {"DC 4095", 0, 4095, true},   {"DC -4095", 0, -4095, true},
        {"DC 4096", 0, 4096, false},      {"DC -4096", 0, -4096, false}, {"DC -32768", 0, -32768, false},
        {"AC 4095", 9, 4095, true},       {"AC -4096", 9, -4096, false}, {"edge AC 4096", 1, 4096, false},
        {"AC -32768", 40, -32768, false},
    };
    for (const Case& c : cases) {
        Jpeg j = frame({{1, 1, 0}}, 1, 1, {flat(1)});
        j.planes[0][0][c.z] = c.value;
        const auto planes = round_trip(j, 1);
        EXPECT_EQ(planes.has_value(), c.coded) << c.name;
        if (planes && c.coded) {
            EXPECT_TRUE((*planes)[0] == j.planes[0]) << c.name;
        }
    }
    // A plane short of its rows, and a quantization slot nobody defined.
    Jpeg j = frame({{1, 1, 0}, {1, 1, 1}}, 2, 2, {flat(1), flat(1)});
    Pair p;
    j.planes[1].pop_back();
    EXPECT_FALSE(encode_band(j, 1, 1, p));
    j.planes[1].emplace_back();
    j.quant[1].defined = 0;
    EXPECT_FALSE(encode_band(j, 1, 1, p));
    EXPECT_FALSE(decode_band(Bytes(5, 0), j.components, j.quant, 1, 1, p));
    j.components[1].tq = 7;
    EXPECT_FALSE(decode_band(Bytes(5, 0), j.components, j.quant, 1, 1, p));
}

TEST(JpegModel, DamagedStreams) {
    Jpeg j = frame({{2, 2, 0}, {1, 1, 1}, {1, 1, 1}}, 6, 5, {flat(2), flat(3)});
    std::mt19937_64 rng(5);
    for (auto& plane : j.planes)
        for (auto& b : plane)
            for (int z = 0; z < 64; ++z) b[z] = rng() % 4 == 0 ? static_cast<int16_t>(rng() % 21) - 10 : 0;
    Pair p;
    const Bytes stream = *encode_band(j, 1, 1, p);
    const auto decode = [&](std::span<const uint8_t> s) {
        Pair fresh;
        return decode_band(s, j.components, j.quant, 1, 1, fresh);
    };
    const auto original = decode(stream);
    ASSERT_TRUE(original);
    for (size_t c = 0; c < 3; ++c) ASSERT_TRUE(std::ranges::equal((*original)[c], j.planes[c]));

    // Truncated: decoded as if zero bytes followed, so the same as the
    // stream with its tail zeroed.
    for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, stream.size() / 2, stream.size() - 1}) {
        Bytes zeroed = stream;
        std::fill(zeroed.begin() + static_cast<ptrdiff_t>(len), zeroed.end(), 0);
        const auto cut = decode(std::span(stream).first(len));
        EXPECT_EQ(cut, decode(zeroed)) << len;
        if (len > 0 && len <= stream.size() / 2) {
            EXPECT_NE(cut, original) << len;
        }
    }
    // One flipped byte: byte 0 is never read; any other gives no result or
    // other blocks.
    for (size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{4}, size_t{9}, stream.size() / 3, stream.size() / 2}) {
        Bytes bad = stream;
        bad[at] ^= 0x24;
        const auto got = decode(bad);
        if (at == 0) {
            EXPECT_EQ(got, original);
        } else {
            EXPECT_NE(got, original) << at;
        }
    }

    // An interior count of 63 followed by 49 nonzero flags (each a 1, then
    // magnitude 1 and a plus sign) leaves 14 unused: no result.
    Pair ctx;
    Contexts& c0 = ctx[0];
    coder::Encoder enc;
    uint32_t node = 1;
    for (int i = 5; i >= 0; --i) {
        enc.encode_bit(c0[Contexts::nonzero_count][250 * 64 + node], 1);
        node = 2 * node + 1;
    }
    for (uint32_t r = 63, k = 0; k < 49; ++k, --r) {
        const uint32_t z = INTERIOR[k];
        enc.encode_bit(c0[Contexts::interior_nonzero][144 * BUCKET[r] * 64 + z], 1);
        enc.encode_bit(c0[Contexts::interior_exponent][(z * 12 * 12 + BUCKET[r - 1]) * 12 + 1], 0);
        enc.encode_bit(c0[Contexts::interior_sign][z * 3], 0);
    }
    const Bytes counted = enc.finish();
    Jpeg one = frame({{1, 1, 0}}, 1, 1, {flat(1)});
    Pair fresh;
    EXPECT_FALSE(decode_band(counted, one.components, one.quant, 1, 1, fresh));
}

// Context sets live in storage kept from image to image and cleared only
// where an image wrote (or whole): after every kind of use, the sets that
// come next are wholly fresh.
TEST(JpegModel, ReusedSetsComeBackFresh) {
    std::mt19937_64 rng(9);
    const auto noisy = [&](Jpeg j) {
        for (auto& plane : j.planes)
            for (auto& b : plane)
                for (int z = 0; z < 64; ++z) b[z] = rng() % 3 == 0 ? static_cast<int16_t>(rng() % 41) - 20 : 0;
        return j;
    };
    // A few blocks a component, whose writes the coder marks, and one
    // component of more blocks than it marks (8192), which it writes
    // unmarked.
    const Jpeg small = noisy(frame({{2, 2, 0}, {1, 1, 1}, {1, 1, 1}}, 3, 2, {flat(2), flat(3)}));
    const Jpeg large = noisy(frame({{1, 1, 0}}, 100, 90, {flat(2)}));
    const auto encoded = [](const Jpeg& j) {
        Pair p;
        return *encode_band(j, 1, 1, p);
    };
    const Bytes small_stream = encoded(small), large_stream = encoded(large);
    const auto decodes = [](const Bytes& s, const Jpeg& j, Pair& p) { return decode_band(s, j.components, j.quant, 1, 1, p).has_value(); };
    const std::vector<std::pair<const char*, std::function<void()>>> uses = {
        {"small image", [&] { EXPECT_EQ(encoded(small), small_stream); }},
        {"small image decoded", [&] {
             Pair p;
             EXPECT_TRUE(decodes(small_stream, small, p));
             EXPECT_NE(p[0].marked().marks, nullptr);
         }},
        {"large image", [&] {
             Pair p;
             EXPECT_TRUE(decodes(large_stream, large, p));
             EXPECT_EQ(p[0].marked().marks, nullptr);
         }},
        {"small then large on one pair", [&] {
             Pair p;
             EXPECT_TRUE(decodes(small_stream, small, p));
             EXPECT_TRUE(encode_band(large, 1, 1, p));
         }},
        {"copy of a trained pair", [&] {
             Pair trained;
             EXPECT_TRUE(decodes(small_stream, small, trained));
             Pair copy = trained;
             EXPECT_TRUE(encode_band(small, 1, 1, copy));
         }},
        {"written directly", [&] {
             Pair p;
             update(p[1][Contexts::dc_sign][3], 1);
         }},
        {"damaged stream", [&] {
             Bytes bad = small_stream;
             bad.resize(bad.size() / 2);
             Pair p;
             (void)decodes(bad, small, p);
         }},
    };
    for (const auto& [name, use] : uses) {
        use();
        // As many sets as are kept, and more.
        const std::vector<Pair> next(8);
        for (const Pair& p : next)
            for (const Contexts& set : p)
                ASSERT_TRUE(std::ranges::all_of(set.all(), [](const BitModel& m) { return m.p == 32768 && m.count == 0; }))
                    << "after " << name;
        EXPECT_EQ(encoded(small), small_stream) << "after " << name;
    }
}

// The planes of every file of the producer corpus come back through one band.
TEST(JpegModel, CorpusPlanesRoundTrip) {
    const auto files = test::files_in(test::fixtures_dir() + "/accept");
    ASSERT_GE(files.size(), 150u) << "no JPEG corpus in " << test::fixtures_dir() << ": run tests/jpeg/fixtures.sh";
    size_t n = 0, coded = 0;
    uint64_t jpeg_bytes = 0, stream_bytes = 0;
    for (const auto& path : files) {
        const auto bytes = zarn::test::read_file(path.string());
        if (zarn::test::kSanitized && n++ % 4 != 0) continue;
        const auto jpeg = parse_with(bytes);
        ASSERT_TRUE(jpeg) << path.filename();
        Pair p;
        const auto stream = encode_band(*jpeg, 1, 1, p);
        ASSERT_TRUE(stream) << path.filename() << ": not coded";
        Pair back;
        const auto blocks = decode_band(*stream, jpeg->components, jpeg->quant, 1, 1, back);
        ASSERT_TRUE(blocks) << path.filename();
        for (size_t c = 0; c < jpeg->components.size(); ++c)
            EXPECT_TRUE(std::ranges::equal((*blocks)[c], jpeg->planes[c])) << path.filename() << ": component " << c;
        ++coded;
        jpeg_bytes += bytes.size();
        stream_bytes += stream->size();
    }
    std::printf("  %zu files, %llu bytes of JPEG, %llu bytes of model stream (one band)\n", coded,
                static_cast<unsigned long long>(jpeg_bytes), static_cast<unsigned long long>(stream_bytes));
}

// The block loop divides line sums by multiplication; every quotient must be
// the truncating division's, at the divisors quantizers make, the extremes
// of the range, exact multiples and their neighbours, and past 2^50 where it
// falls back to dividing.
TEST(JpegModel, DivisorMatchesDivision) {
    std::mt19937_64 rng(5);
    std::vector<uint64_t> divisors = {1, 2, 3, 7, 5793, 2 * 5793, 255 * 5793, 65535ull * 5793, (1ull << 29) - 1,
                                      1ull << 29, (1ull << 31) + 1, (1ull << 32) - 1};
    for (int i = 0; i < (zarn::test::kSanitized ? 50 : 500); ++i) divisors.push_back(1 + rng() % (65535ull * 5793));
    for (const uint64_t d : divisors) {
        const Divisor div(d);
        const auto check = [&](int64_t n) { ASSERT_EQ(div.divide(n), n / static_cast<int64_t>(d)) << n << " / " << d; };
        constexpr int64_t kTop = int64_t{1} << 50;
        for (const int64_t n : {int64_t{0}, int64_t{1}, kTop - 1, kTop, kTop + 1, INT64_MAX, INT64_MIN + 1, INT64_MIN}) {
            check(n);
            check(n == INT64_MIN ? n : -n);
        }
        for (int64_t m : {int64_t{1}, int64_t{2}, int64_t{1000}, (kTop - 1) / static_cast<int64_t>(d)})
            for (int64_t o = -1; o <= 1; ++o) check(m * static_cast<int64_t>(d) + o), check(-(m * static_cast<int64_t>(d) + o));
        for (int i = 0; i < 200; ++i) {
            const int64_t n = static_cast<int64_t>(rng() >> (rng() % 64));
            check(n), check(-n);
        }
    }
}

}  // namespace
}  // namespace zarn::jpg::model
