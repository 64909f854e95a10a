// Correction coding: the decisions coded for zlib-made blocks, blocks that
// zlib would not make, and corrections that damage or hostility made.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "reflate/coder.h"
#include "reflate/compare.h"
#include "reflate/corpus.h"
#include "reflate/make.h"
#include "support.h"
#include "reflate/zlib.h"

namespace zarn::reflate::zlib {
namespace {

using test::deflate_raw;
using test::same_blocks;
using test::words;

Params params(uint8_t level, uint8_t mem = 8, uint8_t wbits = 15, bool fixed = false) {
    Params p;
    p.level = level;
    p.mem_level = mem;
    p.window_bits = wbits;
    p.fixed = fixed;
    return p;
}

// The corrections a chunk of blocks exactly as zlib makes them must get:
// the final, stored, count and type bits and a header bit all "as
// predicted", a single 1 per token; stored blocks their length. The final
// flag and the token count are coded by their rules, so that flushes show.
Bytes as_predicted(const std::vector<Block>& blocks, const Params& p, uint32_t total) {
    Models m;
    coder::Encoder e;
    const uint32_t limit = (1u << (p.mem_level + 6)) - 1;
    uint32_t pos = 0;
    for (const Block& b : blocks) {
        const uint32_t len = static_cast<uint32_t>(plain_len(b));
        const bool ends = pos + len == total;
        e.bit(m.final_same, b.final == ends);
        e.bit(m.is_stored, b.kind == BlockKind::Stored);
        pos += len;
        if (b.kind == BlockKind::Stored) {
            EXPECT_TRUE(e.count(m.stored_len, len));
            continue;
        }
        const size_t n = b.tokens.size();
        const bool count_predicted = n == limit || (ends && n < limit);
        e.bit(m.count_same, count_predicted);
        if (!count_predicted) {
            EXPECT_TRUE(e.count(m.token_count, static_cast<uint32_t>(n)));
        }
        for (const Token& t : b.tokens) e.bit(m.token_same[t.is_match()], 1);
        e.bit(m.type_same, 1);
        if (b.kind == BlockKind::Dynamic) e.bit(m.header_same, 1);
    }
    return e.finish();
}

// Corrections written decision by decision.
Bytes script(const std::function<void(coder::Encoder&, Models&)>& f) {
    Models m;
    coder::Encoder e;
    f(e, m);
    return e.finish();
}

std::optional<std::vector<Block>> rebuild(const Bytes& plain, const Params& p, const Bytes& coded, uint64_t blocks) {
    const Bytes padded = pad(plain);
    return recreate(padded.data(), padded.size(), p, coded.data(), coded.size(), blocks, 0,
                    static_cast<uint32_t>(plain.size()));
}

// Blocks as recreate gives them: start bits 0.
std::vector<Block> placed_at_zero(std::vector<Block> blocks) {
    for (Block& b : blocks) b.start_bit = 0;
    return blocks;
}

TEST(ReflateCorrections, ZlibMadeBlocksCodeOnlyAsPredicted) {
    const Bytes text = words(200000, 7);
    Bytes noisy = words(60000, 3);
    uint32_t x = 99;
    for (size_t i = 20000; i < 40000; ++i) noisy[i] = static_cast<uint8_t>((x = x * 69069u + 1) >> 24);
    struct Case {
        const char* what;
        const Bytes* in;
        uint8_t level, mem;
        int strategy;
        std::vector<size_t> flushes;
        int flush;
    };
    const Case cases[] = {
        {"level 6, one or few dynamic blocks", &text, 6, 8, Z_DEFAULT_STRATEGY, {}, Z_SYNC_FLUSH},
        // memLevel 1: blocks of exactly 127 tokens, the count predicted.
        {"level 6 memLevel 1, full blocks", &text, 6, 1, Z_DEFAULT_STRATEGY, {}, Z_SYNC_FLUSH},
        {"level 1", &text, 1, 8, Z_DEFAULT_STRATEGY, {}, Z_SYNC_FLUSH},
        {"level 9 fixed", &text, 9, 8, Z_FIXED, {}, Z_SYNC_FLUSH},
        {"level 0, stored blocks only", &text, 0, 8, Z_DEFAULT_STRATEGY, {}, Z_SYNC_FLUSH},
        {"random middle, stored blocks between", &noisy, 6, 8, Z_DEFAULT_STRATEGY, {}, Z_SYNC_FLUSH},
        // The data block ends at total but is not final, the empty stored
        // block of the flush is neither, the empty fixed block after it is.
        {"sync flush at the end", &text, 6, 8, Z_DEFAULT_STRATEGY, {200000}, Z_SYNC_FLUSH},
        // Blocks cut short by a flush code their token counts. Only for
        // Huffman-only streams (level 0's literals) is everything else as
        // predicted: the simulation sees no flushes.
        {"Huffman-only blocks cut by Z_BLOCK", &text, 0, 8, Z_HUFFMAN_ONLY, {5000, 70000}, Z_BLOCK},
    };
    for (const Case& c : cases) {
        const int zlevel = c.strategy == Z_HUFFMAN_ONLY ? 6 : c.level;
        const Bytes s = deflate_raw(*c.in, zlevel, c.mem, c.strategy, 15, c.flushes, c.flush);
        auto parsed = parse(s.data(), s.size());
        ASSERT_TRUE(parsed) << c.what;
        const Params p = params(c.level, c.mem, 15, c.strategy == Z_FIXED);
        const Bytes padded = pad(parsed->plain);
        const Bytes coded = predict(padded.data(), padded.size(), p, parsed->blocks.data(), parsed->blocks.size(), 0);
        EXPECT_EQ(coded, as_predicted(parsed->blocks, p, static_cast<uint32_t>(parsed->plain.size()))) << c.what;
        auto back = rebuild(parsed->plain, p, coded, parsed->blocks.size());
        ASSERT_TRUE(back) << c.what;
        EXPECT_TRUE(same_blocks(*back, placed_at_zero(parsed->blocks))) << c.what;
        // Tokens known to be the predictions code the same bytes without
        // the simulation, and stand in for it when the blocks are made again,
        // with the trees made for them.
        std::vector<trees::Trees> made;
        EXPECT_EQ(predict(padded.data(), padded.size(), p, parsed->blocks.data(), parsed->blocks.size(), 0, nullptr,
                          true, &made),
                  coded)
            << c.what;
        ASSERT_EQ(made.size(), parsed->blocks.size()) << c.what;
        const std::vector<trees::Trees>* const none = nullptr;
        for (const std::vector<trees::Trees>* given : {none, static_cast<const std::vector<trees::Trees>*>(&made)}) {
            std::vector<Block> replayed;
            EXPECT_TRUE(recreate_each(
                padded.data(), padded.size(), p, coded.data(), coded.size(), parsed->blocks.size(), 0,
                static_cast<uint32_t>(parsed->plain.size()),
                [&](const Block& b) {
                    replayed.push_back(b);
                    return true;
                },
                &parsed->blocks, given))
                << c.what;
            EXPECT_TRUE(same_blocks(replayed, placed_at_zero(parsed->blocks))) << c.what;
        }
        if (std::string(c.what) == "sync flush at the end") {
            ASSERT_EQ(parsed->blocks.size(), 3u);
            EXPECT_FALSE(parsed->blocks[0].final);
            EXPECT_EQ(parsed->blocks[1].kind, BlockKind::Stored);
            EXPECT_TRUE(parsed->blocks[2].final && parsed->blocks[2].tokens.empty());
        }
    }
}

TEST(ReflateCorrections, EmptyFinalFixedBlockReadsNoToken) {
    // 03 00: the token count is predicted (the block ends at total), so the
    // decoder stops at once; and a correction stream of no bytes at all
    // decodes to "as predicted" everywhere.
    const Bytes coded = script([](coder::Encoder& e, Models& m) {
        e.bit(m.final_same, 1);
        e.bit(m.is_stored, 0);
        e.bit(m.count_same, 1);
        e.bit(m.type_same, 1);
    });
    auto b = rebuild({}, params(6), coded, 1);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ((*b)[0].kind, BlockKind::Fixed);
    EXPECT_TRUE((*b)[0].final);
    EXPECT_TRUE((*b)[0].tokens.empty());
}

TEST(ReflateCorrections, BlocksZlibWouldNotMake) {
    // Other encoders' headers and matches: libdeflate, 7-Zip and ISA-L streams of
    // the committed corpus round-trip through their corrections.
    for (const char* name : {"small.libdeflate-12.gz", "small.7z-9.gz", "small.igzip-3.gz"}) {
        const auto f = zarn::test::read_file(std::string(ZARN_TEST_DATA) + "/reflate/" + name);
        ASSERT_GT(f.size(), 18u) << name;
        const auto body = reflate::test::gzip_body(f);
        ASSERT_TRUE(body) << name;
        auto parsed = parse(f.data() + *body, f.size() - *body);
        ASSERT_TRUE(parsed) << name;
        for (uint8_t level : {1, 6}) {
            const Params p = params(level);
            const Bytes padded = pad(parsed->plain);
            const Bytes coded =
                predict(padded.data(), padded.size(), p, parsed->blocks.data(), parsed->blocks.size(), 0);
            auto back = rebuild(parsed->plain, p, coded, parsed->blocks.size());
            ASSERT_TRUE(back) << name;
            EXPECT_TRUE(same_blocks(*back, placed_at_zero(parsed->blocks))) << name;
        }
    }
    // Level 1: the 10-byte match is longer than `lazy`, so the strings inside
    // it never enter the chains; a later match from inside it is coded with
    // the 16-bit distance tree. Also a length-259 token, a final flag that
    // contradicts the position, a fixed block zlib would send dynamic and a
    // stored block it would not send.
    const std::string digits = "0123456789";
    const std::string str = digits + digits + "567" + std::string(300, 'z');
    const Bytes text(str.begin(), str.end());
    std::vector<Block> blocks(3);
    for (int i = 0; i < 10; ++i) blocks[0].tokens.push_back(Token::literal(text[i]));
    blocks[0].tokens.push_back(Token::match(10, 10));
    blocks[0].tokens.push_back(Token::match(3, 5));
    blocks[0].tokens.push_back(Token::literal('z'));
    blocks[0].kind = BlockKind::Fixed;
    blocks[0].final = true;  // not the last block
    blocks[1].kind = BlockKind::Fixed;
    blocks[1].tokens.push_back(Token::match(259, 1));
    blocks[1].tokens.push_back(Token::match(38, 1));
    blocks[2].kind = BlockKind::Stored;
    blocks[2].stored.assign(text.end() - 3, text.end());
    blocks[2].final = false;
    const Params p = params(1);
    const Bytes padded = pad(text);
    const Bytes coded = predict(padded.data(), padded.size(), p, blocks.data(), blocks.size(), 0);
    auto back = rebuild(text, p, coded, blocks.size());
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_blocks(*back, blocks));
}

TEST(ReflateCorrections, CutShortOrExtendedCorrections) {
    const Bytes text = words(30000, 5);
    const Bytes s = deflate_raw(text, 6);
    auto parsed = parse(s.data(), s.size());
    ASSERT_TRUE(parsed);
    // Predicted at level 1 so that there is something to correct.
    const Params p = params(1);
    const Bytes padded = pad(text);
    const Bytes coded = predict(padded.data(), padded.size(), p, parsed->blocks.data(), parsed->blocks.size(), 0);
    ASSERT_GT(coded.size(), 8u);
    // Zeros after the corrections change nothing: they are what the decoder
    // reads past the end anyway.
    Bytes longer = coded;
    longer.insert(longer.end(), 16, 0);
    auto a = rebuild(text, p, coded, parsed->blocks.size());
    auto b = rebuild(text, p, longer, parsed->blocks.size());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(same_blocks(*a, *b));
    // Cut short anywhere: never a failure to read, whatever comes out.
    for (size_t n = 0; n < coded.size(); n += 1 + coded.size() / 64) {
        Bytes cut(coded.begin(), coded.begin() + static_cast<long>(n));
        auto r = rebuild(text, p, cut, parsed->blocks.size());
        if (r) {
            EXPECT_EQ(r->size(), parsed->blocks.size());
        }
    }
}

// Damaged or hostile corrections the decoder refuses, each beside the same
// corrections made sound.
TEST(ReflateCorrections, RefusedCorrections) {
    const Bytes zeros(70000, 0);
    // A match after `literals` literals at level 0 (which predicts literals).
    auto match_after = [](uint32_t literals, uint32_t length, uint32_t distance) {
        return script([=](coder::Encoder& e, Models& m) {
            e.bit(m.final_same, 1);
            e.bit(m.is_stored, 0);
            e.bit(m.count_same, 0);
            EXPECT_TRUE(e.count(m.token_count, literals + 1));
            for (uint32_t i = 0; i < literals; ++i) e.bit(m.token_same[0], 1);
            e.bit(m.token_same[0], 0);
            e.bit(m.token_kind[0], 1);
            e.tree(m.lengths.data(), 9, length - 3);
            e.bit(m.in_chain, 0);
            m.distances.put(e, distance - 1);
            e.bit(m.type_same, 1);
        });
    };
    auto stored = [](uint32_t len) {
        return script([=](coder::Encoder& e, Models& m) {
            e.bit(m.final_same, 1);
            e.bit(m.is_stored, 1);
            EXPECT_TRUE(e.count(m.stored_len, len));
        });
    };
    auto header_of = [](uint32_t n) {
        return script([=](coder::Encoder& e, Models& m) {
            e.bit(m.final_same, 1);
            e.bit(m.is_stored, 0);
            e.bit(m.count_same, 1);
            e.bit(m.type_same, 0);
            e.bit(m.type_same, 1);
            e.bit(m.header_same, 0);
            EXPECT_TRUE(e.count(m.header_len, n));
            e.tree(m.header_bytes.data(), 3, 0);
            for (uint32_t i = 0; i < n; ++i) e.tree(m.header_bytes.data(), 8, 0xFF);
        });
    };
    const Bytes abc = {'a', 'b', 'c', 'a', 'b', 'c'};
    const Bytes abd = {'a', 'b', 'c', 'a', 'b', 'd', 'x'};
    struct Case {
        const char* what;
        Bytes plain;
        Bytes coded;
        uint64_t blocks;
        bool ok;
    };
    const Case cases[] = {
        {"stored 65535", Bytes(zeros.begin(), zeros.begin() + 65535), stored(65535), 1, true},
        {"stored 65536", Bytes(zeros.begin(), zeros.begin() + 65536), stored(65536), 1, false},
        {"stored 70000", zeros, stored(70000), 1, false},
        {"stored past the chunk end", Bytes(10, 0), stored(11), 1, false},
        {"distance 3 at 3", abc, match_after(3, 3, 3), 1, true},
        {"distance 4 at 3: before the data", abc, match_after(3, 3, 4), 1, false},
        {"match past the end", abc, match_after(3, 4, 3), 1, false},
        {"match copying other bytes", abd, match_after(3, 3, 3), 1, false},
        {"distance 32768, ending on time", Bytes(zeros.begin(), zeros.begin() + 40258), match_after(40000, 258, 32768), 1, true},
        {"distance 32769", Bytes(zeros.begin(), zeros.begin() + 40258), match_after(40000, 258, 32769), 1, false},
        {"header of 290 bytes", {}, header_of(290), 1, false},
        {"header of 289 bytes that do not parse", {}, header_of(289), 1, false},
        {"a billion blocks", Bytes(10, 0), {}, 1000000000, false},
    };
    for (const Case& c : cases) {
        // Level 0 predicts only literals; the fixed strategy predicts every
        // block of these sizes fixed-code, so no header bit is read.
        auto r = rebuild(c.plain, params(0, 8, 15, true), c.coded, c.blocks);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
    }
}

// Known tokens stand in for the simulation only where they are its
// predictions: corrections, or tokens that do not reach the chunk's end,
// fail the replay that the simulation itself would pass.
TEST(ReflateCorrections, KnownTokensRefusedWhereTheyCannotStandIn) {
    const Bytes text = words(30000, 11);
    const Bytes s1 = deflate_raw(text, 1);
    auto level1 = parse(s1.data(), s1.size());
    const Bytes half = deflate_raw(Bytes(text.begin(), text.begin() + 15000), 6);
    auto shorter = parse(half.data(), half.size());
    ASSERT_TRUE(level1 && shorter);
    const Bytes padded = pad(level1->plain);
    const uint32_t end = static_cast<uint32_t>(level1->plain.size());
    struct Case {
        const char* what;
        Params p;
        const std::vector<Block>* known;
    };
    const Case cases[] = {
        {"level 1 coded at level 6: corrections", params(6), &level1->blocks},
        {"tokens of a shorter stream", params(1), &shorter->blocks},
    };
    for (const Case& c : cases) {
        const Bytes coded =
            predict(padded.data(), padded.size(), c.p, level1->blocks.data(), level1->blocks.size(), 0);
        auto sink = [](const Block&) { return true; };
        EXPECT_TRUE(recreate_each(padded.data(), padded.size(), c.p, coded.data(), coded.size(),
                                  level1->blocks.size(), 0, end, sink))
            << c.what;
        EXPECT_FALSE(recreate_each(padded.data(), padded.size(), c.p, coded.data(), coded.size(),
                                   level1->blocks.size(), 0, end, sink, c.known))
            << c.what;
    }
}

}  // namespace
}  // namespace zarn::reflate::zlib
