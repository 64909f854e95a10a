// The parse in pieces: for every stream the plain parse reads through its
// final block it gives the same blocks, start bits, length and plain text,
// or leaves the stream to the plain parse; every other stream it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "deflate/deflate_reader.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin::deflate {
namespace {

using test::Bytes;

constexpr uint64_t kNoLimit = uint64_t{1} << 40;

// The items on eight threads: the pieces must not share what they write.
const ParallelFor kThreads = [](size_t n, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < n;) work(i);
        });
    for (auto& t : pool) t.join();
};

// The grouped result against the plain parse: true when the pieces took it.
bool same_as_plain_parse(const Bytes& stream, uint64_t group_bytes, uint64_t limit = kNoLimit) {
    DeflateParser parser(limit);
    auto whole = parser.parse(stream);
    auto grouped = parse_in_groups(stream, limit, kThreads, group_bytes);
    if (!whole.ok() || !parser.final_block_read()) {
        EXPECT_FALSE(grouped) << "the pieces took a stream the plain parse refuses";
        return false;
    }
    if (!grouped) return false;
    EXPECT_EQ(grouped->first.compressed_size, whole.value().compressed_size);
    EXPECT_EQ(grouped->first.block_start_bits, whole.value().block_start_bits);
    EXPECT_TRUE(grouped->first.blocks == whole.value().blocks);
    EXPECT_TRUE(grouped->second.data == parser.plain_text().data);
    return true;
}

TEST(ParseInGroups, SameAsOneParse) {
    const Bytes text = test::real_text(200000);
    std::vector<size_t> cuts;
    for (size_t at = 7777; at < text.size(); at += 7777) cuts.push_back(at);
    struct Case {
        const char* name;
        Bytes stream;
        bool taken;  // the pieces take it (blocks with their own codes to be found)
    };
    const Case cases[] = {
        {"level 6", test::zlib_deflate(text, 6), true},
        {"level 1", test::zlib_deflate(text, 1), true},
        // Blocks ended at odd bits: many boundaries inside bytes.
        {"cut every 7777 bytes", test::zlib_blocks(text, cuts, 6), true},
        {"Huffman only", test::zlib_deflate(text, 6, Z_HUFFMAN_ONLY), true},
        // Nothing to find between fixed or stored blocks: one piece does it all.
        {"fixed codes", test::zlib_deflate(text, 6, Z_FIXED), true},
        {"stored", test::zlib_deflate(text, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint64_t group : {uint64_t{4096}, uint64_t{c.stream.size() / 3}})
            EXPECT_EQ(same_as_plain_parse(c.stream, group), c.taken) << group;
    }
}

// The text made from the pieces' tokens copies references in words: every
// short distance, overlapping its own output or not, and lengths that end
// anywhere in a word give the bytes of the plain parse and of the input.
TEST(ParseInGroups, ReferencesOfEveryShortDistance) {
    Bytes text;
    uint32_t seed = 12345;
    auto next_byte = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    for (size_t d = 1; d <= 40; ++d)
        for (size_t len : {3u, 7u, 9u, 15u, 16u, 17u, 31u, 33u, 100u, 258u, 300u}) {
            for (int i = 0; i < 12; ++i) text.push_back(next_byte());  // a break zlib cannot match
            const size_t from = text.size();
            for (size_t i = 0; i < d; ++i) text.push_back(next_byte());
            for (size_t i = 0; i < len; ++i) text.push_back(text[from + i]);
        }
    const Bytes stream = test::zlib_deflate(text, 9);
    ASSERT_TRUE(same_as_plain_parse(stream, 4096));
    auto grouped = parse_in_groups(stream, kNoLimit, kThreads, 4096);
    ASSERT_TRUE(grouped);
    EXPECT_TRUE(grouped->second.data == text);
}

TEST(ParseInGroups, LeavesEveryOtherStream) {
    const Bytes text = test::real_text(400000);
    const Bytes stream = test::zlib_deflate(text, 6);
    // Cut short, in a later piece.
    EXPECT_FALSE(same_as_plain_parse(Bytes(stream.begin(), stream.begin() + long(stream.size() * 2 / 3)), 8192));
    // More plain bytes than the limit allows.
    EXPECT_FALSE(same_as_plain_parse(stream, 8192, text.size() - 1));
    EXPECT_TRUE(same_as_plain_parse(stream, 8192, text.size()));
    // Damage in the middle: whatever the plain parse says, the pieces never
    // take a stream it refuses (checked inside).
    for (size_t at : {stream.size() / 3, stream.size() / 2, stream.size() - 40}) {
        Bytes damaged = stream;
        damaged[at] ^= 0x5A;
        same_as_plain_parse(damaged, 4096);
    }
    // A reference reaching before the stream's start, in a later piece: only
    // the plain text made at the end sees it.
    test::Bits b;
    b.put(1, 1).put(1, 2);
    for (int i = 0; i < 100; ++i) test::fixed_literal(b, 'a' + i % 26);
    test::fixed_symbol(b, 257);      // length 3
    b.code(29, 5).put(0, 13);        // distance 24577
    test::fixed_symbol(b, 256);
    const Bytes far = b.bytes();
    EXPECT_FALSE(same_as_plain_parse(far, 16));
}

// A guessed start is a real block boundary of the stream (for real data).
TEST(ParseInGroups, GuessesFallOnBlockStarts) {
    const Bytes text = test::real_text(400000);
    std::vector<size_t> cuts;
    for (size_t at = 5003; at < text.size(); at += 5003) cuts.push_back(at);
    const Bytes stream = test::zlib_blocks(text, cuts, 6);
    DeflateParser parser(kNoLimit);
    auto whole = parser.parse(stream);
    ASSERT_TRUE(whole.ok());
    const auto& starts = whole.value().block_start_bits;
    size_t found = 0;
    for (uint64_t from = 0; from < stream.size() * 8; from += 20000) {
        auto guess = find_block_start(stream, from, from + 20000);
        if (!guess) continue;
        ++found;
        EXPECT_GE(*guess, from);
        EXPECT_TRUE(std::find(starts.begin(), starts.end(), *guess) != starts.end()) << *guess;
    }
    EXPECT_GT(found, 10u);
}

}  // namespace
}  // namespace kovrin::deflate
