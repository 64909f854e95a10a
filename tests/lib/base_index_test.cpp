/*
 * Checks that BaseIndex holds exactly the sorted sparse anchors of the whole buffer, whatever the
 * buffer's length or worker count. reference() builds the expected list with one
 * ldm::sparse_anchors pass over the whole base. plant_anchor() forces an anchor at a chosen offset
 * so that a test can look it up through find(). The tests cover short bases, lengths around
 * kRegion, the order of equal fingerprints, and misses.
 */
#include "lib/base_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace zarn {
namespace {

using test::Buf;
// 16 MiB; the RegionEdges lengths sit exactly at this boundary or just past it.
constexpr size_t kRegion = size_t{1} << 24;

// What the index must hold: every anchor of the whole buffer, sorted.
std::vector<ldm::Anchor> reference(const Buf& base) {
    std::vector<ldm::Anchor> all;
    ldm::sparse_anchors(base.data(), base.size(), 0, all);
    std::sort(all.begin(), all.end());
    return all;
}

// Four bytes that start an anchor, written at `pos`.
void plant_anchor(Buf& b, size_t pos) {
    // Tries successive words starting at 0x01020304 until one is not a run by is_run4 and has
    // anchor_value below 0x400000. The loop exits only through that return.
    for (uint32_t w = 0x01020304;; ++w) {
        uint8_t q[4];
        store_u32le(q, w);
        if (!ldm::is_run4(q) && ldm::anchor_value(q) < 0x400000u) {
            std::copy(q, q + 4, b.begin() + static_cast<std::ptrdiff_t>(pos));
            return;
        }
    }
}

TEST(BaseIndex, NoAnchorsInShortBases) {
    EXPECT_TRUE(BaseIndex().empty());
    EXPECT_TRUE(BaseIndex(Buf{}).empty());
    Buf b(32, 0);
    plant_anchor(b, 0);
    EXPECT_TRUE(BaseIndex(b).empty()) << "32 bytes hold no full window behind any position";
    // At 33 bytes, the planted anchor at 0 becomes the single indexed entry.
    b.push_back(7);
    ASSERT_EQ(BaseIndex(b).size(), 1u);
    EXPECT_EQ(BaseIndex(b).pairs()[0], (ldm::Anchor{ldm::fingerprint(b.data()), 0}));
}

TEST(BaseIndex, RegionEdges) {
    // Exactly one region, one region and a byte, and a window straddling
    // the region boundary (found once, from the region where it starts).
    for (size_t len : {kRegion, kRegion + 1, kRegion + 100}) {
        Buf b = test::random_bytes(len, len);
        const size_t straddle = kRegion - 10;
        // Only kRegion + 100 is long enough for the plant. Its 32-byte window then runs from
        // kRegion - 10 to kRegion + 22, across the boundary.
        if (len > kRegion + 40) plant_anchor(b, straddle);
        const BaseIndex index(b);
        EXPECT_EQ(index.pairs(), reference(b)) << len;
        if (len > kRegion + 40) {
            auto run = index.find(ldm::fingerprint(b.data() + straddle));
            ASSERT_EQ(run.size(), 1u);
            EXPECT_EQ(run[0].pos, straddle);
        }
        // Each anchor's 32-byte window must end inside the buffer, that is pos + 32 <= len.
        for (const auto& a : index.pairs()) ASSERT_LT(a.pos + 32, len + 1);
    }
}

TEST(BaseIndex, EqualWindowsLowerOffsetFirst) {
    Buf b = test::random_bytes(8192, 3);
    plant_anchor(b, 100);
    // Duplicates the 32-byte window at 100 to offset 5000. Both offsets then share one
    // fingerprint, and find must list the lower offset first.
    std::copy(b.begin() + 100, b.begin() + 132, b.begin() + 5000);
    const BaseIndex index(b);
    auto run = index.find(ldm::fingerprint(b.data() + 100));
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0].pos, 100u);
    EXPECT_EQ(run[1].pos, 5000u);
    EXPECT_TRUE(std::is_sorted(index.pairs().begin(), index.pairs().end()));
}

TEST(BaseIndex, SameWhateverTheWorkerCount) {
    Buf b = test::random_bytes(3 * kRegion + 12345, 9);
    // Repeats across regions give equal fingerprints from different units.
    std::copy(b.begin(), b.begin() + 1000000, b.begin() + 2 * kRegion + 5);
    const BaseIndex one(b, 1);
    EXPECT_EQ(one.pairs(), reference(b));
    for (size_t workers : {2, 3, 8}) EXPECT_EQ(BaseIndex(b, workers).pairs(), one.pairs()) << workers;
}

TEST(BaseIndex, FindMissesAbsentFingerprints) {
    Buf b = test::random_bytes(1 << 16, 4);
    const BaseIndex index(b);
    ASSERT_FALSE(index.empty());
    for (const auto& a : index.pairs()) {
        auto run = index.find(a.fingerprint);
        ASSERT_FALSE(run.empty());
        EXPECT_TRUE(std::any_of(run.begin(), run.end(), [&](const ldm::Anchor& x) { return x == a; }));
    }
    // A random 32-byte window from another seed is expected to have no entry.
    EXPECT_TRUE(index.find(ldm::fingerprint(test::random_bytes(32, 99).data())).empty());
}

}  // namespace
}  // namespace zarn
