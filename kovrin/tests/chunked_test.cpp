// Chunk planning and joining, which need no predictor.
#include <gtest/gtest.h>

#include "kovrin.h"

namespace kovrin::chunked {
namespace {

TEST(ChunkedPlan, ClosesAtTheFirstBlockReachingTheMinimum) {
    constexpr uint64_t MiB = 1 << 20;
    Parsed parsed;
    parsed.blocks.resize(3);
    parsed.block_start_bits = {0, 1000, 2003};
    parsed.plain_ends = {5 * MiB, 9 * MiB, 12 * MiB};
    auto chunks = plan(parsed, 8 * MiB);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].first_block, 0u);
    EXPECT_EQ(chunks[0].end_block, 2u);
    EXPECT_EQ(chunks[0].plain_start, 0u);
    EXPECT_EQ(chunks[0].plain_end, 9 * MiB);
    EXPECT_EQ(chunks[0].start_bit, 0u);
    EXPECT_EQ(chunks[1].first_block, 2u);
    EXPECT_EQ(chunks[1].end_block, 3u);
    EXPECT_EQ(chunks[1].plain_start, 9 * MiB);
    EXPECT_EQ(chunks[1].plain_end, 12 * MiB);
    EXPECT_EQ(chunks[1].start_bit, 2003u);

    EXPECT_EQ(plan(parsed, 100 * MiB).size(), 1u);
    EXPECT_TRUE(plan(Parsed{}, 1).empty());
}

TEST(ChunkedJoin, MergesTheSharedByte) {
    using Piece = std::pair<std::vector<uint8_t>, uint32_t>;
    struct Case {
        std::vector<Piece> pieces;
        std::vector<uint8_t> joined;
    };
    const Case cases[] = {
        {{{{0x05}, 3}, {{0x28, 0x01}, 0}}, {0x2D, 0x01}},
        {{{{1, 2}, 0}, {{3}, 0}, {{4, 5}, 0}}, {1, 2, 3, 4, 5}},
        // An empty piece adds nothing; its own bit count decides the next join.
        {{{{0x05}, 3}, {{}, 0}, {{0x28}, 0}}, {0x05, 0x28}},
        {{{{0x05}, 0}, {{}, 3}, {{0x28}, 0}}, {0x2D}},
    };
    for (const auto& c : cases) EXPECT_EQ(join(c.pieces), c.joined);
}

}  // namespace
}  // namespace kovrin::chunked
