// The chunked interface: planning and joining, and parse, predict and
// recreate over real streams, with the edge cases of each.
#include <gtest/gtest.h>

#include "kovrin.h"
#include "correction_script.h"
#include "real_text.h"
#include "test_util.h"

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

using kovrin_error::ExitCode;
using test::Bytes;
using Piece = std::pair<std::vector<uint8_t>, uint32_t>;

AnalyzeConfig config(uint32_t max_chain = 4096) { return AnalyzeConfig{uint64_t{1} << 28, max_chain, false}; }

Parsed parse_ok(const Bytes& stream, const AnalyzeConfig& c = config()) {
    auto r = parse(stream, c);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r.value()) : Parsed{};
}

// Every chunk predicted and re-created on its own, then joined.
Bytes round_trip(const Parsed& parsed, const std::vector<Chunk>& chunks) {
    std::vector<Bytes> blobs;
    for (const Chunk& c : chunks) {
        auto blob = predict(parsed, c);
        EXPECT_TRUE(blob.ok()) << (blob.ok() ? "" : blob.error().message());
        if (!blob.ok()) return {};
        blobs.push_back(std::move(blob.value()));
    }
    auto params = parameters(blobs.at(0));
    EXPECT_TRUE(params.ok());
    if (!params.ok()) return {};
    EXPECT_TRUE(params.value() == parsed.parameters);
    std::vector<Piece> pieces;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        auto piece = recreate(params.value(), parsed.plain_text.text(), c.plain_start, c.plain_end, blobs[i],
                              c.first_block == 0, c.start_bit % 8);
        EXPECT_TRUE(piece.ok()) << (piece.ok() ? "" : piece.error().message());
        if (!piece.ok()) return {};
        pieces.push_back(std::move(piece.value()));
    }
    return join(pieces);
}

TEST(Chunked, EdgeCases) {
    const Bytes text = test::real_text(1200000);
    ASSERT_EQ(text.size(), 1200000u);

    // A single block: one chunk at bit 0 whose blob is a whole record.
    {
        const Bytes stored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
        const Parsed parsed = parse_ok(stored);
        const auto chunks = plan(parsed, 8 << 20);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].first_block, 0u);
        EXPECT_EQ(chunks[0].end_block, 1u);
        EXPECT_EQ(chunks[0].plain_start, 0u);
        EXPECT_EQ(chunks[0].plain_end, 3u);
        EXPECT_EQ(chunks[0].start_bit, 0u);
        EXPECT_EQ(round_trip(parsed, chunks), stored);
    }
    // Chunks starting 10 000 bytes in (a 10 000-byte dictionary) and 1 MiB
    // in (32 KiB), at odd bits: blocks end there without byte alignment.
    {
        const Bytes stream = test::zlib_blocks(text, {10000, 1 << 20});
        const Parsed parsed = parse_ok(stream);
        auto chunks = plan(parsed, 10000);
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks[1].plain_start, 10000u);
        bool at_1m = false;
        for (const Chunk& c : chunks) at_1m |= c.plain_start == (1u << 20);
        EXPECT_TRUE(at_1m);
        EXPECT_EQ(round_trip(parsed, chunks), stream);
        // The same chunk without its dictionary is not the stream's.
        auto blob = predict(parsed, chunks[1]);
        ASSERT_TRUE(blob.ok());
        const Bytes rest(text.begin() + 10000, text.end());
        auto alone = recreate(parsed.parameters, rest, 0, chunks[1].plain_end - 10000, blob.value(), false,
                              chunks[1].start_bit);
        auto with = recreate(parsed.parameters, text, 10000, chunks[1].plain_end, blob.value(), false,
                             chunks[1].start_bit);
        ASSERT_TRUE(with.ok());
        EXPECT_TRUE(!alone.ok() || alone.value() != with.value());

        // Extra plain bytes: the range check, or a chunk that does not use them up.
        auto beyond = recreate(parsed.parameters, text, 10000, text.size() + 1, blob.value(), false, 0);
        ASSERT_FALSE(beyond.ok());
        EXPECT_EQ(beyond.error().exit_code(), ExitCode::RoundtripMismatch);
        EXPECT_EQ(beyond.error().message().substr(0, 36), "chunk did not use all its plain text");
        auto longer = recreate(parsed.parameters, text, 10000, chunks[1].plain_end + 1, blob.value(), false,
                               chunks[1].start_bit);
        EXPECT_TRUE(!longer.ok() || longer.value() != with.value());

        // The first chunk always starts at bit 0.
        auto blob0 = predict(parsed, chunks[0]);
        ASSERT_TRUE(blob0.ok());
        auto shifted = recreate(parsed.parameters, text, 0, chunks[0].plain_end, blob0.value(), true, 3);
        EXPECT_FALSE(shifted.ok());
        // A chunk range that the blocks do not cover.
        Chunk wrong = chunks[1];
        wrong.plain_end -= 1;
        auto short_chunk = predict(parsed, wrong);
        EXPECT_FALSE(short_chunk.ok());
    }
    // Cut before the final block; a limit below the estimated depth.
    {
        const Bytes stream = test::zlib_blocks(text, {60000});
        auto cut = parse(Bytes(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2)), config());
        ASSERT_FALSE(cut.ok());
        EXPECT_EQ(cut.error().exit_code(), ExitCode::ShortRead);
        EXPECT_EQ(cut.error().message(), "incomplete deflate stream");
        auto deep = parse(stream, config(8));
        ASSERT_FALSE(deep.ok());
        EXPECT_EQ(deep.error().exit_code(), ExitCode::NoCompressionCandidates);
        EXPECT_EQ(deep.error().message(), "max_chain above the configured limit");
    }
    // Damaged blobs: the first chunk's is not a record (12); blocks that
    // never end stop at the chunk's budget rather than hang. Parameters
    // analysis never writes (blocks of at most 0 tokens) are refused first.
    {
        auto params = parameters(Bytes{0xFF, 0x00, 0x13});
        ASSERT_FALSE(params.ok());
        EXPECT_EQ(params.error().exit_code(), ExitCode::InvalidCompressedWrapper);
        auto r = recreate(test::model_params(), text, 5000, 9000, test::endless_blocks(), false, 5);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed);
        auto p = test::model_params();
        p.max_tokens_per_block = 0;
        r = recreate(p, text, 5000, 9000, {}, false, 5);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidCompressedWrapper);
    }
}

}  // namespace
}  // namespace kovrin::chunked
