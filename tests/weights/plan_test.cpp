// Region planning: Q8_0 scale classes, the variant chosen for float and
// quantised regions, the size test, and the pool run's independence of the
// number of workers.
#include "weights/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "lib/level.h"
#include "support.h"

namespace zarn::weights {
namespace {

// Q8_0 blocks whose scales follow `scales` (one pattern per block).
Bytes q8_blocks(const std::vector<uint16_t>& scales, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(34 * scales.size());
    for (size_t i = 0; i < scales.size(); ++i) {
        b[34 * i] = static_cast<uint8_t>(scales[i]);
        b[34 * i + 1] = static_cast<uint8_t>(scales[i] >> 8);
        for (size_t k = 2; k < 34; ++k) b[34 * i + k] = static_cast<uint8_t>(static_cast<int>(rng() % 21) - 10);
    }
    return b;
}

std::optional<Bytes> classes_of(const Bytes& b) { return q8_classes({{b.data(), b.size()}}); }

TEST(WeightPlan, Q8Classes) {
    // One shared scale.
    EXPECT_EQ(classes_of(q8_blocks(std::vector<uint16_t>(100, 0x2E66), 1)), (Bytes{0x66, 0x2E}));

    // Below 20480 blocks the threshold is 4: a pattern seen 3 times is out.
    std::vector<uint16_t> s(40, 0x1000);
    for (int i = 0; i < 3; ++i) s.push_back(0x0900);
    for (int i = 0; i < 4; ++i) s.push_back(0x0800);
    EXPECT_EQ(classes_of(q8_blocks(s, 2)), (Bytes{0x00, 0x10, 0x00, 0x08}));

    // Classes covering exactly 30 % qualify; below that they do not.
    std::vector<uint16_t> cover(30, 7);
    for (uint16_t i = 0; i < 70; ++i) cover.push_back(static_cast<uint16_t>(1000 + i));
    EXPECT_EQ(classes_of(q8_blocks(cover, 3)), (Bytes{7, 0}));
    cover.push_back(5000);
    EXPECT_FALSE(classes_of(q8_blocks(cover, 3)));

    // 300 qualifying patterns: the 255 most frequent, lower patterns first
    // among equal counts.
    std::vector<uint16_t> many;
    for (uint16_t p = 0; p < 300; ++p)
        for (int k = 0; k < (p >= 100 && p < 110 ? 6 : 4); ++k) many.push_back(static_cast<uint16_t>(300 - p));
    auto c = classes_of(q8_blocks(many, 4));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 510u);
    EXPECT_EQ(load_u16le(c->data()), 191);       // the six-count patterns 191 to 200 first
    EXPECT_EQ(load_u16le(c->data() + 18), 200);
    EXPECT_EQ(load_u16le(c->data() + 20), 1);    // then the four-count ones from the lowest
    EXPECT_EQ(load_u16le(c->data() + 398), 190);
    EXPECT_EQ(load_u16le(c->data() + 400), 201);
    EXPECT_EQ(load_u16le(c->data() + 508), 255);
}

// Bfloat16 values of trained-looking weights: a narrow band of exponents.
Bytes bf16_weights(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> g(0, 0.02f);
    Bytes b(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const float f = g(rng);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        const uint16_t h = static_cast<uint16_t>(bits >> 16);
        b[2 * i] = static_cast<uint8_t>(h);
        b[2 * i + 1] = static_cast<uint8_t>(h >> 8);
    }
    return b;
}

TEST(WeightPlan, ChoosesVariantsAndRefusesNoise) {
    // Three chunks and a bit: the context-modelled variant wins.
    const Bytes w = bf16_weights(3 * 524288 + 1000, 7);
    auto p = plan_region(w.data(), w.size(), kinds::Spec{{}, 3, 0});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->spec.variant, 1);
    ASSERT_EQ(p->spec.params.size(), 2u);
    EXPECT_EQ(p->streams, *kinds::layout(p->spec));
    EXPECT_EQ(p->modes.size(), p->streams.size());
    EXPECT_LT(p->estimate, w.size() * 8 / 10);
    EXPECT_FALSE(p->classes);

    // Q8_0 blocks with a few shared scales get a plan with class params
    // when they pay, and the class table goes with them.
    std::vector<uint16_t> sc;
    for (int i = 0; i < 3000; ++i) sc.push_back(static_cast<uint16_t>(0x2E00 + i % 3));
    const Bytes q = q8_blocks(sc, 8);
    auto pq = plan_region(q.data(), q.size(), kinds::Spec{{}, 5, 0});
    ASSERT_TRUE(pq);
    EXPECT_EQ(pq->classes.has_value(), pq->spec.variant == 1);

    // Noise does not shrink.
    const Bytes noise = test::random_bytes(100000, 9);
    EXPECT_FALSE(plan_region(noise.data(), noise.size(), kinds::Spec{{}, 1, 0}));
    EXPECT_FALSE(plan_region(noise.data(), noise.size(), kinds::Spec{{}, 3, 0}));
}

// PART read through a call of its own: GCC 12's UBSan build reports a null
// load when this test reads the thread-local directly after the pool has run.
[[gnu::noinline]] bool part_now() { return PART; }

TEST(WeightPlan, PoolRunIsIndependentOfWorkers) {
    Bytes input = bf16_weights(300000, 10);
    std::vector<uint16_t> sc(2000, 0x2E01);
    const Bytes q = q8_blocks(sc, 11);
    const Bytes noise = test::random_bytes(50000, 12);
    std::vector<parse::Cand> cands = {{kinds::Spec{{}, 3, 0}, 0, input.size()}};
    cands.push_back({kinds::Spec{{}, 5, 0}, input.size(), q.size()});
    input.insert(input.end(), q.begin(), q.end());
    cands.push_back({kinds::Spec{{}, 1, 0}, input.size(), noise.size()});
    input.insert(input.end(), noise.begin(), noise.end());

    ASSERT_FALSE(part_now());
    const auto one = plan_regions(input.data(), cands, 1);
    const auto eight = plan_regions(input.data(), cands, 8);
    EXPECT_FALSE(part_now());
    ASSERT_EQ(one.size(), 3u);
    ASSERT_EQ(eight.size(), 3u);
    EXPECT_TRUE(one[0] && one[1]);
    EXPECT_FALSE(one[2]);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(one[i].has_value(), eight[i].has_value());
        if (!one[i]) continue;
        EXPECT_EQ(one[i]->spec, eight[i]->spec);
        EXPECT_EQ(one[i]->modes, eight[i]->modes);
        EXPECT_EQ(one[i]->estimate, eight[i]->estimate);
    }
}

}  // namespace
}  // namespace zarn::weights
