// The rANS coder under every context model: round trips, the coded size
// against the ideal, damaged bodies, and frequency normalisation.
#include "weights/rans.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <random>

#include "support.h"

namespace zarn::weights::rans {
namespace {

using kinds::CtxCode;

// A skewed symbol stream: roughly geometric over the alphabet (a cheap
// generator, since the long cases run to a million symbols), shifted at
// every fifth position so that contexts carry information.
Bytes skewed(size_t n, uint32_t alphabet, uint64_t seed) {
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + 1;
    Bytes x(n);
    for (size_t i = 0; i < n; ++i) {
        z ^= z << 13, z ^= z >> 7, z ^= z << 17;
        const uint32_t g = static_cast<uint32_t>(std::countl_zero(z | 1) / 2);  // P(g) ~ 3/4 * 4^-g
        x[i] = static_cast<uint8_t>((g + (i % 5 == 0 ? 7 : 0) + (z & 1)) % alphabet);
    }
    return x;
}

struct ModelSetup {
    CtxCode code;
    uint32_t alphabet;
    uint32_t contexts;
};

// Everything a model reads besides the stream: the source stream, class
// bytes and buckets, kept alive for the model's pointers.
struct Inputs {
    Bytes source, classes, buckets;
};

// Runs `f` with the decoder-side model of `code` over `inputs`.
template <class F>
void with_model(CtxCode code, const Inputs& in, F&& f) {
    switch (code) {
        case CtxCode::No:
            return f(NoCtx{});
        case CtxCode::Other:
            return f(kinds::OtherCtx{in.source.data()});
        case CtxCode::Aux:
            return f(kinds::AuxCtx{in.classes.data(), 5});
        case CtxCode::Bf16:
            return f(kinds::Bf16Ctx{in.buckets.data(), 0x7E});
        case CtxCode::Q8:
            return f(kinds::Q8Ctx{});
        case CtxCode::Nibble:
            return f(kinds::NibbleCtx{31});
        case CtxCode::Extreme:
            return f(kinds::ExtremeCtx{15, 0, 63});
    }
}

// Tables from the stream's own counts: table 0 for the contexts without
// symbols, one table for each context with symbols.
Tables tables_for(const Bytes& x, const std::vector<uint16_t>& ctx, uint32_t contexts, uint32_t alphabet,
                  uint8_t precision) {
    std::vector<uint32_t> counts(size_t{contexts} * alphabet, 0);
    for (size_t i = 0; i < x.size(); ++i) ++counts[size_t{ctx.empty() ? 0u : ctx[i]} * alphabet + x[i]];
    Tables t;
    t.alphabet = alphabet;
    t.precision = precision;
    t.map.assign(contexts, 0);
    t.tables.push_back(normalize(&counts[0], alphabet, precision));
    for (uint32_t c = 1; c < contexts; ++c) {
        const uint32_t* h = &counts[size_t{c} * alphabet];
        if (std::all_of(h, h + alphabet, [](uint32_t v) { return v == 0; })) continue;
        t.map[c] = static_cast<uint16_t>(t.tables.size());
        t.tables.push_back(normalize(h, alphabet, precision));
    }
    return t;
}

// The encoder's contexts under a model, computed the way kinds::contexts
// computes them.
template <class Model>
std::vector<uint16_t> encoder_contexts(const Model& m, const Bytes& x) {
    std::vector<uint16_t> c(x.size());
    kinds::each_context(m, x.data(), x.size(), [&](size_t i, uint32_t v) { c[i] = static_cast<uint16_t>(v); });
    return c;
}

// Records the contexts the decoder forms.
template <class Model>
struct Recording {
    Model inner;
    std::vector<uint16_t>* log;
    uint32_t context(uint32_t s, size_t i) const {
        const uint32_t c = inner.context(s, i);
        (*log)[i] = static_cast<uint16_t>(c);
        return c;
    }
    uint32_t next(uint32_t s, size_t i, uint8_t x) const { return inner.next(s, i, x); }
};

// Sum of (precision - log2 f) over the coded symbols, one logarithm per
// distinct (table, symbol).
double ideal_bits(const Bytes& x, const std::vector<uint16_t>& ctx, const Tables& t) {
    std::vector<uint64_t> uses(t.tables.size() * 256, 0);
    for (size_t i = 0; i < x.size(); ++i) ++uses[size_t{t.map[ctx.empty() ? 0 : ctx[i]]} * 256 + x[i]];
    double bits = 0;
    for (size_t j = 0; j < uses.size(); ++j)
        if (uses[j]) bits += static_cast<double>(uses[j]) * (t.precision - std::log2(static_cast<double>(t.tables[j / 256][j % 256])));
    return bits;
}

TEST(WeightRans, RoundTripEveryModel) {
    const ModelSetup setups[] = {
        {CtxCode::No, 256, 1},      {CtxCode::Other, 256, 256}, {CtxCode::Aux, 256, 256},
        {CtxCode::Bf16, 128, 512},  {CtxCode::Q8, 256, 3},      {CtxCode::Nibble, 256, 64},
        {CtxCode::Extreme, 64, 12},
    };
    const size_t big = test::kSanitized ? 65536 : size_t{1} << 20;
    for (const auto& su : setups) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4095}, big}) {
            for (uint8_t p : {uint8_t{8}, uint8_t{10}, uint8_t{12}}) {
                SCOPED_TRACE(testing::Message() << "model " << int(su.code) << " n " << n << " precision " << int(p));
                const Bytes x = skewed(n, su.alphabet, n * 31 + p);
                Inputs in;
                in.source = skewed(n, 256, n + 1);
                in.classes = skewed((n + 31) / 32, 256, n + 2);
                in.buckets.resize(n);
                for (size_t i = 0; i < n; ++i) in.buckets[i] = static_cast<uint8_t>(i % 7);
                with_model(su.code, in, [&](const auto& model) {
                    const auto ctx = su.code == CtxCode::No ? std::vector<uint16_t>{} : encoder_contexts(model, x);
                    const Tables t = tables_for(x, ctx, su.contexts, su.alphabet, p);
                    Bytes body;
                    encode(x.data(), n, ctx.empty() ? nullptr : ctx.data(), t, body);
                    const DecTables d = DecTables::build(t);
                    Bytes out(n, 0xEE);
                    std::vector<uint16_t> seen(n, 0xFFFF);
                    auto r = decode(body.data(), body.size(), n, d, Recording<std::decay_t<decltype(model)>>{model, &seen},
                                    out.data());
                    ASSERT_TRUE(r.ok()) << r.error().message();
                    ASSERT_EQ(out, x);
                    if (!ctx.empty()) {
                        ASSERT_EQ(seen, ctx);
                    }
                    // The model itself, whose long streams take the tabulated
                    // path where the recording one cannot.
                    Bytes direct(n, 0xEE);
                    r = decode(body.data(), body.size(), n, d, model, direct.data());
                    ASSERT_TRUE(r.ok()) << r.error().message();
                    ASSERT_EQ(direct, x);
                    // The body costs the ideal plus 0.1 % and the states.
                    const double ideal = ideal_bits(x, ctx, t) / 8;
                    EXPECT_LE(static_cast<double>(body.size()), ideal * 1.001 + 32 + 16);
                    if (n == 0) {
                        EXPECT_EQ(body, Bytes({0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0,
                                               0, 0, 1, 0, 0, 0, 1, 0}));
                    }
                });
            }
        }
    }
}

