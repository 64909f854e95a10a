// The writer: exact bytes of the smallest blocks, the length and distance
// codes at their edges, the end of the stream, and damaged blocks.
#include <gtest/gtest.h>

#include <algorithm>

#include "deflate/deflate_reader.h"
#include "deflate/deflate_writer.h"
#include "deflate/huffman_calc.h"
#include "test_util.h"

namespace kovrin::deflate {
namespace {

using kovrin_error::ExitCode;
using test::Bytes;

DeflateTokenBlock fixed(std::vector<DeflateToken> tokens, bool last = true) {
    DeflateTokenBlock b;
    b.type = DeflateTokenBlockType::StaticHuffman;
    b.tokens = std::move(tokens);
    b.last = last;
    return b;
}

Bytes write(const std::vector<DeflateTokenBlock>& blocks) {
    DeflateWriter w;
    for (const auto& b : blocks) EXPECT_TRUE(w.encode_block(b).ok());
    return w.finish().first;
}

TEST(DeflateWriter, SmallestBlocks) {
    DeflateTokenBlock stored;
    stored.last = true;
    EXPECT_EQ(write({stored}), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(write({fixed({})}), (Bytes{0x03, 0x00}));
    // A stored block after a partial byte starts on the next byte boundary.
    stored.uncompressed = {'h', 'i'};
    EXPECT_EQ(write({fixed({}, false), stored}), (Bytes{0x02, 0x04, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'}));
}

TEST(DeflateWriter, LengthAndDistanceEdgesRoundTrip) {
    // Every length 3-258 and the distances at each code's edges, parsed back exactly.
    std::vector<DeflateToken> tokens(32768 + 300, DeflateToken::literal('q'));
    for (uint32_t len = 3; len <= 258; ++len) tokens.push_back(DeflateToken::reference(DeflateTokenReference::make(len, 1)));
    for (uint32_t d : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 24576u, 24577u, 32767u, 32768u})
        tokens.push_back(DeflateToken::reference(DeflateTokenReference::make(258, d)));
    const Bytes out = write({fixed(tokens)});
    DeflateParser parser(uint64_t{1} << 30);
    auto r = parser.parse(out);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->blocks[0].tokens, tokens);
    EXPECT_EQ(r->compressed_size, out.size());

    // 258 takes symbol 285 and no extra bits: 3 + 8 (literal) + 8 + 5 + 7 bits.
    DeflateWriter w;
    ASSERT_TRUE(w.encode_block(fixed({DeflateToken::literal('a'), DeflateToken::reference(DeflateTokenReference::make(258, 1))}, false)).ok());
    auto [bytes, bits] = w.finish();
    EXPECT_EQ(bytes.size(), 4u);
    EXPECT_EQ(bits, 31u % 8);
}

TEST(DeflateWriter, FinishCountsTheBitsOfTheLastByte) {
    struct Case {
        uint32_t bits, bytes, last;
    };
    for (const Case c : {Case{10, 2, 2}, Case{16, 2, 0}, Case{0, 0, 0}, Case{1, 1, 1}, Case{39, 5, 7}}) {
        BitWriter w;
        for (uint32_t i = 0; i < c.bits; ++i) w.put(1, 1);
        auto [out, last] = w.finish();
        EXPECT_EQ(out.size(), c.bytes) << c.bits;
        EXPECT_EQ(last, c.last) << c.bits;
    }
    BitWriter shifted(3);  // a piece starting 3 bits into its byte
    shifted.put(0x1F, 5);
    EXPECT_EQ(shifted.finish(), std::make_pair(Bytes{0xF8}, 0u));
}

TEST(DeflateWriter, BytesTakenMidwayAndWritingGoesOn) {
    // The writer grows its bytes ahead of those written: what output() and
    // whole_bytes() report, and what follows them, must not see that room.
    BitWriter w(3);
    w.put(0x1F, 5);
    EXPECT_EQ(w.whole_bytes(), 1u);
    w.put(0xABCD, 16);
    w.flush_whole_bytes();
    EXPECT_EQ(w.output(), (Bytes{0xF8, 0xCD, 0xAB}));
    w.put(1, 3);
    EXPECT_EQ(w.whole_bytes(), 3u);
    const uint8_t raw[] = {'x', 'y'};
    w.pad(0);
    w.put_bytes(raw, 2);
    EXPECT_EQ(w.output().size(), 6u);
    for (uint32_t i = 0; i < 100; ++i) w.put(0x15555555, 30);  // bits 1010... from every even place
    auto [bytes, bits] = w.finish();
    ASSERT_EQ(bytes.size(), 6u + 375u);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{0xF8, 0xCD, 0xAB, 0x01, 'x', 'y'}));
    EXPECT_TRUE(std::all_of(bytes.begin() + 6, bytes.end(), [](uint8_t b) { return b == 0x55; }));
}

TEST(DeflateWriter, DamagedBlocksFailWithoutUndefinedBehaviour) {
    for (uint16_t d : {uint16_t{0}, uint16_t{32769}, uint16_t{65535}}) {
        DeflateWriter w;
        auto r = w.encode_block(fixed({DeflateToken::reference(DeflateTokenReference{d, 0})}));
        ASSERT_FALSE(r.ok()) << d;
        EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidDeflate);
        EXPECT_EQ(r.error().message().rfind("Invalid distance code\n at ", 0), 0u);
    }
    // Codes up to 31 bits come out; 32 is refused.
    std::vector<uint8_t> lengths(40, 31);
    EXPECT_TRUE(calc_huffman_codes(lengths).ok());
    lengths[7] = 32;
    auto r = calc_huffman_codes(lengths);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("Invalid Huffman code lengths\n at ", 0), 0u);
}

