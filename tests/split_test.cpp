#include "split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "support.h"

namespace zarn::split {
namespace {

using test::Buf;

constexpr size_t KiB = 1024;

Buf halves(size_t first, uint8_t a, size_t second, uint8_t b) {
    Buf d(first, a);
    d.insert(d.end(), second, b);
    return d;
}

size_t whole(const Buf& d, size_t max = 256 * KiB) { return block_len(d, d.size(), 0, max); }

TEST(Split, HistogramCost) {
    Histogram h{};
    EXPECT_EQ(histogram_cost(h), 0u);
    h['a'] = 4096;
    EXPECT_EQ(histogram_cost(h), 0u);  // one symbol carries no information
    h['a'] = 2048;
    h['b'] = 2048;
    // 4096 samples at one bit each, plus half of bit_len(4096) = 13 bits for
    // the second symbol's table entry.
    EXPECT_EQ(histogram_cost(h), 4096ull * 65536 + 13 * 32768);
    EXPECT_EQ(histogram_cost(h), 268861440u);
}

TEST(Split, ShortStretchesAreReturnedWhole) {
    const Buf d = test::random_bytes(300 * KiB, 7);
    struct Case {
        size_t end, pos, max, want;
    } cases[] = {
        {1, 0, 256 * KiB, 1},
        {1000, 10, 256 * KiB, 990},
        {64 * KiB - 1, 0, 256 * KiB, 64 * KiB - 1},
        {300 * KiB, 0, 64 * KiB - 1, 64 * KiB - 1},  // max below the split threshold
        {300 * KiB, 300 * KiB - 5, 256 * KiB, 5},
        {300 * KiB, 300 * KiB, 256 * KiB, 0},  // nothing left
    };
    for (const auto& c : cases) EXPECT_EQ(block_len(d, c.end, c.pos, c.max), c.want) << c.end << " " << c.pos;
}

TEST(Split, HomogeneousDataIsNeverSplit) {
    for (size_t n : {64 * KiB, 100 * KiB, 256 * KiB}) {
        EXPECT_EQ(whole(Buf(n, 'x')), n);
        // Random bytes: every cut looks like the whole, nothing to gain.
        EXPECT_EQ(whole(test::random_bytes(n, n)), n);
    }
    // Longer than one block: the block is max long.
    EXPECT_EQ(whole(Buf(600 * KiB, 0)), 256 * KiB);
}

TEST(Split, TwoHalvesAreCutInTheMiddle) {
    // 64 KiB: four chunks, only the cut at 32 KiB is possible; both halves
    // cost nothing, the whole about a bit per sample.
    EXPECT_EQ(whole(halves(32 * KiB, 'a', 32 * KiB, 'b')), 32 * KiB);
    // Exact multiples of a chunk: the change point is found where it is.
    for (size_t at : {32 * KiB, 48 * KiB, 128 * KiB, 224 * KiB})
        EXPECT_EQ(whole(halves(at, 'a', 256 * KiB - at, 'b')), at) << at;
    // A change too close to either end is cut as near to it as allowed,
    // leaving 32 KiB on the short side.
    EXPECT_EQ(whole(halves(16 * KiB, 'a', 240 * KiB, 'b')), 32 * KiB);
    EXPECT_EQ(whole(halves(240 * KiB, 'a', 16 * KiB, 'b')), 224 * KiB);
    // A change inside a chunk moves the cut to a chunk boundary nearby.
    const size_t r = whole(halves(100 * KiB, 'a', 156 * KiB, 'b'));
    EXPECT_TRUE(r == 96 * KiB || r == 112 * KiB) << r;
}

TEST(Split, SavingMustExceed500Bits) {
    // First half one byte value; the second half carries m samples of another
    // among the first. A cut at 32 KiB saves just under 500 bits at m = 456
    // and just over at m = 457. Unsampled bytes are noise and must not count.
    for (auto [m, want] : {std::pair<size_t, size_t>{456, 64 * KiB}, {457, 32 * KiB}}) {
        Buf d = test::random_bytes(64 * KiB, 3);
        std::fill(d.begin(), d.begin() + 32 * KiB, 'a');
        size_t placed = 0;
        for (size_t o = 32 * KiB; o < 64 * KiB; o += 256) {
            for (size_t b = 0; b < 16; ++b) d[o + b] = placed++ < m ? 'b' : 'a';
        }
        EXPECT_EQ(whole(d), want) << m;
    }
}

TEST(Split, LastChunkTakesTheRemainder) {
    // 80 KiB - 1: four chunks, the last one [48 KiB, 80 KiB - 1). The change
    // at 64 KiB lies in the remainder only, yet it is seen. The cut at 48 KiB
    // would leave 1 byte short of 32 KiB, so 32 KiB is the only candidate.
    const Buf d = halves(64 * KiB, 'a', 16 * KiB - 1, 'b');
    EXPECT_EQ(whole(d), 32 * KiB);
    // One byte more and the cut next to the change is allowed and cheaper.
    EXPECT_EQ(whole(halves(64 * KiB, 'a', 16 * KiB, 'b')), 48 * KiB);
}

TEST(Split, EndBoundsTheStretch) {
    // Bytes past `end` are never read, and no block crosses it.
    Buf d = halves(32 * KiB, 'a', 32 * KiB, 'b');
    const Buf tail = test::random_bytes(200 * KiB, 9);
    Buf longer = d;
    longer.insert(longer.end(), tail.begin(), tail.end());
    EXPECT_EQ(block_len(longer, 64 * KiB, 0, 256 * KiB), 32 * KiB);
    EXPECT_EQ(block_len(longer, 70 * KiB, 20 * KiB, 256 * KiB), 50 * KiB);
    // Same stretch at another position of the buffer.
    Buf shifted = test::random_bytes(5000, 1);
    shifted.insert(shifted.end(), d.begin(), d.end());
    EXPECT_EQ(block_len(shifted, shifted.size(), 5000, 256 * KiB), 32 * KiB);
}

TEST(Split, CutsOnRealDataAreWellFormed) {
    // Mixed text, binaries and headers: walk the buffer block by block the
    // way the driver does and check every answer, and that it repeats.
    const Buf d = test::concat({test::corpus("/usr/share/man", 1 << 20), test::corpus("/usr/bin", 1 << 20),
                                test::corpus("/usr/include", 1 << 20)});
    size_t cuts = 0;
    for (size_t pos = 0; pos < d.size();) {
        const size_t n = std::min(256 * KiB, d.size() - pos);
        const size_t r = block_len(d, d.size(), pos, 256 * KiB);
        ASSERT_EQ(r, block_len(d, d.size(), pos, 256 * KiB));
        ASSERT_GE(r, 1u);
        ASSERT_LE(r, n);
        if (r != n) {
            ++cuts;
            EXPECT_EQ(r % (16 * KiB), 0u);
            EXPECT_GE(r, 32 * KiB);
            EXPECT_GE(n - r, 32 * KiB);
        }
        pos += r;
    }
    if (d.size() > 1024 * KiB) {
        EXPECT_GT(cuts, 0u);
    }
}

}  // namespace
}  // namespace zarn::split
