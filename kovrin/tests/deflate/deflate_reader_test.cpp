// The parser: block kinds, start bits, consumed bytes, rollback, the limit
// and the cap, and every refusal with its code and text.
#include <gtest/gtest.h>

#include <algorithm>

#include "deflate/deflate_reader.h"
#include "deflate/deflate_writer.h"
#include "kovrin.h"
#include "test_util.h"

namespace kovrin::deflate {
namespace {

using kovrin_error::ExitCode;
using test::Bits;
using test::Bytes;
using test::fixed_symbol;

constexpr uint64_t kNoLimit = uint64_t{1} << 40;

struct Parsed {
    kovrin_error::Result<DeflateContents> result;
    Bytes plain;
    bool final_block = false;
};

Parsed parse(const Bytes& in, uint64_t limit = kNoLimit, uint64_t cap = kPlainTextCap) {
    DeflateParser parser(limit, {}, cap);
    auto r = parser.parse(in);
    auto text = parser.plain_text().text();
    return Parsed{std::move(r), Bytes(text.begin(), text.end()), parser.final_block_read()};
}

// A fixed block holding these symbols (literals, or lengths and distances
// given as raw pieces through `extra`), then the end-of-block code.
Bits& fixed_block(Bits& b, bool last, const std::string& literals) {
    b.put(last ? 1 : 0, 1).put(1, 2);
    for (unsigned char c : literals) fixed_symbol(b, c);
    return fixed_symbol(b, 256);
}

// A dynamic header whose literal code is {'A', end of block} and whose
// distance code is given; symbols 1 and 18 of the code-length code have length 1.
Bits dynamic_header(bool last, const std::vector<std::pair<TreeCodeType, uint8_t>>& dist_entries, uint32_t num_dist) {
    HuffmanOriginalEncoding h;
    h.lengths = {{TreeCodeType::ZeroLong, 65}, {TreeCodeType::Code, 1}, {TreeCodeType::ZeroLong, 138},
                 {TreeCodeType::ZeroLong, 52}, {TreeCodeType::Code, 1}};
    h.lengths.insert(h.lengths.end(), dist_entries.begin(), dist_entries.end());
    h.num_literals = 257;
    h.num_dist = num_dist;
    h.num_code_lengths = 18;
    h.code_lengths[1] = 1;
    h.code_lengths[18] = 1;
    Bits b;
    b.put(last ? 1 : 0, 1).put(2, 2);
    EXPECT_TRUE(h.write(b.w).ok());
    return b;
}

void expect_error(const Parsed& p, ExitCode code, const std::string& text) {
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().exit_code(), code);
    EXPECT_EQ(p.result.error().message().substr(0, text.size() + 5), text + "\n at ") << p.result.error().message();
}

TEST(DeflateParser, Refusals) {
    const Bytes text = test::bytes_of(std::string(2000, 'x') + "the quick brown fox jumps over the lazy dog");
    Bytes cut = test::zlib_deflate(text);
    cut.resize(cut.size() / 2);

    Bits bad_fill;
    fixed_block(bad_fill, true, "A").put(0x20, 6);
    Bits type3;
    type3.put(1, 1).put(3, 2);
    Bits long284;  // 284 with all five extra bits set codes 258
    fixed_block(long284, true, "");
    long284 = Bits();
    long284.put(1, 1).put(1, 2);
    fixed_symbol(long284, 'a');
    fixed_symbol(long284, 284).put(31, 5).code(0, 5);
    fixed_symbol(long284, 256);
    Bits len286;
    len286.put(1, 1).put(1, 2);
    fixed_symbol(len286, 286);
    Bits dist30;
    dist30.put(1, 1).put(1, 2);
    fixed_symbol(dist30, 'a');
    fixed_symbol(dist30, 257).code(30, 5);
    Bits too_far;  // "ab", then length 3 at distance 3
    too_far.put(1, 1).put(1, 2);
    fixed_symbol(fixed_symbol(too_far, 'a'), 'b');
    fixed_symbol(too_far, 257).code(2, 5);
    fixed_symbol(too_far, 256);
    Bits lone_dist = dynamic_header(true, {{TreeCodeType::Code, 1}}, 1);
    Bits stored_fill;
    stored_fill.put(1, 1).put(0, 2).put(1, 1);

    struct Case {
        const char* name;
        Bytes input;
        ExitCode code;
        const char* text;
    };
    const Case cases[] = {
        {"empty", {}, ExitCode::ShortRead, "failed to fill whole buffer"},
        {"cut in first block", cut, ExitCode::ShortRead, "failed to fill whole buffer"},
        {"stored header cut", {0x01, 0x00, 0x00, 0xFF}, ExitCode::ShortRead, "failed to fill whole buffer"},
        {"stored bytes cut", {0x01, 0x02, 0x00, 0xFD, 0xFF, 0x41}, ExitCode::ShortRead, "failed to fill whole buffer"},
        {"fill bit after final block", bad_fill.bytes(), ExitCode::NonZeroPadding, "nonzero padding found at end of stream"},
        {"fill bit before stored bytes", stored_fill.bytes(), ExitCode::NonZeroPadding,
         "nonzero padding found before uncompressed block"},
        {"NLEN not the complement", {0x01, 0x00, 0x00, 0xFF, 0xFE}, ExitCode::InvalidDeflate, "Block length mismatch"},
        {"block type 3", type3.bytes(), ExitCode::InvalidDeflate, "Invalid block type"},
        {"284 with extra 31", long284.bytes(), ExitCode::InvalidDeflate, "Non-standard 258 length code"},
        {"length symbol 286", len286.bytes(), ExitCode::InvalidDeflate, "Invalid length code"},
        {"distance symbol 30", dist30.bytes(), ExitCode::InvalidDeflate, "Invalid distance code"},
        {"distance past the text", too_far.bytes(), ExitCode::InvalidDeflate, "Invalid distance in reference"},
        {"lone distance code", lone_dist.bytes(), ExitCode::InvalidDeflate, "Invalid Huffman code lengths"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(parse(c.input), c.code, c.text);
        // With input to spare the tokens are read whole from the register:
        // a refusal there is the same.
        if (c.code == ExitCode::InvalidDeflate) {
            Bytes padded = c.input;
            padded.resize(padded.size() + 16, 0);
            expect_error(parse(padded), c.code, c.text);
        }
    }
}

TEST(DeflateParser, TokenDecoderErrorsCarryTheParsersPlaceToo) {
    Bits dist30;
    dist30.put(1, 1).put(1, 2);
    fixed_symbol(dist30, 'a');
    fixed_symbol(dist30, 257).code(30, 5);
    auto p = parse(dist30.bytes());
    ASSERT_FALSE(p.result.ok());
    const std::string& m = p.result.error().message();
    size_t first = m.find("\n at "), second = m.find("\n at ", first + 1);
    ASSERT_NE(second, std::string::npos) << m;
    EXPECT_EQ(m.find("\n at ", second + 1), std::string::npos) << m;
    EXPECT_EQ(m.compare(first + 5, 27, "deflate/deflate_reader.cpp:"), 0) << m;
    EXPECT_EQ(m.compare(second + 5, 27, "deflate/deflate_reader.cpp:"), 0) << m;
}

TEST(DeflateParser, FixedBlockOfOneLiteral) {
    Bits b;
    fixed_block(b, true, "A");
    Bytes in = b.bytes();
    ASSERT_EQ(in.size(), 3u);  // 18 bits and 6 fill bits
    in.insert(in.end(), {0xFF, 0xFF});  // bytes after the stream are not looked at
    auto p = parse(in);
    ASSERT_TRUE(p.result.ok()) << p.result.error().message();
    const DeflateContents& c = p.result.value();
    ASSERT_EQ(c.blocks.size(), 1u);
    EXPECT_EQ(c.blocks[0].type, DeflateTokenBlockType::StaticHuffman);
    EXPECT_TRUE(c.blocks[0].last);
    EXPECT_EQ(c.blocks[0].tokens, std::vector<DeflateToken>{DeflateToken::literal('A')});
    EXPECT_EQ(c.block_start_bits, std::vector<uint64_t>{0});
    EXPECT_EQ(c.compressed_size, 3u);
    EXPECT_EQ(p.plain, test::bytes_of("A"));
    EXPECT_TRUE(p.final_block);
}

TEST(DeflateParser, DynamicBlockKeepsItsHeader) {
    Bits b = dynamic_header(true, {{TreeCodeType::Code, 1}, {TreeCodeType::Code, 1}}, 2);
    b.put(0, 1).put(0, 1).put(1, 1);  // 'A', 'A', end of block
    const Bytes in = b.bytes();
    auto p = parse(in);
    ASSERT_TRUE(p.result.ok()) << p.result.error().message();
    ASSERT_EQ(p.result->blocks.size(), 1u);
    const DeflateTokenBlock& block = p.result->blocks[0];
    EXPECT_EQ(block.type, DeflateTokenBlockType::DynamicHuffman);
    EXPECT_EQ(block.huffman_encoding.num_code_lengths, 18u);
    EXPECT_EQ(block.huffman_encoding.lengths.size(), 7u);
    EXPECT_EQ(block.huffman_encoding.lengths[2], std::make_pair(TreeCodeType::ZeroLong, uint8_t{138}));
    EXPECT_EQ(p.plain, test::bytes_of("AA"));
    DeflateWriter w;
    ASSERT_TRUE(w.encode_block(block).ok());
    EXPECT_EQ(w.finish().first, in);
}

TEST(DeflateParser, StoredBlockOfNoBytes) {
    auto p = parse({0x01, 0x00, 0x00, 0xFF, 0xFF});
    ASSERT_TRUE(p.result.ok());
    ASSERT_EQ(p.result->blocks.size(), 1u);
    EXPECT_EQ(p.result->blocks[0].type, DeflateTokenBlockType::Stored);
    EXPECT_TRUE(p.result->blocks[0].uncompressed.empty());
    EXPECT_EQ(p.result->compressed_size, 5u);
}

TEST(DeflateParser, References) {
    // 285 gives 258; a distance equal to the text so far copies from its first byte.
    Bits b;
    b.put(1, 1).put(1, 2);
    fixed_symbol(fixed_symbol(b, 'a'), 'b');
    fixed_symbol(b, 257).code(1, 5);  // length 3, distance 2
    fixed_symbol(b, 285).code(0, 5);  // length 258, distance 1
    fixed_symbol(b, 256);
    auto p = parse(b.bytes());
    ASSERT_TRUE(p.result.ok()) << p.result.error().message();
    const auto& tokens = p.result->blocks[0].tokens;
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[2].reference(), DeflateTokenReference::make(3, 2));
    EXPECT_EQ(tokens[3].reference(), DeflateTokenReference::make(258, 1));
    EXPECT_EQ(p.plain, test::bytes_of("ababa" + std::string(258, 'a')));
}

TEST(DeflateParser, CutInSecondBlockKeepsTheFirst) {
    Bits b;
    fixed_block(b, false, "A");  // 18 bits
    fixed_block(b, true, "BC");
    Bytes in = b.bytes();
    for (size_t keep : {size_t{3}, size_t{4}, in.size() - 1}) {
        SCOPED_TRACE(keep);
        auto p = parse(Bytes(in.begin(), in.begin() + static_cast<long>(keep)));
        ASSERT_TRUE(p.result.ok()) << p.result.error().message();
        EXPECT_EQ(p.result->blocks.size(), 1u);
        EXPECT_EQ(p.result->compressed_size, 2u);  // the byte holding bits 16-18 is not counted
        EXPECT_EQ(p.plain, test::bytes_of("A"));
        EXPECT_FALSE(p.final_block);
    }
    auto whole = parse(in);
    ASSERT_TRUE(whole.result.ok());
    EXPECT_EQ(whole.result->block_start_bits, (std::vector<uint64_t>{0, 18}));
    EXPECT_EQ(whole.plain, test::bytes_of("ABC"));
}

TEST(DeflateParser, LimitAndCap) {
    Bits two;
    fixed_block(two, false, "AB");
    fixed_block(two, true, "CDEFG");
    const Bytes in = two.bytes();
    Bits one;
    fixed_block(one, true, "CDEFG");

    // Limit N: more than N plain bytes in the first block is an error; after
    // a complete block the result is that block.
    expect_error(parse(one.bytes(), 3), ExitCode::PlainTextLimit, "Plain text limit exceeded");
    auto limited = parse(in, 3);
    ASSERT_TRUE(limited.result.ok());
    EXPECT_EQ(limited.result->blocks.size(), 1u);
    EXPECT_EQ(limited.plain, test::bytes_of("AB"));
    EXPECT_FALSE(limited.final_block);
    auto exact = parse(in, 7);
    ASSERT_TRUE(exact.result.ok());
    EXPECT_EQ(exact.result->blocks.size(), 2u);

    // The cap fails outright, also after a complete block, and binds stored blocks too.
    expect_error(parse(in, kNoLimit, 3), ExitCode::PlainTextLimit, "Plain text of 4 GiB or more");
    expect_error(parse(in, 3, 3), ExitCode::PlainTextLimit, "Plain text of 4 GiB or more");
    const Bytes stored = {0x00, 0x02, 0x00, 0xFD, 0xFF, 'A', 'B', 0x01, 0x02, 0x00, 0xFD, 0xFF, 'C', 'D'};
    auto stored_limit = parse(stored, 1);
    ASSERT_TRUE(stored_limit.result.ok());  // stored blocks do not test the limit
    EXPECT_EQ(stored_limit.plain, test::bytes_of("ABCD"));
    expect_error(parse(stored, kNoLimit, 3), ExitCode::PlainTextLimit, "Plain text of 4 GiB or more");
}

TEST(DeflateParser, ZlibStreamsAtBoundarySizes) {
    Bytes text;
    for (int i = 0; text.size() < 300000; ++i) {
        std::string line = "line " + std::to_string(i * 7919 % 1000) + " of the parser's own test text\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    for (size_t n : {size_t{0}, size_t{1}, size_t{257}, size_t{32768}, size_t{32769}, size_t{65536}, text.size()}) {
        for (int level : {0, 1, 6, 9}) {
            SCOPED_TRACE(std::to_string(n) + " bytes at level " + std::to_string(level));
            Bytes plain(text.begin(), text.begin() + static_cast<long>(n));
            Bytes stream = test::zlib_deflate(plain, level);
            auto p = parse(stream);
            ASSERT_TRUE(p.result.ok()) << p.result.error().message();
            EXPECT_EQ(p.plain, plain);
            EXPECT_EQ(p.result->compressed_size, stream.size());
            DeflateWriter w;
            for (const auto& b : p.result->blocks) ASSERT_TRUE(w.encode_block(b).ok());
            EXPECT_EQ(w.finish().first, stream);
        }
    }
}

// Codes longer than the bits looked up at once end through the tree: bytes
// of steeply falling frequencies get literal codes of up to 15 bits, and
// references at as steeply falling distances long distance codes.
TEST(DeflateParser, LongCodesEndThroughTheTree) {
    Bytes text;
    uint32_t seed = 7;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // Byte k, for k < 24, about once in 2^(k/1.5) draws: a geometric spread.
    auto draw = [&] {
        uint32_t k = 0;
        while (k < 23 && rnd() % 3 != 0) ++k;
        return static_cast<uint8_t>('A' + k);
    };
    for (int i = 0; i < 150000; ++i) text.push_back(draw());
    for (bool references : {false, true}) {
        SCOPED_TRACE(references ? "references" : "literals only");
        Bytes plain = text;
        if (references) {
            // Copies of 4 bytes from the spread of distances too.
            for (size_t at = 40000; at + 4 < plain.size(); at += 9) {
                const size_t dist = size_t{1} << (draw() - 'A' + 1) / 2 % 15;
                for (size_t i = 0; i < 4; ++i) plain[at + i] = plain[at + i - dist];
            }
        }
        const Bytes stream = test::zlib_deflate(plain, 9, references ? Z_DEFAULT_STRATEGY : Z_HUFFMAN_ONLY);
        auto p = parse(stream);
        ASSERT_TRUE(p.result.ok()) << p.result.error().message();
        EXPECT_EQ(p.plain, plain);
        uint8_t longest_lit = 0, longest_dist = 0;
        for (const auto& b : p.result->blocks) {
            if (b.type != DeflateTokenBlockType::DynamicHuffman) continue;
            auto [lit, dist] = b.huffman_encoding.get_literal_distance_lengths();
            longest_lit = std::max(longest_lit, *std::max_element(lit.begin(), lit.end()));
            longest_dist = std::max(longest_dist, *std::max_element(dist.begin(), dist.end()));
        }
        EXPECT_GT(uint32_t{longest_lit}, kFastSymbolBits);
        if (references) {
            EXPECT_GT(uint32_t{longest_dist}, 5u);
        }
    }
}

TEST(HuffmanOriginalEncoding, RepeatAfterAZeroRunRepeatsZero) {
    HuffmanOriginalEncoding h;
    h.num_literals = 2;
    h.num_dist = 20;
    h.lengths = {{TreeCodeType::Code, 7}, {TreeCodeType::ZeroLong, 11}, {TreeCodeType::Repeat, 3},
                 {TreeCodeType::ZeroShort, 3}, {TreeCodeType::Code, 2}, {TreeCodeType::Repeat, 3}};
    auto [lit, dist] = h.get_literal_distance_lengths();
    EXPECT_EQ(lit, (std::vector<uint8_t>{7, 0}));
    EXPECT_EQ(dist, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2}));
    h.lengths = {{TreeCodeType::Repeat, 3}};  // nothing before it: repeats 0
    EXPECT_EQ(h.get_literal_distance_lengths().first, (std::vector<uint8_t>{0, 0}));
}

