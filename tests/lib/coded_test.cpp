#include "lib/coded.h"

#include <gtest/gtest.h>

#include <cstring>

#include "format/block_header.h"
#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;

Bytes code(const Buf& in, size_t from = 0, bool long_matches = false, bool ultra = false) {
    Bytes out;
    compress_max_from(in.data(), in.size(), from, ultra, long_matches, out);
    return out;
}

// Restores a stream coded with history in[0, from).
Buf restore(const Bytes& stream, const Buf& in, size_t from) {
    auto total = total_uncompressed_len(stream.data(), stream.size());
    EXPECT_TRUE(total.ok());
    if (!total.ok()) return {};
    Buf out(static_cast<size_t>(*total));
    auto n = decompress_sequential_impl(stream.data(), stream.size(), out.data(), out.size(),
                                        std::span<const uint8_t>(in.data(), from));
    EXPECT_TRUE(n.ok()) << n.error().message();
    return out;
}

std::vector<format::BlockHeader> headers(const Bytes& stream) {
    std::vector<format::BlockHeader> hs;
    size_t pos = 0;
    while (pos < stream.size()) {
        auto at = format::read_block(stream.data(), stream.size(), pos);
        EXPECT_TRUE(at.ok());
        if (!at.ok()) break;
        hs.push_back(at->header);
        pos = at->next;
    }
    return hs;
}

TEST(CodedDriver, EmptyAndOneByte) {
    EXPECT_TRUE(code({}).empty());
    Buf ten(10, 'q');
    EXPECT_TRUE(code(ten, 10).empty());

    Bytes one = code({'z'});
    ASSERT_EQ(one.size(), 37u);
    auto hs = headers(one);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].version, 6);
    EXPECT_EQ(hs[0].flags, 0x23);
}

TEST(CodedDriver, FlagsOfFirstAndLaterBlocks) {
    // Text codes, random bytes are stored; only the first block starts the stream.
    Buf text = test::corpus("/usr/include", 600000);
    Buf in = test::concat({text, test::random_bytes(600000, 4), text});
    Bytes out = code(in);
    auto hs = headers(out);
    ASSERT_GT(hs.size(), 4u);
    bool stored = false, coded_later = false;
    for (size_t i = 0; i < hs.size(); ++i) {
        const uint16_t start = i == 0 ? 0x02 : 0x00;
        if (hs[i].stored()) {
            EXPECT_EQ(hs[i].flags, 0x21 | start);
            stored = true;
        } else {
            EXPECT_EQ(hs[i].version, 9);
            EXPECT_EQ(hs[i].flags, 0x60 | start);
            coded_later |= i > 0;
        }
        EXPECT_LE(hs[i].raw_len, MAX_BLOCK_SIZE);
    }
    EXPECT_TRUE(stored);
    EXPECT_TRUE(coded_later);
    EXPECT_EQ(restore(out, in, 0), in);
    EXPECT_EQ(code(in), out);  // same bytes every run
}

TEST(CodedDriver, RoundTripsAtBlockBoundaries) {
    Buf text = test::corpus("/usr/share/man/man1", 2 << 20);
    if (text.size() < 600000) text = test::corpus("/usr/include", 2 << 20);
    Buf bin = test::read_file("/bin/ls");
    for (size_t n : {2u, 9u, 10u, 17u, 65535u, 65536u, 262143u, 262144u, 262145u, 524289u}) {
        for (const Buf* src : {&text, &bin}) {
            Buf in(src->begin(), src->begin() + static_cast<std::ptrdiff_t>(std::min(n, src->size())));
            ASSERT_EQ(restore(code(in), in, 0), in) << n;
        }
    }
}

TEST(CodedDriver, ShortLiteralRunsRoundTrip) {
    // Literal runs of every length from 1 to 20 between copies of one unit,
    // the first at the very start of the buffer.
    Buf unit = test::random_bytes(24, 9);
    Buf in;
    for (size_t run_len = 1; run_len <= 20; ++run_len) {
        Buf lits = test::random_bytes(run_len, 100 + run_len);
        in.insert(in.end(), lits.begin(), lits.end());
        in.insert(in.end(), unit.begin(), unit.end());
    }
    for (size_t cut = 1; cut <= in.size(); cut += 7) {
        Buf part(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut));
        ASSERT_EQ(restore(code(part), part, 0), part) << cut;
    }
}