// Lanes: fewer than 8 symbols all go to lane 7; the others stay at 2^16.
TEST(WeightRans, ShortStreamsUseLaneSeven) {
    for (size_t n : {1, 5, 7}) {
        Bytes x = skewed(n, 16, n);
        Tables t = tables_for(x, {}, 1, 16, 12);
        Bytes body;
        encode(x.data(), n, nullptr, t, body);
        for (size_t k = 0; k < 7; ++k) EXPECT_EQ(load_u32le(&body[4 * k]), kLow) << n;
    }
}

TEST(WeightRans, DamagedBodies) {
    const size_t n = 5000;
    Bytes x = skewed(n, 256, 9);
    Tables t = tables_for(x, {}, 1, 256, 12);
    DecTables d = DecTables::build(t);
    Bytes body;
    encode(x.data(), n, nullptr, t, body);
    ASSERT_GT(body.size(), 40u);
    auto run = [&](const Bytes& b, size_t count) -> std::string {
        Bytes out(count);
        auto r = decode(b.data(), b.size(), count, d, NoCtx{}, out.data());
        return r.ok() ? "ok" : r.error().text();
    };
    Bytes empty_body;
    encode(nullptr, 0, nullptr, t, empty_body);
    Bytes bad_state = body;
    store_u32le(&bad_state[12], 0xFFFF);
    Bytes extra_word = body;
    extra_word.insert(extra_word.end(), {0, 0});
    Bytes odd = body;
    odd.push_back(0);
    struct Case {
        const char* what;
        Bytes b;
        size_t n;
        std::string want;
    } cases[] = {
        {"intact", body, n, "ok"},
        {"31 bytes", Bytes(body.begin(), body.begin() + 31), n, kStreamLength},
        {"state below 2^16", bad_state, n, kStreamState},
        {"one word short", Bytes(body.begin(), body.end() - 2), n, kStreamNotClosed},
        {"one word extra", extra_word, n, kStreamNotClosed},
        {"odd byte extra", odd, n, kStreamNotClosed},
        {"empty stream", empty_body, 0, "ok"},
        {"empty stream with a byte", test::concat({empty_body, Bytes{0}}), 0, kStreamNotClosed},
        {"one symbol fewer", body, n - 1, kStreamNotClosed},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.b, c.n), c.want) << c.what;
    // Random damage never reads outside the body or the tables.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 2000; ++i) {
        Bytes b = body;
        b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        if (rng() % 2) b.resize(rng() % b.size());
        (void)run(b, n);
    }
}