// A dynamic block of the literal code {'A', end of block} (after the
// literal entries given) and the distance entries given, holding 'A' 'A'.
DeflateTokenBlock dynamic_block(std::vector<std::pair<TreeCodeType, uint8_t>> lit_entries,
                                const std::vector<std::pair<TreeCodeType, uint8_t>>& dist_entries, uint32_t num_dist) {
    DeflateTokenBlock b;
    b.type = DeflateTokenBlockType::DynamicHuffman;
    b.last = true;
    HuffmanOriginalEncoding& h = b.huffman_encoding;
    h.lengths = std::move(lit_entries);
    h.lengths.insert(h.lengths.end(), dist_entries.begin(), dist_entries.end());
    h.num_literals = 257;
    h.num_dist = num_dist;
    h.num_code_lengths = 19;
    h.code_lengths.fill(0);
    for (uint32_t s : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 18u}) h.code_lengths[s] = 3;
    b.tokens = {DeflateToken::literal('A'), DeflateToken::literal('A')};
    return b;
}

// Analysis writes only complete codes: a header from a damaged record whose
// codes are not is refused rather than written with symbols of no bits;
// the two codes deflate lets leave space free are written, as inflate reads them.
TEST(DeflateWriter, HeadersOfIncompleteCodes) {
    using E = std::vector<std::pair<TreeCodeType, uint8_t>>;
    const E lit = {{TreeCodeType::ZeroLong, 65}, {TreeCodeType::Code, 1}, {TreeCodeType::ZeroLong, 138},
                   {TreeCodeType::ZeroLong, 52}, {TreeCodeType::Code, 1}};
    E lit_over = lit;  // a third literal of one bit
    lit_over[0] = {TreeCodeType::ZeroLong, 64};
    lit_over.insert(lit_over.begin() + 1, {TreeCodeType::Code, 1});
    E lit_free = lit;  // 'A' of two bits, a pattern left free
    lit_free[1] = {TreeCodeType::Code, 2};
    E too_long = lit;  // lengths above 15 only damage gives
    too_long[1] = {TreeCodeType::Code, 16};
    too_long[4] = {TreeCodeType::Code, 16};
    struct Case {
        const char* name;
        DeflateTokenBlock block;
        bool written;
    };
    const Case cases[] = {
        {"complete codes", dynamic_block(lit, {{TreeCodeType::Code, 1}, {TreeCodeType::Code, 1}}, 2), true},
        {"one distance code of one bit", dynamic_block(lit, {{TreeCodeType::Code, 1}}, 1), true},
        {"no distance code", dynamic_block(lit, {{TreeCodeType::Code, 0}}, 1), true},
        {"over-full literal code", dynamic_block(lit_over, {{TreeCodeType::Code, 1}, {TreeCodeType::Code, 1}}, 2), false},
        {"literal code with space free", dynamic_block(lit_free, {{TreeCodeType::Code, 1}, {TreeCodeType::Code, 1}}, 2),
         false},
        {"one distance code of two bits", dynamic_block(lit, {{TreeCodeType::Code, 2}}, 1), false},
        {"three distance codes of one bit", dynamic_block(lit, {{TreeCodeType::Repeat, 3}}, 3), false},
        {"lengths above 15", dynamic_block(too_long, {{TreeCodeType::Code, 1}, {TreeCodeType::Code, 1}}, 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeflateWriter w;
        auto r = w.encode_block(c.block);
        if (!c.written) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidDeflate);
            EXPECT_EQ(r.error().message().rfind("Invalid Huffman code lengths\n at ", 0), 0u) << r.error().message();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().message();
        const Bytes out = w.finish().first;
        const auto oracle = test::zlib_inflate(out.data(), out.size());
        ASSERT_TRUE(oracle.ok);
        EXPECT_EQ(oracle.plain, test::bytes_of("AA"));
        EXPECT_EQ(oracle.consumed, out.size());
    }
}

TEST(HuffmanCodes, CanonicalAndBitReversed) {
    // RFC 1951's example: lengths (3,3,3,3,3,2,4,4) give 010 011 100 101 110 00 1110 1111.
    auto codes = calc_huffman_codes(std::vector<uint8_t>{3, 3, 3, 3, 3, 2, 4, 4});
    ASSERT_TRUE(codes.ok());
    EXPECT_EQ(codes.value(), (std::vector<uint16_t>{0b010, 0b110, 0b001, 0b101, 0b011, 0b00, 0b0111, 0b1111}));
}

TEST(CalcBitLengths, Table) {
    struct Case {
        std::vector<uint16_t> freq;
        uint32_t max_bits;
        std::vector<uint8_t> lengths;
    };
    const Case cases[] = {
        {{3, 1, 1}, 15, {1, 2, 2}},
        {{0, 0, 0, 0, 0, 9, 0, 0}, 15, {1, 0, 0, 0, 0, 1}},  // a lone symbol pairs with symbol 0
        {{7}, 15, {1, 1}},
        {{0, 0, 0}, 15, {1, 1}},
        {{}, 15, {1, 1}},
        {{5, 5, 5, 5}, 15, {2, 2, 2, 2}},
        {{2, 0, 2, 0}, 7, {1, 0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(calc_bit_lengths(c.freq, c.max_bits), c.lengths);
}

// Sum of 2^(max - length) over used symbols, against 2^max for a complete code.
uint64_t kraft(const std::vector<uint8_t>& lengths, uint32_t max) {
    uint64_t sum = 0;
    for (uint8_t l : lengths)
        if (l) sum += uint64_t{1} << (max - l);
    return sum;
}

TEST(CalcBitLengths, OverflowFixUpCountsLeavesOnly) {
    // Fibonacci frequencies make a tree one leaf deeper per symbol.
    std::vector<uint16_t> fib = {1, 1};
    while (fib.size() < 10) fib.push_back(static_cast<uint16_t>(fib[fib.size() - 1] + fib[fib.size() - 2]));
    std::vector<uint8_t> free_depths = calc_bit_lengths(fib, 15);
    EXPECT_EQ(*std::max_element(free_depths.begin(), free_depths.end()), 9);

    // Deepest leaves one level below the limit: a complete code within it.
    auto one_below = calc_bit_lengths(fib, 8);
    EXPECT_LE(*std::max_element(one_below.begin(), one_below.end()), 8);
    EXPECT_EQ(kraft(one_below, 8), uint64_t{1} << 8);

    // Leaves several levels below: too few steps, an over-full code, returned as computed.
    auto deep = calc_bit_lengths(fib, 5);
    EXPECT_LE(*std::max_element(deep.begin(), deep.end()), 5);
    EXPECT_GT(kraft(deep, 5), uint64_t{1} << 5);
    EXPECT_EQ(deep.size(), fib.size());
}

}  // namespace
}  // namespace kovrin::deflate
