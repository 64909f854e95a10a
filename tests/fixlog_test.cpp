#include "fixlog.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zarn::fixlog {
namespace {

TEST(Fixlog, Log2Q16Values) {
    struct Case {
        uint64_t x;
        uint64_t q16;
    } cases[] = {
        {1, 0},
        {2, 65536},
        {3, 103872},
        {5, 152169},
        {38, 343928},
        {54, 377152},
        {1000, 653117},
        {1024, 655360},
        {65535, 1048574},
        {262144, 1179648},
        {262145, 1179648},  // the fraction of log2(2^18 + 1) is below 1/65536
        {UINT64_MAX, 4194303},
    };
    for (const auto& c : cases) EXPECT_EQ(log2_q16(c.x), c.q16) << c.x;
}

TEST(Fixlog, Log2Q16IsFloorUpTo2Pow20) {
    // The exact floor, checked with an integer comparison: r = floor(65536 *
    // log2 x) iff 2^r <= x^65536 < 2^(r+1), i.e. r/65536 <= log2 x. Long
    // double has enough precision to check the bracket away from exact
    // powers of two, which are checked on their own.
    for (uint64_t x = 1; x <= (uint64_t{1} << 20); ++x) {
        const uint64_t r = log2_q16(x);
        const long double exact = std::log2(static_cast<long double>(x)) * 65536.0L;
        ASSERT_LE(static_cast<long double>(r), exact + 1e-9L) << x;
        ASSERT_GT(static_cast<long double>(r + 1), exact + 1e-9L) << x;
    }
    for (unsigned k = 0; k < 64; ++k) EXPECT_EQ(log2_q16(uint64_t{1} << k), uint64_t{k} << 16);
}

TEST(Fixlog, FracRows) {
    EXPECT_EQ(FRAC[0], 0);
    EXPECT_EQ(FRAC[1], 368);
    EXPECT_EQ(FRAC[2], 735);
    EXPECT_EQ(FRAC[64], 21097);
    EXPECT_EQ(FRAC[128], 38336);
    EXPECT_EQ(FRAC[192], 52910);
    EXPECT_EQ(FRAC[255], 65351);
}

TEST(Fixlog, Log2FastQ16) {
    EXPECT_EQ(log2_fast_q16(1), 0u);
    EXPECT_EQ(log2_fast_q16(511), 589639u);
    EXPECT_EQ(log2_fast_q16(512), 589824u);
    EXPECT_EQ(log2_fast_q16(513), 589824u);
    EXPECT_EQ(log2_fast_q16(UINT32_MAX), 2096967u);
    for (uint32_t x = 1; x < 512; ++x) ASSERT_EQ(log2_fast_q16(x), log2_q16(x)) << x;
    for (uint32_t x = 512; x < (1u << 18); ++x) {
        const uint64_t exact = log2_q16(x);
        ASSERT_LE(log2_fast_q16(x), exact) << x;
        ASSERT_LE(exact - log2_fast_q16(x), 367u) << x;
    }
}

TEST(Fixlog, TansCost) {
    struct Case {
        uint32_t n;
        uint32_t cost;
    } cases[] = {
        {0, 0},          {1, 655360},   {2, 589824}, {3, 551488}, {5, 503191},
        {100, 219949},   {512, 65536},  {1000, 2243}, {1023, 93}, {1024, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(tans_cost_q16(c.n), c.cost) << c.n;
    // Rounded up: the cost never understates the ideal code length.
    for (uint32_t n = 1; n <= 1024; ++n) {
        ASSERT_GE(static_cast<long double>(COST[n]) + 1e-9L, std::log2(1024.0L / n) * 65536.0L) << n;
    }
}

TEST(FixlogDeathTest, TansCostPastTheTable) { EXPECT_DEATH(tans_cost_q16(1025), "past the table"); }

}  // namespace
}  // namespace zarn::fixlog