// A model with only context and next, which the decoder cannot tabulate.
template <class Model>
struct Opaque {
    Model inner;
    uint32_t context(uint32_t s, size_t i) const { return inner.context(s, i); }
    uint32_t next(uint32_t s, size_t i, uint8_t x) const { return inner.next(s, i, x); }
};

// The periodic models' tabulated decoder gives the same symbols and the same
// verdict as the plain one, on intact and damaged bodies, with the lane
// segments starting anywhere in a period.
TEST(WeightRans, TabulatedModelsMatchPlainDecoding) {
    std::mt19937_64 rng(11);
    auto check = [&](const auto& model, uint32_t contexts, uint32_t alphabet, size_t n) {
        SCOPED_TRACE(testing::Message() << "n " << n << " contexts " << contexts);
        const Bytes x = skewed(n, alphabet, n);
        const auto ctx = encoder_contexts(model, x);
        const Tables t = tables_for(x, ctx, contexts, alphabet, 12);
        const DecTables d = DecTables::build(t);
        Bytes body;
        encode(x.data(), n, ctx.data(), t, body);
        for (int trial = 0; trial < 60; ++trial) {
            Bytes b = body;
            if (trial > 0) {
                b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                if (trial % 3 == 0) b.resize(rng() % b.size());
                if (trial % 5 == 0) b.insert(b.end(), {1, 2});
            }
            Bytes fast(n, 0xEE), plain(n, 0xEE);
            auto a = decode(b.data(), b.size(), n, d, model, fast.data());
            auto c = decode(b.data(), b.size(), n, d, Opaque<std::decay_t<decltype(model)>>{model}, plain.data());
            ASSERT_EQ(a.ok(), c.ok()) << trial;
            if (!a.ok()) {
                ASSERT_EQ(std::string(a.error().text()), std::string(c.error().text())) << trial;
            }
            ASSERT_EQ(fast, plain) << trial;
            if (trial == 0) {
                ASSERT_TRUE(a.ok());
                ASSERT_EQ(fast, x);
            }
        }
    };
    for (size_t n : {size_t{4096}, size_t{8 * 4099 + 5}, size_t{8 * 1000 + 7}, size_t{70001}}) {
        check(kinds::NibbleCtx{31}, 64, 256, n);
        check(kinds::NibbleCtx{15}, 64, 256, n);
        check(kinds::ExtremeCtx{31, 0, 31}, 12, 32, n);
        check(kinds::ExtremeCtx{15, 0, 63}, 12, 64, n);
        check(kinds::ExtremeCtx{15, 5, 5}, 12, 64, n);
        check(kinds::Q8Ctx{}, 3, 256, n);
    }
}

