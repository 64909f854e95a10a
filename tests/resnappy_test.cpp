// Snappy re-creation against blocks of the reference library: decoding, the variant that reproduces them, and the edge cases of the format.
#include "resnappy.h"

#include <gtest/gtest.h>
#include <snappy-c.h>

#include <cstdio>
#include <map>
#include <string>

#include "rezstd/inputs.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;

// Sizes the buffer for the worst case, then `snappy_compress` overwrites `n` with the real length
// so the resize trims it. A failed compression is recorded without stopping the test, so callers
// still get a buffer back.
Buf snappy_block(const Buf& in) {
    size_t n = snappy_max_compressed_length(in.size());
    Buf out(n);
    EXPECT_EQ(snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()),
                              &n),
              SNAPPY_OK);
    out.resize(n);
    return out;
}

// Every block the library writes decodes, and one recipe makes it again.
TEST(Resnappy, LibraryBlocksAreReproduced) {
    // Counts the blocks each recipe matched. The map is ordered, so the final report lists recipes
    // by number.
    std::map<int, int> by_recipe;
    // Whether the build runs under sanitizers decides the flag passed here, and so the sizes
    // drawn.
    for (size_t n : test::rezstd::boundary_sizes(!test::kSanitized)) {
        for (const auto& in : test::rezstd::inputs_of_size(n)) {
            const std::string what = in.name + " n=" + std::to_string(n);
            const Buf block = snappy_block(in.bytes);
            // Decoding is checked before reproduction, so a decoder fault shows up apart from a
            // failure to find a recipe.
            auto content = resnappy::decompress(block.data(), block.size());
            ASSERT_TRUE(content.has_value()) << what;
            ASSERT_TRUE(*content == in.bytes) << what;
            // The recipe found must be enough on its own: `recreate` from the plain content and
            // that recipe has to give back the library's block byte for byte.
            auto r = resnappy::reproduce(block.data(), block.size());
            ASSERT_TRUE(r.has_value()) << what;
            ++by_recipe[r->recipe];
            auto again = resnappy::recreate(in.bytes.data(), in.bytes.size(), r->recipe);
            ASSERT_TRUE(again.has_value()) << what;
            EXPECT_TRUE(*again == block) << what;
        }
    }
    // The distribution is only printed, never asserted, so any mix of recipes passes.
    for (auto [recipe, count] : by_recipe) std::printf("snappy recipe %d matched %d blocks\n", recipe, count);
}

