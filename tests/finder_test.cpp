#include "finder.h"

#include <gtest/gtest.h>

#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "support.h"
#include "token_oracle.h"

namespace zarn {
namespace {

using test::Buf;
using test::Tok;

TEST(Finder, WindowText) {
    struct Case {
        const char* text;
        size_t want;
    } cases[] = {
        {nullptr, 131072},
        {"", 131072},
        {"0", 1},
        {"+0", 1},
        {"1", 1},
        {"8", 8},
        {"4096", 4096},
        {"+4096", 4096},
        {"0004096", 4096},
        {"131071", 131071},
        {"131072", 131072},
        {"131073", 131072},
        {"999999", 131072},
        {"18446744073709551615", 131072},
        {"18446744073709551616", 131072},  // not a u64
        {"99999999999999999999999", 131072},
        {"+", 131072},
        {"++5", 131072},
        {"-5", 131072},
        {"-0", 131072},
        {"4k", 131072},
        {" 4096", 131072},
        {"4096 ", 131072},
        {"0x100", 131072},
        {"40\xff", 131072},
    };
    for (const auto& c : cases) EXPECT_EQ(finder::parse_window(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(Finder, CommonPrefix) {
    Buf a = test::random_bytes(64, 1);
    for (size_t n : {0, 1, 7, 8, 9, 16, 23, 40}) {
        for (size_t diff = 0; diff <= 41; ++diff) {
            Buf b = a;
            if (diff < b.size()) b[diff] ^= 0x10;
            EXPECT_EQ(common_prefix(a.data(), b.data(), n), std::min(n, diff)) << n << " " << diff;
        }
    }
}

// Token bytes and length extensions at the edges of the short and long forms.
TEST(Finder, TokenEmission) {
    struct Case {
        unsigned base;
        size_t lit, len;
        uint32_t d;
        std::vector<uint8_t> tokens, extras;
    } cases[] = {
        {21, 0, 7, 8, {0x08}, {}},
        {21, 6, 20, 9, {0x76}, {}},
        {21, 7, 21, 0xFFFF, {0x7F}, {0, 0}},
        {21, 261, 275, 0x10000, {0xFF}, {254, 254}},
        {21, 262, 276, 0x1FFFF, {0xFF}, {255, 0, 0, 255, 0, 0}},
        {21, 65797, 530, 100, {0x7F}, {255, 0xFF, 0xFF, 255, 254, 0}},  // u16 65535, then 509
        {21, 65798, 8, 8, {0x07, 0x11}, {255, 0xFF, 0xFF}},
        {19, 0, 5, 8, {0x08}, {}},
        {19, 3, 18, 8, {0x73}, {}},
        {19, 0, 19, 8, {0x78}, {0}},
        {19, 0, 273, 8, {0x78}, {254}},
        {19, 0, 274, 8, {0x78}, {255, 0, 0}},
        {24, 2, 10, 10, {0x0A}, {}},
        {24, 0, 24, 10, {0x78}, {0}},
    };
    Buf input = test::random_bytes(200000, 2);
    for (const auto& c : cases) {
        finder::TokenStreams st;
        st.begin(c.lit + c.len);
        switch (c.base) {
        case 19: st.match<19>(input.data(), c.lit, c.len, c.d, input.data() + input.size()); break;
        case 24: st.match<24>(input.data(), c.lit, c.len, c.d, input.data() + input.size()); break;
        default: st.match<21>(input.data(), c.lit, c.len, c.d, input.data() + input.size()); break;
        }
        SCOPED_TRACE(testing::Message() << "base " << c.base << " lit " << c.lit << " len " << c.len);
        EXPECT_EQ(std::vector<uint8_t>(st.tokens().begin(), st.tokens().end()), c.tokens);
        EXPECT_EQ(std::vector<uint8_t>(st.extras().begin(), st.extras().end()), c.extras);
        ASSERT_EQ(st.offsets().size(), 2u);
        EXPECT_EQ(load_u16le(st.offsets().data()), c.d & 0xFFFF);
        ASSERT_EQ(st.literal_bytes().size(), c.lit);
        EXPECT_EQ(std::memcmp(st.literal_bytes().data(), input.data(), c.lit), 0);
        EXPECT_EQ(st.total(), st.tokens().size() + 2 + st.extras().size() + c.lit);
    }
}

// A position past 4 GiB is stored as its low 32 bits. The distance to a way
// must still be the real one: a position p = 2^32 + x that repeats the bytes
// at x - 4096 sees a way storing x - 4096, 4096 back in 32-bit terms but 4 GiB
// back in fact, and must not take it. Candidates stored just below 4 GiB are
// genuinely near and stay usable.
//
// The input is a sparse mapping of 4 GiB + 256 KiB of which only three blocks
// are ever touched: A at 0 (random), P just below 4 GiB (random, ending in a
// 1000-byte period) and B at 4 GiB (the period continued for 4096 bytes, then
// a copy of A's start, then random).
TEST(Finder, DistancesPast4GiBAreReal) {
#if defined(__linux__)
    if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
    constexpr size_t kBlock = 262144;
    constexpr uint64_t k4G = uint64_t{1} << 32;
    const size_t len = static_cast<size_t>(k4G + kBlock);
    void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
    auto* src = static_cast<uint8_t*>(map);
    const size_t P = static_cast<size_t>(k4G - kBlock), B = static_cast<size_t>(k4G);

    Buf a = test::random_bytes(kBlock, 41), p = test::random_bytes(kBlock, 42), b = test::random_bytes(kBlock, 43);
    const size_t period_from = kBlock - 20000;
    for (size_t i = period_from + 1000; i < kBlock; ++i) p[i] = p[i - 1000];
    for (size_t i = 0; i < 4096; ++i) b[i] = p[kBlock - 1000 + i % 1000];
    std::memcpy(b.data() + 4096, a.data(), 8192);
    std::memcpy(src, a.data(), kBlock);
    std::memcpy(src + P, p.data(), kBlock);
    std::memcpy(src + B, b.data(), kBlock);

    const size_t w = finder::kMaxWindow;
    finder::TwoWayTable table;
    finder::TokenStreams st;
    table.reset(src, len);
    for (size_t s : {size_t{0}, P, B}) {
        st.begin(kBlock);
        finder::parse<finder::kDefaultShape>(src, len, s, s + kBlock, w, table, st);
    }

    // Decode B's streams after the window that precedes it.
    Buf out(src + B - w, src + B);
    std::vector<Tok> toks;
    ASSERT_TRUE(test::decode_sections(st.tokens(), st.offsets(), st.extras(), st.literal_bytes(), 21, out, &toks));
    ASSERT_EQ(out.size(), w + kBlock);
    EXPECT_EQ(std::memcmp(out.data() + w, b.data(), kBlock), 0);

    // B opens with a match reaching back across the 4 GiB line.
    ASSERT_FALSE(toks.empty());
    EXPECT_GT(toks[0].len, 0u);
    EXPECT_GT(toks[0].off, toks[0].lit);
    // No match starts in B's copy of A.
    size_t pos = 0;
    for (const Tok& t : toks) {
        pos += t.lit;
        if (t.len) {
            EXPECT_FALSE(pos >= 4096 && pos < 4096 + 8192) << "match at " << pos << " offset " << t.off;
        }
        pos += t.len;
    }
    munmap(map, len);
#else
    GTEST_SKIP() << "needs mmap";
#endif
}

}  // namespace
}  // namespace zarn