TEST(WeightRans, NormalizeCases) {
    auto norm = [](std::vector<uint32_t> c, uint8_t p) { return normalize(c.data(), c.size(), p); };
    using V = std::vector<uint16_t>;
    EXPECT_EQ(norm({0, 0, 0}, 12), (V{4095, 1, 0}));
    EXPECT_EQ(norm({0, 0, 9}, 12), (V{1, 0, 4095}));
    EXPECT_EQ(norm({0, 5, 0}, 8), (V{0, 255, 1}));
    EXPECT_EQ(norm({1, 1}, 8), (V{128, 128}));
    // Flooring leaves 1 unit: equal keys serve the lower symbol first.
    EXPECT_EQ(norm({1, 1, 1}, 8), (V{86, 85, 85}));
    // Lifting zeros to 1 overshoots: units come from the smallest losses.
    std::vector<uint32_t> c(256, 1);
    c[0] = 1000000;
    auto f = norm(c, 8);
    EXPECT_EQ(std::accumulate(f.begin(), f.end(), 0u), 256u);
    for (uint16_t v : f) EXPECT_GE(v, 1);
    std::vector<uint32_t> c2(255, 1);
    c2.push_back(10000);
    auto f2 = norm(c2, 8);
    EXPECT_EQ(f2[255], 1);  // 256 counted symbols at 2^8: every one gets 1
    // Invariants over random count vectors.
    std::mt19937_64 rng(11);
    for (int it = 0; it < 10000; ++it) {
        const size_t n = 2 + rng() % 255;
        const uint8_t p = static_cast<uint8_t>(8 + rng() % 5);
        std::vector<uint32_t> counts(n, 0);
        const int mode = it % 4;
        for (auto& v : counts) {
            const uint64_t r = rng();
            if (mode == 0) v = r % 3 == 0 ? static_cast<uint32_t>(r >> 40) : 0;
            else if (mode == 1) v = static_cast<uint32_t>(r % 5);
            else if (mode == 2) v = r % 17 == 0 ? UINT32_MAX - static_cast<uint32_t>(r % 7) : static_cast<uint32_t>(r % 2);
            else v = static_cast<uint32_t>(r);
        }
        size_t nonzero = 0;
        for (auto v : counts) nonzero += v != 0;
        if (nonzero > (size_t{1} << p)) continue;  // more symbols than slots: never asked
        auto fr = normalize(counts.data(), n, p);
        ASSERT_EQ(fr.size(), n);
        uint64_t sum = 0;
        for (size_t s = 0; s < n; ++s) {
            sum += fr[s];
            ASSERT_LT(fr[s], 1u << p);
            if (counts[s]) {
                ASSERT_GE(fr[s], 1);
            }
            if (nonzero >= 2 && !counts[s]) {
                ASSERT_EQ(fr[s], 0);
            }
        }
        ASSERT_EQ(sum, uint64_t{1} << p);
    }
}

TEST(WeightRans, DecTablesLayout) {
    Tables t;
    t.alphabet = 4;
    t.precision = 8;
    t.map = {1, 0, 1};
    t.tables = {{128, 0, 127, 1}, {1, 255, 0, 0}};
    DecTables d = DecTables::build(t);
    EXPECT_EQ(d.offsets, (std::vector<uint32_t>{256, 0, 256, 0}));
    EXPECT_EQ(d.mask, 3u);
    ASSERT_EQ(d.slots.size(), 512u);
    EXPECT_EQ(d.slots[0], 0u | 128u << 8);
    EXPECT_EQ(d.slots[127], 0u | 128u << 8 | 127u << 20);
    EXPECT_EQ(d.slots[128], 2u | 127u << 8);
    EXPECT_EQ(d.slots[255], 3u | 1u << 8);
    EXPECT_EQ(d.slots[256], 0u | 1u << 8);
    EXPECT_EQ(d.slots[257], 1u | 255u << 8);
    Tables one;
    one.precision = 12;
    one.map = {0};
    one.tables = {{4095, 1}};
    EXPECT_EQ(DecTables::build(one).offsets.size(), 1u);
}

}  // namespace
}  // namespace zarn::weights::rans