TEST(Resnappy, DecoderEdgeCases) {
    struct Case {
        const char* name;
        Buf block;
        std::optional<std::string> want;
    };
    // In each tag the low two bits give the kind: 0 literal, 1/2/4 copies with 1-, 2- or 4-byte
    // offsets. For example, 0x08 is a literal of (0x08>>2)+1 = 3. In "overlapping copy", 0x0D is
    // kind 1 with length ((0x0D>>2)&7)+4 = 7, and its offset byte 1 repeats 'a'. In "2-byte offset
    // copy", 0x0E is kind 2 with length (0x0E>>2)+1 = 4. A literal tag of 0xF0 (60<<2) says one
    // length byte follows.
    const std::vector<Case> cases = {
        {"empty content", {0x00}, ""},
        {"empty input", {}, std::nullopt},
        {"truncated varint", {0x80}, std::nullopt},
        {"fifth varint byte continues", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
        {"literal", {0x03, 0x08, 'a', 'b', 'c'}, "abc"},
        {"literal past the input", {0x03, 0x08, 'a', 'b'}, std::nullopt},
        {"literal length bytes past the input", {0x03, 0xF0}, std::nullopt},
        {"overlapping copy", {0x08, 0x00, 'a', 0x0D, 0x01}, "aaaaaaaa"},  // 1-byte offset copy of 7 from 1 back
        {"copy offset 0", {0x08, 0x00, 'a', 0x0D, 0x00}, std::nullopt},
        {"copy offset beyond the content", {0x08, 0x00, 'a', 0x0D, 0x02}, std::nullopt},
        {"2-byte offset copy", {0x05, 0x00, 'x', 0x0E, 0x01, 0x00}, "xxxxx"},
        {"4-byte offset copy", {0x05, 0x00, 'x', 0x0F, 0x01, 0x00, 0x00, 0x00}, "xxxxx"},
        {"copy offset bytes past the input", {0x05, 0x00, 'x', 0x0F, 0x01, 0x00}, std::nullopt},
        {"content beyond the stated length", {0x02, 0x08, 'a', 'b', 'c'}, std::nullopt},
        {"stated length not reached", {0x04, 0x08, 'a', 'b', 'c'}, std::nullopt},
        {"a huge stated length", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 'a'}, std::nullopt},
    };
    // An empty `want` means the block must be refused; otherwise its content must match exactly.
    for (const Case& c : cases) {
        auto d = resnappy::decompress(c.block.data(), c.block.size());
        if (!c.want) {
            EXPECT_FALSE(d.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(d.has_value()) << c.name;
        EXPECT_EQ(std::string(d->begin(), d->end()), *c.want) << c.name;
    }
    // The caller's limit holds even where the block is sound.
    const Buf zeros = snappy_block(Buf(100000, 0));
    EXPECT_FALSE(resnappy::decompress(zeros.data(), zeros.size(), 99999).has_value());
    EXPECT_TRUE(resnappy::decompress(zeros.data(), zeros.size(), 100000).has_value());
}

TEST(Resnappy, EncoderEdgeCases) {
    struct Copy {
        size_t offset, len;
        Buf want;
    };
    // Expected tags worked out. 238 is kind 2 with length 59+1 = 60, then 26 gives 6+1 = 7. 254
    // gives 64, leaving 4 rather than 60+8. 29 is kind 1 with length 7+4 = 11, the most that form
    // holds, so 12 needs kind 2 (46 = 11<<2|2). 2047 = 7*256+0xFF fits kind 1's 11 offset bits,
    // but 2048 does not.
    const std::vector<Copy> copies = {
        {5000, 67, {238, 0x88, 0x13, 26, 0x88, 0x13}},  // 60 + 7, 2-byte offsets
        {5000, 68, {254, 0x88, 0x13, 14, 0x88, 0x13}},  // 64 + 4
        {100, 11, {29, 100}},                            // 1-byte offset
        {100, 12, {46, 100, 0}},                         // 2-byte offset
        {2048, 4, {2 + (3 << 2), 0x00, 0x08}},
        {2047, 4, {1 + (7 << 5), 0xFF}},
    };
    for (const Copy& c : copies) {
        Bytes out;
        resnappy::emit_copy(out, c.offset, c.len);
        EXPECT_EQ(out, c.want) << c.offset << " " << c.len;
    }
    // A 61-byte literal no longer fits the tag itself. The tag 0xF0 announces one length byte
    // holding 61-1 = 60, so the output is 2+61 = 63 bytes.
    const Buf lit61 = test::random_bytes(61, 3);
    Bytes out;
    resnappy::emit_literal(out, lit61.data(), lit61.size());
    EXPECT_EQ(Buf(out.begin(), out.begin() + 2), (Buf{0xF0, 60}));
    EXPECT_EQ(out.size(), 63u);

    // Every recipe row is held to the same encoder rules. Empty input gives just the varint 0.
    for (const auto& row : resnappy::RECIPES) {
        EXPECT_EQ(resnappy::compress(nullptr, 0, row.table_bits, row.hash), Buf{0});
        // Under 15 bytes: one literal, no matter how repetitive.
        const Buf rep = test::from_string("abcabcabcabcab");
        // The expected block is the varint 14, then the tag 13<<2 (length 14), then the bytes
        // unchanged.
        EXPECT_EQ(resnappy::compress(rep.data(), rep.size(), row.table_bits, row.hash),
                  test::concat({Buf{14, 13 << 2}, rep}));
        // Two fragments: the 20 bytes after 65536 repeat its start, yet form a
        // literal of their own.
        const Buf x = test::random_bytes(65536, 5);
        const Buf two = test::concat({x, Buf(x.begin(), x.begin() + 20)});
        const Bytes block = resnappy::compress(two.data(), two.size(), row.table_bits, row.hash);
        // The last 21 bytes are a literal tag for 20 (19<<2) and the 20 bytes themselves, with no
        // copy reaching back into the first fragment.
        EXPECT_EQ(Buf(block.end() - 21, block.end()), test::concat({Buf{19 << 2}, Buf(x.begin(), x.begin() + 20)}));
        auto back = resnappy::decompress(block.data(), block.size());
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == two);
    }
}

TEST(Resnappy, ReproduceRefusesForeignBlocks) {
    // Sound blocks that no variant writes: all-literal encodings of
    // repetitive content, and a 4-byte-offset copy.
    Buf content(100, 'a');
    // The block starts with the varint 100 (a single byte, being under 128); `emit_literal` then
    // appends the content as literals.
    Bytes lit{100};
    resnappy::emit_literal(lit, content.data(), content.size());
    ASSERT_TRUE(resnappy::decompress(lit.data(), lit.size()).has_value());
    EXPECT_FALSE(resnappy::reproduce(lit.data(), lit.size()).has_value());
    const Buf far{0x05, 0x00, 'x', 0x0F, 0x01, 0x00, 0x00, 0x00};
    ASSERT_TRUE(resnappy::decompress(far.data(), far.size()).has_value());
    EXPECT_FALSE(resnappy::reproduce(far.data(), far.size()).has_value());
    // No block comes out for recipe number 5.
    EXPECT_FALSE(resnappy::recreate(content.data(), content.size(), 5).has_value());
    // The header states 9 bytes but only 3 follow, so the block does not decode and nothing is
    // reproduced.
    const Buf damaged{0x09, 0x08, 'a', 'b', 'c'};
    EXPECT_FALSE(resnappy::reproduce(damaged.data(), damaged.size()).has_value());
    // Where the variants agree, the first row wins.
    const Buf text = test::rezstd::take(test::rezstd::text_source(), 3000);
    const Buf block = snappy_block(text);
    auto r = resnappy::reproduce(block.data(), block.size());
    ASSERT_TRUE(r.has_value());
    // Reference library output for plain text matches recipe 0, the first row.
    EXPECT_EQ(r->recipe, 0);
}

}  // namespace
}  // namespace zarn
