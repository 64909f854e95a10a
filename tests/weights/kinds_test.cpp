// Region kinds: unit sizes, chunk sizes, scale classes, stream layouts and
// the split with its inverse.
#include "weights/kinds.h"

#include <gtest/gtest.h>

#include "support.h"

namespace zarn::weights::kinds {
namespace {

using test::Buf;

Spec spec(uint8_t kind, uint8_t variant = 0, Bytes params = {}) { return Spec{std::move(params), kind, variant}; }

std::vector<Bytes> split_all(const Spec& s, const Buf& chunk) {
    auto lay = layout(s);
    std::vector<Bytes> streams(lay->size());
    split(s, chunk.data(), chunk.size(), streams);
    return streams;
}

Buf rebuild_all(const Spec& s, const std::vector<Bytes>& streams, uint64_t units) {
    std::vector<const uint8_t*> p;
    for (const auto& st : streams) p.push_back(st.data());
    Buf out(s.unit_bytes() * units);
    rebuild(s, p.data(), units, out.data());
    return out;
}

TEST(WeightKinds, UnitsAndChunkUnits) {
    struct Case {
        Spec s;
        uint64_t unit;
        uint64_t chunk;
    } cases[] = {
        {spec(1), 1, 1048576},        {spec(2, 0, {2}), 2, 524288},  {spec(2, 0, {3}), 3, 349525},
        {spec(2, 0, {4}), 4, 262144}, {spec(2, 0, {5}), 5, 209715},  {spec(2, 0, {6}), 6, 174762},
        {spec(2, 0, {7}), 7, 149796}, {spec(2, 0, {8}), 8, 131072},  {spec(2, 0, {1}), 1, 1048576},
        {spec(2, 0, {0}), 0, 1048576}, {spec(2), 0, 1048576},        {spec(3), 2, 524288},
        {spec(4), 2, 524288},         {spec(5), 34, 30840},          {spec(6), 18, 58254},
        {spec(7), 20, 52428},         {spec(8), 22, 47662},          {spec(9), 24, 43690},
        {spec(10), 144, 7281},        {spec(11), 176, 5957},         {spec(12), 210, 4993},
        {spec(13), 18, 58254},        {spec(14), 136, 7710},         {spec(15), 17, 61680},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.s.unit_bytes(), c.unit) << int(c.s.kind);
        EXPECT_EQ(c.s.chunk_units(), c.chunk) << int(c.s.kind);
        if (c.unit) {
            EXPECT_LE(c.s.chunk_units() * c.unit, kChunkBytes);
        }
    }
}

TEST(WeightKinds, ScaleClasses) {
    EXPECT_EQ(*scale_classes({}), Bytes(65536, 0xFF));
    Bytes p510(510);
    for (size_t i = 0; i < 255; ++i) store_u16le(&p510[2 * i], static_cast<uint16_t>(0x3C00 + i));
    auto t = scale_classes(p510);
    ASSERT_TRUE(t);
    for (size_t i = 0; i < 255; ++i) EXPECT_EQ((*t)[0x3C00 + i], i);
    EXPECT_EQ((*t)[0x3C00 + 255], 0xFF);
    EXPECT_FALSE(scale_classes(Bytes(511)));
    EXPECT_FALSE(scale_classes(Bytes(512)));
    EXPECT_FALSE(scale_classes(Bytes(3)));
    // A pattern listed twice maps to its later index.
    auto twice = scale_classes({0x34, 0x12, 0x00, 0x3C, 0x34, 0x12});
    EXPECT_EQ((*twice)[0x1234], 2);
    EXPECT_EQ((*twice)[0x3C00], 1);
}

TEST(WeightKinds, Layouts) {
    struct Case {
        Spec s;
        int streams;  // -1: no layout
    } cases[] = {
        {spec(1), 1},         {spec(2, 0, {2}), 2},   {spec(2, 0, {8}), 8},     {spec(2, 0, {1}), -1},
        {spec(2, 0, {9}), -1}, {spec(2), -1},         {spec(3), 2},             {spec(3, 1, {3, 127}), 3},
        {spec(3, 1, {3}), -1}, {spec(3, 2, {3, 1}), -1}, {spec(4), 3},          {spec(4, 1), -1},
        {spec(5), 3},         {spec(5, 1), 3},        {spec(5, 2), 3},          {spec(5, 3), -1},
        {spec(6), 3},         {spec(7), 5},           {spec(8), 3},             {spec(9), 5},
        {spec(10), 7},        {spec(11), 7},          {spec(12), 4},            {spec(13), 3},
        {spec(14), 4},        {spec(15), 2},          {spec(15, 1), -1},        {spec(0), -1},
        {spec(16), -1},       {spec(1, 1), -1},
    };
    for (const auto& c : cases) {
        auto l = layout(c.s);
        EXPECT_EQ(l ? static_cast<int>(l->size()) : -1, c.streams) << int(c.s.kind) << "/" << int(c.s.variant);
        if (!l) continue;
        for (size_t k = 0; k < l->size(); ++k) {
            const auto& st = (*l)[k];
            EXPECT_LE(st.alphabet, 256u);
            if (st.ctx.code == CtxCode::Other) {
                EXPECT_LT(st.ctx.source, k);
            }
        }
    }
    // The Bf16 variant 1 mantissa context takes its parameters from params.
    auto bf = *layout(spec(3, 1, {2, 120}));
    EXPECT_TRUE(bf[1].bits);
    EXPECT_EQ(bf[2].ctx.code, CtxCode::Bf16);
    EXPECT_EQ(bf[2].ctx.center, 120);
    EXPECT_FALSE(bf[2].ctx.prev);
    EXPECT_TRUE(bf[2].ctx.buckets);
    EXPECT_EQ(bf[2].ctx.contexts(), 8u);
    // Q8_0 variants differ only in the quants' context.
    auto q0 = *layout(spec(5, 0)), q1 = *layout(spec(5, 1)), q2 = *layout(spec(5, 2));
    EXPECT_EQ(q0[2].ctx.code, CtxCode::No);
    EXPECT_EQ(q1[2].ctx.code, CtxCode::Aux);
    EXPECT_EQ(q1[2].ctx.shift, 5);
    EXPECT_EQ(q2[2].ctx.code, CtxCode::Q8);
    // The K-quant minimums are coded in the context of the scales.
    auto qk = *layout(spec(10));
    EXPECT_EQ(qk[5].ctx.code, CtxCode::Other);
    EXPECT_EQ(qk[5].ctx.source, 4);
    EXPECT_EQ(qk[6].ctx, (CtxKind{CtxCode::Nibble, 0, 0, 0, false, false, 32, 0, 0}));
    EXPECT_EQ((*layout(spec(12)))[0].ctx, (CtxKind{CtxCode::Extreme, 0, 0, 0, false, false, 16, 0, 63}));
}

// Every kind and variant: 10,000 random units split and rebuild exactly, at
// several chunk lengths, and every split symbol is inside its alphabet.
TEST(WeightKinds, SplitRebuildRoundTrip) {
    const Spec specs[] = {
        spec(1),  spec(2, 0, {2}), spec(2, 0, {3}), spec(2, 0, {4}), spec(2, 0, {5}), spec(2, 0, {6}),
        spec(2, 0, {7}), spec(2, 0, {8}), spec(3), spec(3, 1, {3, 127}), spec(4), spec(5, 0), spec(5, 1, {0, 0x3C}),
        spec(5, 2), spec(6), spec(7), spec(8), spec(9), spec(10), spec(11), spec(12), spec(13), spec(14), spec(15),
    };
    for (const auto& s : specs) {
        auto lay = *layout(s);
        const uint64_t u = s.unit_bytes();
        for (uint64_t units : {uint64_t{0}, uint64_t{1}, uint64_t{9}, uint64_t{10000}}) {
            Buf x = test::random_bytes(units * u, s.kind * 1000 + s.variant * 100 + units);
            auto streams = split_all(s, x);
            for (size_t k = 0; k < lay.size(); ++k) {
                ASSERT_EQ(streams[k].size(), stream_size(lay[k], units));
                const uint32_t limit = lay[k].bits ? 256 : lay[k].alphabet;
                for (uint8_t v : streams[k]) ASSERT_LT(v, limit) << int(s.kind) << " stream " << k;
            }
            EXPECT_EQ(rebuild_all(s, streams, units), x) << int(s.kind) << "/" << int(s.variant) << " " << units;
        }
    }
}

TEST(WeightKinds, SplitGoldenVectors) {
    // A chunk shorter than one unit leaves every stream empty.
    for (auto s : {spec(3, 1, {0, 0}), spec(12)}) {
        for (const auto& st : split_all(s, Buf(1, 7))) EXPECT_TRUE(st.empty());
    }
    // Bf16 variant 1: nine values give a two-byte sign stream.
    Buf bf(18);
    for (size_t i = 0; i < 9; ++i) store_u16le(&bf[2 * i], static_cast<uint16_t>(i == 8 ? 0xBF80 : 0x3F81 + i));
    auto bs = split_all(spec(3, 1, {0, 0}), bf);
    EXPECT_EQ(bs[1], (Bytes{0x00, 0x01}));
    EXPECT_EQ(bs[0][0], 0x7F);
    EXPECT_EQ(bs[2][0], 0x01);
    // Bf16 variant 0 keeps the sign as bit 7 of the mantissa byte.
    auto b0 = split_all(spec(3), bf);
    EXPECT_EQ(b0[1][8], 0x80);
    // F16: sign and exponent, upper and lower mantissa.
    auto f = split_all(spec(4), Buf{0x07, 0xBC});  // 0xBC07
    EXPECT_EQ(f[0][0], 0x2F);
    EXPECT_EQ(f[1][0], 0x00);
    EXPECT_EQ(f[2][0], 0x07);
    // Q5_0: qh all ones and quants 0xFF give 31 everywhere; qh 0 gives 15.
    for (uint32_t qh : {0xFFFFFFFFu, 0u}) {
        Buf u(22, 0xFF);
        store_u32le(&u[2], qh);
        auto q = split_all(spec(8), u);
        EXPECT_EQ(q[2], Bytes(32, qh ? 31 : 15));
    }
    // Q6_K: ql 0x0F, qh 0 give 15 at h*128 + 0..63 and 0 at h*128 + 64..127.
    Buf q6(210, 0);
    std::fill(q6.begin(), q6.begin() + 128, 0x0F);
    auto y = split_all(spec(12), q6)[0];
    for (size_t t = 0; t < 256; ++t) EXPECT_EQ(y[t], (t % 128) < 64 ? 15 : 0) << t;
    // Q4_K scales: the low six bits of the first eight bytes, the high two
    // bits carried into scales and minimums 4 to 7.
    Buf q4k(144, 0);
    const uint8_t c[12] = {0xC1, 0x02, 0x03, 0x04, 0x45, 0x06, 0x07, 0x08, 0x9A, 0xBC, 0xDE, 0xF0};
    std::copy(c, c + 12, q4k.begin() + 4);
    auto k = split_all(spec(10), q4k);
    EXPECT_EQ(k[4], (Bytes{1, 2, 3, 4, 0x3A, 0x0C, 0x0E, 0x00}));
    EXPECT_EQ(k[5], (Bytes{5, 6, 7, 8, 0x19, 0x0B, 0x0D, 0x0F}));
    // IQ4_XS: low nibbles from scales_l, two high bits each from scales_h.
    Buf iq(136, 0);
    store_u16le(&iq[2], 0xE4E4);  // 0,1,2,3,0,1,2,3
    iq[4] = 0x21, iq[5] = 0x43, iq[6] = 0x65, iq[7] = 0x87;
    EXPECT_EQ(split_all(spec(14), iq)[2], (Bytes{0x01, 0x12, 0x23, 0x34, 0x05, 0x16, 0x27, 0x38}));
    // Q4_0 and IQ4_NL split alike; Q8_0 variants give identical streams.
    Buf q40 = test::random_bytes(18 * 5, 3);
    EXPECT_EQ(split_all(spec(6), q40), split_all(spec(13), q40));
    Buf q80 = test::random_bytes(34 * 5, 4);
    EXPECT_EQ(split_all(spec(5, 0), q80), split_all(spec(5, 2), q80));
    EXPECT_EQ(split_all(spec(5, 0), q80), split_all(spec(5, 1), q80));
}

TEST(WeightKinds, RebuildGoldenVectors) {
    // F16: exponent field 0x0F alone is the half value 1.0.
    Bytes s0 = {0x0F}, z = {0}, z2 = {0};
    const uint8_t* f[] = {s0.data(), z.data(), z2.data()};
    uint8_t out[2];
    rebuild(spec(4), f, 1, out);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x3C);
    // Q6_K: all 63 gives 128 bytes 0xFF of low nibbles and 64 of high bits.
    Bytes y(256, 63), sc(16, 0), hi = {1}, lo = {2};
    const uint8_t* q[] = {y.data(), sc.data(), hi.data(), lo.data()};
    Buf b(210);
    rebuild(spec(12), q, 1, b.data());
    EXPECT_EQ(Buf(b.begin(), b.begin() + 192), Buf(192, 0xFF));
    EXPECT_EQ(b[208], 2);
    EXPECT_EQ(b[209], 1);
    // Bf16 variant 1 with 13 units: bits 5-7 of the second sign byte are
    // ignored.
    Bytes e(13, 0x7F), signs = {0x00, 0xE1}, m(13, 0);
    const uint8_t* bf[] = {e.data(), signs.data(), m.data()};
    Buf v(26);
    rebuild(spec(3, 1, {0, 0}), bf, 13, v.data());
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(load_u16le(&v[2 * i]), i == 8 ? 0xBF80 : 0x3F80) << i;
    // Symbols outside their alphabets still rebuild to defined bytes.
    Bytes big(32, 0xFF), d1 = {0}, d0 = {0};
    const uint8_t* q5[] = {d1.data(), d0.data(), big.data()};
    Buf u(22);
    rebuild(spec(8), q5, 1, u.data());
    EXPECT_EQ(load_u32le(&u[2]), 0xFFFFFFFFu);
    EXPECT_EQ(Buf(u.begin() + 6, u.end()), Buf(16, 0xFF));
}

TEST(WeightKinds, Aux) {
    Bytes table = *scale_classes({0x00, 0x3C, 0x00, 0x40});
    EXPECT_EQ(aux(table, {0x3C, 0x40, 0x41}, {0x00, 0x00}), (Bytes{0, 1, 0}));
    EXPECT_EQ(aux(table, {0x40, 0x3C}, {0x00, 0x00, 0x00}), (Bytes{1, 0}));
    EXPECT_EQ(aux(table, {0x41}, {0x00}), (Bytes{0xFF}));
}

}  // namespace
}  // namespace zarn::weights::kinds