// Where the two readings of a repeat right after a zero run differ, the
// one that gives complete codes: inflate's (0) first, else the last explicit
// length, as the engine read every such repeat before; inflate's when
// neither does.
TEST(HuffmanOriginalEncoding, ReadingOfARepeatAfterAZeroRun) {
    using E = std::vector<std::pair<TreeCodeType, uint8_t>>;
    const E one_bit_distances = {{TreeCodeType::Code, 1}, {TreeCodeType::Code, 1}};
    struct Case {
        const char* name;
        E literal_entries;
        std::vector<uint8_t> literals;
    };
    const Case cases[] = {
        {"complete as inflate reads it",
         {{TreeCodeType::Code, 1}, {TreeCodeType::ZeroShort, 3}, {TreeCodeType::Repeat, 3}, {TreeCodeType::Repeat, 3},
          {TreeCodeType::Code, 1}},
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"complete only as read before",
         {{TreeCodeType::Code, 3}, {TreeCodeType::ZeroShort, 3}, {TreeCodeType::Repeat, 3}, {TreeCodeType::Repeat, 4}},
         {3, 0, 0, 0, 3, 3, 3, 3, 3, 3, 3}},
        {"complete neither way",
         {{TreeCodeType::Code, 3}, {TreeCodeType::ZeroShort, 3}, {TreeCodeType::Repeat, 3}, {TreeCodeType::Code, 3}},
         {3, 0, 0, 0, 0, 0, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HuffmanOriginalEncoding h;
        h.lengths = c.literal_entries;
        h.lengths.insert(h.lengths.end(), one_bit_distances.begin(), one_bit_distances.end());
        h.num_literals = static_cast<uint32_t>(c.literals.size());
        h.num_dist = 2;
        auto [lit, dist] = h.get_literal_distance_lengths();
        EXPECT_EQ(lit, c.literals);
        EXPECT_EQ(dist, (std::vector<uint8_t>{1, 1}));
    }
}

// A dynamic block whose literal code is {'a', end of block}: 97 zeros (18),
// 'a', 138 zeros (18), 10 and 7 zeros (17), then a repeat (16) of the zero
// before it for 3 more; two distance lengths of 1; the tokens 'a', 'a'.
const Bytes kRepeatAfterZeros = {0x05, 0xc1, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00,
                                 0xa0, 0xad, 0xfc, 0xef, 0x51, 0x00, 0x02};

TEST(DeflateParser, RepeatAfterAZeroRunAsInflateReadsIt) {
    const auto oracle = test::zlib_inflate(kRepeatAfterZeros.data(), kRepeatAfterZeros.size());
    ASSERT_TRUE(oracle.ok);
    ASSERT_EQ(oracle.plain, test::bytes_of("aa"));
    ASSERT_EQ(oracle.consumed, kRepeatAfterZeros.size());
    const Parsed p = parse(kRepeatAfterZeros);
    ASSERT_TRUE(p.result.ok()) << p.result.error().message();
    EXPECT_EQ(p.plain, oracle.plain);
    EXPECT_EQ(p.result->compressed_size, kRepeatAfterZeros.size());
    ASSERT_EQ(p.result->blocks.size(), 1u);
    const auto& entries = p.result->blocks[0].huffman_encoding.lengths;
    ASSERT_GE(entries.size(), 6u);
    EXPECT_EQ(entries[5], std::make_pair(TreeCodeType::Repeat, uint8_t{3}));
    DeflateWriter w;
    for (const auto& b : p.result->blocks) ASSERT_TRUE(w.encode_block(b).ok());
    EXPECT_EQ(w.finish().first, kRepeatAfterZeros);
    // The engine re-creates it from its record, bit for bit.
    auto a = stream_processor::kovrin_whole_deflate_stream(kRepeatAfterZeros, {kNoLimit, 4096, true});
    ASSERT_TRUE(a.ok()) << a.error().message();
    auto back = stream_processor::recreate_whole_deflate_stream(p.plain, a.value().first.corrections);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), kRepeatAfterZeros);
}