TEST(CodedDriver, HistoryIsReferencedNotCoded) {
    Buf text = test::corpus("/usr/include", 1 << 20);
    Buf in = test::concat({text, text});
    Bytes with_history = code(in, text.size());
    Bytes alone = code(text);
    EXPECT_LT(with_history.size() * 20, alone.size());
    EXPECT_EQ(restore(with_history, in, text.size()), Buf(text));
}

TEST(CodedDriver, LongMatchesReachFurtherThanTheWindow) {
    // [X][X][Y][Y] with Y longer than the finder's window: only long-distance
    // matches see the second Y.
    Buf x = test::random_bytes(1536 << 10, 11);
    Buf y = test::random_bytes((8 << 20) + (512 << 10), 12);
    Buf in = test::concat({x, x, y, y});
    Bytes plain = code(in, 0, false);
    Bytes far = code(in, 0, true);
    // Random bytes: what is not matched is stored.
    EXPECT_GT(plain.size(), x.size() + 2 * y.size());
    EXPECT_LT(far.size(), x.size() + y.size() + (64 << 10));
    EXPECT_EQ(restore(far, in, 0), in);
}

TEST(CodedDriver, OptimalParsePath) {
    // Text, then a stretch of another kind inside one 256 KiB block, so
    // that segments with tables of their own pay.
    Buf text = test::corpus("/usr/include", 230000);
    Buf bin = test::read_file("/bin/ls");
    bin.resize(std::min<size_t>(bin.size(), 130000));
    Buf in = test::concat({text, bin});
    const size_t from = 100000;
    Bytes out = code(in, from, true, true);
    EXPECT_EQ(restore(out, in, from), Buf(in.begin() + from, in.end()));
    EXPECT_EQ(code(in, from, true, true), out);
    auto hs = headers(out);
    size_t blocks_256k = (in.size() - from + MAX_BLOCK_SIZE - 1) / MAX_BLOCK_SIZE;
    EXPECT_GT(hs.size(), blocks_256k);  // some block was cut into segments
    for (size_t i = 0; i < hs.size(); ++i) EXPECT_EQ(hs[i].stream_start(), i == 0);
    // Smaller than the double-hash path.
    EXPECT_LT(out.size(), code(in, from, true, false).size());
    for (size_t n : {1u, 2u, 3u, 100u}) {
        Buf small(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(restore(code(small, 0, false, true), small, 0), small);
    }
    EXPECT_TRUE(code({}, 0, false, true).empty());
}

TEST(CodedDriver, LiteralsOnlyRetryRules) {
    v7_encode::EncScratch scratch;
    v7_encode::Tables tables;
    Buf raw = test::random_bytes(1000, 1);
    Bytes payload(900, 0);
    // Fewer than two sequences, or a payload at least 4 times smaller, is kept.
    EXPECT_FALSE(literals_only_if_smaller(raw, 0, {}, tables, scratch, true, payload, 1));
    Bytes small(250, 0);
    EXPECT_FALSE(literals_only_if_smaller(raw, 0, {}, tables, scratch, true, small, 5));
    // Random bytes: the estimate says about 1000 bytes, not below 900 - 64.
    EXPECT_FALSE(literals_only_if_smaller(raw, 0, {}, tables, scratch, true, payload, 5));
    // Skewed bytes whose sequence coding came out large are re-coded.
    Buf skewed(1000);
    for (size_t i = 0; i < skewed.size(); ++i) skewed[i] = static_cast<uint8_t>("aab"[i % 3] + (i % 97 == 0));
    EXPECT_TRUE(literals_only_if_smaller(skewed, 0, {}, tables, scratch, true, payload, 5));
    EXPECT_LT(payload.size(), 900u);
}

}  // namespace
}  // namespace zarn
