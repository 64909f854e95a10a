#include "lib/max_dense.h"

#include <gtest/gtest.h>

#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "lib/max.h"
#include "lib/parallel.h"
#include "lib/pool.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;

// Text-like input that codes quickly: lines from a small vocabulary.
Buf lines(size_t n, uint64_t seed) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon\n", "zeta ", "eta, ", "theta;\n"};
    Buf v;
    v.reserve(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    while (v.size() < n) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (const char* s = words[x & 7]; *s && v.size() < n; ++s) v.push_back(static_cast<uint8_t>(*s));
    }
    return v;
}

Bytes max_long_of(const Buf& in) {
    Bytes out;
    PartScope part;
    compress_into_max_long(in.data(), in.size(), out);
    return out;
}

TEST(MaxDense, SmallInputsAreMaxLong) {
    Buf in = lines(DENSE_MIN_STREAMED, 1);
    Bytes out;
    compress_into_max_dense(in.data(), in.size(), out);
    EXPECT_EQ(out, max_long_of(in));
}

TEST(MaxDense, OneTaskMatchesMaxLong) {
    // Just over the streaming threshold: one part of one task, coded with
    // the same tables, history and long matches as max_long.
    Buf in = lines(DENSE_MIN_STREAMED + 1, 2);
    Bytes out;
    compress_max_stream(in.data(), in.size(), out, 2);
    EXPECT_EQ(out, max_long_of(in));
}

TEST(MaxDense, TasksJoinInOrderWhateverTheWorkers) {
    Buf in = test::concat({lines(20 << 20, 3), test::corpus("/usr/include", 4 << 20), lines(9 << 20, 4)});
    Bytes two, many;
    compress_max_stream(in.data(), in.size(), two, 2);
    compress_max_stream(in.data(), in.size(), many, 8);
    EXPECT_EQ(two, many);
    // One part: one unit, its first block the only stream start, even at
    // the 16 MiB task boundaries.
    auto scan = scan_units(two.data(), two.size());
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan->units.size(), 1u);
    auto back = decompress(two.data(), two.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, in);
}

TEST(MaxDense, PartsAreUnits) {
    // 128 MiB + 1: the second part is one byte, its own unit. The dense
    // coder's memory faults show on the smaller cases above.
    if (test::kSanitized) GTEST_SKIP() << "128 MiB through the dense coder: release builds only";
    Buf in = lines(DENSE_PART + 1, 5);
    Bytes out;
    compress_max_stream(in.data(), in.size(), out, 4);
    auto scan = scan_units(out.data(), out.size());
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(scan->units.size(), 2u);
    EXPECT_EQ(scan->units[1].out_offset, DENSE_PART);
    EXPECT_EQ(scan->units[1].out_len, 1u);
    auto back = decompress_parallel(out.data(), out.size());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == in);
}

}  // namespace
}  // namespace zarn