// A stream inflate refuses ("invalid literal/lengths set"): literal 0 of 3
// bits, 3 zeros (17), then a repeat (16) for 3 more whose code is complete
// only as the last explicit length (3 bits for 4-6), 249 zeros (18), the end
// of block of 1 bit; two distance lengths of 1; the tokens 4, 0. The engine
// read every such repeat so before, and kept records of streams like it:
// kRecordAsBefore is this stream's, as 0.31.1 made it.
const Bytes kRepeatAfterZerosAsBefore = {0x05, 0xc1, 0x25, 0x01, 0x00, 0x00, 0x00, 0x03,
                                         0xb0, 0x0b, 0xe8, 0x1f, 0x79, 0x5b, 0x03};
const Bytes kRecordAsBefore = {0x00, 0x00, 0x04, 0x00, 0x02, 0x04, 0x00, 0x00, 0x02, 0x40, 0x01,
                               0x04, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00,
                               0x14, 0x97, 0x18, 0x5c, 0x8d, 0x40, 0xdb, 0x30, 0x67};

TEST(DeflateParser, RepeatAfterAZeroRunAsReadBefore) {
    ASSERT_FALSE(test::zlib_inflate(kRepeatAfterZerosAsBefore.data(), kRepeatAfterZerosAsBefore.size()).ok);
    const Parsed p = parse(kRepeatAfterZerosAsBefore);
    ASSERT_TRUE(p.result.ok()) << p.result.error().message();
    EXPECT_EQ(p.plain, (Bytes{4, 0}));
    EXPECT_EQ(p.result->compressed_size, kRepeatAfterZerosAsBefore.size());
    ASSERT_EQ(p.result->blocks.size(), 1u);
    const auto lit = p.result->blocks[0].huffman_encoding.get_literal_distance_lengths().first;
    EXPECT_EQ(Bytes(lit.begin(), lit.begin() + 8), (Bytes{3, 0, 0, 0, 3, 3, 3, 0}));
    DeflateWriter w;
    ASSERT_TRUE(w.encode_block(p.result->blocks[0]).ok());
    EXPECT_EQ(w.finish().first, kRepeatAfterZerosAsBefore);

    // Analysis writes the record it wrote before, and that record re-creates the stream.
    auto a = stream_processor::kovrin_whole_deflate_stream(kRepeatAfterZerosAsBefore, {kNoLimit, 4096, true});
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a.value().first.corrections, kRecordAsBefore);
    auto back = stream_processor::recreate_whole_deflate_stream(p.plain, kRecordAsBefore);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), kRepeatAfterZerosAsBefore);
}

}  // namespace
}  // namespace kovrin::deflate
