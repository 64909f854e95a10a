#include "lib/compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "finder.h"
#include "format/checksum.h"
#include "lib/decompress.h"
#include "support.h"
#include "token_oracle.h"

namespace zarn {
namespace {

using test::Buf;
using test::OracleBlock;
using test::Tok;

constexpr size_t kBlock = format::MAX_BLOCK_SIZE;
constexpr uint16_t kStart = format::FLAG_STREAM_START;
constexpr uint16_t kCrc = format::FLAG_CRC32C;

// Exact expectations hold for the default window with the dense parse off.
bool default_settings() { return finder::window_size() == finder::kMaxWindow && !dense_enabled(); }
#define SKIP_UNLESS_DEFAULT_SETTINGS() \
    if (!default_settings()) GTEST_SKIP() << "ZARN_WINDOW or ZARN_DENSE is set"

Bytes compress(const Buf& in) {
    Bytes out;
    compress_into(in.data(), in.size(), out);
    return out;
}

// Compresses, reads the stream back token by token and checks the promises
// of the default parse on every token: lengths 7 to 530 (5 to 530 in dense
// blocks), offsets 8 to w - 1, never longer than their offset, and only the
// first block flagged as a stream start.
std::vector<OracleBlock> check_stream(const Buf& in, const Bytes& out) {
    const size_t window = finder::window_size();
    Buf back;
    std::vector<OracleBlock> blocks;
    EXPECT_TRUE(test::read_stream(out.data(), out.size(), back, blocks));
    EXPECT_TRUE(back == in);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const OracleBlock& b = blocks[i];
        EXPECT_EQ(b.flags & ~(format::FLAG_STORED | format::FLAG_DENSE_TABLE), kCrc | (i == 0 ? kStart : 0))
            << "block " << i;
        const uint32_t min_len = (b.flags & format::FLAG_DENSE_TABLE) ? 5 : 7;
        for (const Tok& t : b.toks) {
            if (!t.len) continue;
            EXPECT_GE(t.len, min_len);
            EXPECT_LE(t.len, 530u);
            EXPECT_GE(t.off, 8u);
            EXPECT_LT(t.off, window);
            EXPECT_LE(t.len, t.off);
        }
    }
    return blocks;
}

std::vector<OracleBlock> parse_of(const Buf& in) { return check_stream(in, compress(in)); }

// Words drawn from a skewed vocabulary: text-like data with matches at every
// distance.
Buf wordy(size_t n, uint64_t seed) {
    Buf vocab_bytes = test::random_bytes(4096 * 12, seed);
    std::vector<std::string> vocab;
    for (size_t i = 0; i < 4096; ++i) {
        std::string w;
        size_t len = 2 + vocab_bytes[i * 12] % 9;
        for (size_t j = 0; j < len; ++j) w += static_cast<char>('a' + vocab_bytes[i * 12 + 1 + j] % 26);
        vocab.push_back(w);
    }
    Buf pick = test::random_bytes(n, seed + 1);
    Buf out;
    for (size_t i = 0; out.size() < n; ++i) {
        // product of two uniform draws: small indices much more likely
        size_t idx = (size_t{pick[i % n]} * pick[(i * 7 + 3) % n] * 4096) >> 16;
        out.insert(out.end(), vocab[idx].begin(), vocab[idx].end());
        out.push_back(i % 13 == 12 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

// Records of a 5-byte word from a small set and one random byte: 5-byte
// matches everywhere, longer ones only where the random byte repeats too.
Buf short_repeats(size_t n, uint64_t seed) {
    Buf words = test::random_bytes(16 * 5, seed);
    Buf r = test::random_bytes(n, seed + 1);
    Buf out;
    for (size_t i = 0; out.size() < n; ++i) {
        const uint8_t* w = &words[(r[i] & 15) * 5];
        out.insert(out.end(), w, w + 5);
        out.push_back(r[(i * 31 + 7) % n]);
    }
    out.resize(n);
    return out;
}

using test::concat;

TEST(Compress, EmptyInputWritesNothing) {
    Bytes out{1, 2, 3};
    compress_into(nullptr, 0, out);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

TEST(Compress, ShortInputsAreOneStoredBlock) {
    for (size_t n = 1; n <= 12; ++n) {
        Buf in = test::random_bytes(n, n);
        Bytes out = {0xEE};  // appended to, not replaced
        compress_into(in.data(), in.size(), out);
        ASSERT_EQ(out.size(), 1 + 36 + n) << n;
        const auto h = format::BlockHeader::read_fixed(out.data() + 1);
        EXPECT_EQ(std::string(out.begin() + 1, out.begin() + 5), "DMIS");
        EXPECT_EQ(h.version, 6);
        EXPECT_EQ(h.flags, 0x23);
        EXPECT_EQ(h.checksum, format::crc32c(in.data(), n));
        EXPECT_EQ(h.raw_len, n);
        EXPECT_EQ(h.item_count + h.section_len + h.offsets_len + h.extras_len, 0u);
        EXPECT_EQ(h.literals_len, n);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 37));
    }
}

TEST(Compress, OneByteRepeatedDoublesThenRepeats512) {
    SKIP_UNLESS_DEFAULT_SETTINGS();
    Buf in(1 << 20, 0x61);
    auto blocks = parse_of(in);
    ASSERT_EQ(blocks.size(), 4u);
    std::vector<Tok> first = {{8, 8, 8, 0}, {0, 16, 16, 0}, {0, 32, 32, 0}, {0, 64, 64, 0}, {0, 128, 128, 0}, {0, 256, 256, 0}};
    first.insert(first.end(), 511, Tok{0, 512, 512, 0});
    const std::vector<Tok> later(512, Tok{0, 512, 512, 0});
    EXPECT_EQ(blocks[0].toks, first);
    EXPECT_EQ(blocks[0].flags, kStart | kCrc);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(blocks[i].toks, later) << i;  // opens with a match into the previous block
        EXPECT_EQ(blocks[i].flags, kCrc);
    }
}

// 52224 zero bytes parse into 107 matches ending exactly where the random
// tail starts; the tail becomes the block's last literal run.
TEST(Compress, FinalLiteralRunsAreCutAt65797) {
    SKIP_UNLESS_DEFAULT_SETTINGS();
    struct Case {
        size_t tail;
        std::vector<Tok> last;
    } cases[] = {
        {65797, {{65797, 0, 0, 0}}},
        {65798, {{65797, 0, 0, 0}, {1, 0, 0, 0}}},
        {131600, {{65797, 0, 0, 0}, {65797, 0, 0, 0}, {6, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        Buf tail = test::random_bytes(c.tail, 5);
        tail[0] |= 1;
        Buf in = concat({Buf(52224, 0), tail});
        Bytes out = compress(in);
        Buf back;
        std::vector<OracleBlock> blocks;
        ASSERT_TRUE(test::read_stream(out.data(), out.size(), back, blocks));
        ASSERT_EQ(back, in);
        const auto& toks = blocks[0].toks;
        ASSERT_EQ(toks.size(), 107 + c.last.size()) << c.tail;
        EXPECT_TRUE(std::equal(c.last.begin(), c.last.end(), toks.end() - c.last.size())) << c.tail;
        for (size_t i = 107; i < toks.size(); ++i) EXPECT_EQ(toks[i].byte, std::min<uint32_t>(toks[i].lit, 7));
    }
}

// A literal run in front of a match longer than one token holds: full
// literal-only tokens first, the rest goes with the match.
TEST(Compress, LiteralRunsBeforeAMatchAreCut) {
    SKIP_UNLESS_DEFAULT_SETTINGS();
    Buf in = concat({Buf(1024, 0), test::random_bytes(140000, 9), Buf(4000, 0)});
    auto blocks = parse_of(in);
    ASSERT_EQ(blocks.size(), 1u);
    const auto& toks = blocks[0].toks;
    auto cut = std::find_if(toks.begin(), toks.end(), [](const Tok& t) { return t.len == 0; });
    ASSERT_GE(toks.end() - cut, 3);
    EXPECT_EQ(*cut, (Tok{65797, 0, 0, 0}));
    EXPECT_EQ(cut->byte, 0x07);
    EXPECT_EQ(cut[1], (Tok{65797, 0, 0, 0}));
    EXPECT_GT(cut[2].len, 0u);
    EXPECT_GT(cut[2].lit + 2 * 65797, 140000u);
    // literal-only tokens appear nowhere else but at the very end
    EXPECT_EQ(std::count_if(cut + 2, toks.end() - 1, [](const Tok& t) { return t.len == 0; }), 0);
}

TEST(Compress, BlockChoice) {
    using C = BlockChoice;
    struct Case {
        size_t streams, n;
        bool dense;
        C want;
    } cases[] = {
        {959, 1000, false, C::Tokens}, {959, 1000, true, C::Tokens},  // T = 960
        {960, 1000, false, C::Tokens}, {999, 1000, false, C::Tokens}, {1000, 1000, false, C::Stored},
        {960, 1000, true, C::Dense},   {1200, 1000, true, C::Dense},  {23, 24, false, C::Tokens},
        {24, 24, false, C::Stored},    {24, 24, true, C::Dense},      {251659, kBlock, false, C::Tokens},
        {251658, kBlock, true, C::Tokens}, {251659, kBlock, true, C::Dense},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_parse_choice(c.streams, c.n, c.dense), c.want) << c.streams << " of " << c.n;
}

TEST(Compress, IncompressibleBlocksAreStored) {
    Buf in = test::random_bytes(2 * kBlock + 100, 3);
    auto blocks = parse_of(in);
    ASSERT_EQ(blocks.size(), 3u);
    const uint16_t want[] = {0x23, 0x21, 0x21};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(blocks[i].flags, want[i]);
    EXPECT_EQ(blocks[2].raw_len, 100u);
}

Buf text_sample() {
    Buf t = test::corpus("/usr/share/man/man1", 3 << 20);
    return t.empty() ? wordy(3 << 20, 11) : t;
}

Buf elf_sample() {
    for (const char* f : {"/usr/bin/bash", "/usr/bin/ls", "/usr/bin/cmake"}) {
        Buf b = test::read_file(f);
        if (!b.empty()) return b;
    }
    return test::random_bytes(1 << 20, 4);
}

// Every input goes through the encoder, the token-level reading above and the
// library's decoder.
TEST(Compress, RoundTrips) {
    struct Case {
        const char* name;
        Buf in;
    } cases[] = {
        {"empty", {}},
        {"1 byte", test::random_bytes(1, 1)},
        {"11 bytes", test::from_string("hello world")},
        {"12 bytes", test::from_string("abcabcabcabc")},
        {"block - 1", wordy(kBlock - 1, 2)},
        {"block", wordy(kBlock, 3)},
        {"block + 1", wordy(kBlock + 1, 4)},
        {"block + 12", wordy(kBlock + 12, 4)},
        {"one byte", Buf(1 << 20, 0)},
        {"random", test::random_bytes(600000, 6)},
        {"words", wordy(5 << 20, 7)},
        {"short repeats", short_repeats(700000, 8)},
        {"text", text_sample()},
        {"elf", elf_sample()},
        {"tarball", concat({test::corpus("/usr/include/linux", 1 << 20), test::random_bytes(300000, 12),
                            Buf(70000, ' '), elf_sample(), test::corpus("/usr/include/c++", 2 << 20)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = compress(c.in);
        check_stream(c.in, out);
        auto back = decompress(out.data(), out.size());
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(*back == c.in);
    }
}

// Guards the output bytes against unintended change: they are part of the
// format, so a faster encoder must reproduce them exactly.
TEST(Compress, OutputIsPinned) {
    SKIP_UNLESS_DEFAULT_SETTINGS();
    struct Case {
        const char* name;
        Buf in;
        size_t size;
        uint32_t crc;
    } cases[] = {
        {"words", wordy(700000, 21), 366337, 4011196396u},
        {"short repeats", short_repeats(300000, 22), 298261, 4050087804u},
        {"mixed", concat({wordy(200000, 23), test::random_bytes(100000, 24), Buf(3000, 7), wordy(100000, 23)}), 267082, 3683134428u},
    };
    for (const auto& c : cases) {
        Bytes out = compress(c.in);
        EXPECT_EQ(out.size(), c.size) << c.name;
        EXPECT_EQ(format::crc32c(out.data(), out.size()), c.crc) << c.name;
    }
}

// ---------------------------------------------------------------- environment

// Random data with three runs of zeros that save about 3%: the first parse
// lands between T and the block length, and so does the dense parse.
Buf barely_compressible(uint64_t seed) {
    Buf b = test::random_bytes(kBlock, seed);
    for (size_t at : {60000, 120000, 180000}) std::memset(&b[at], 0, 2500);
    return b;
}

// ZARN_WINDOW and ZARN_DENSE are read once per process, so each setting runs
// in a fresh copy of this test binary, which reports on stdout what it read
// and, for a few inputs, the block flags and largest offset it wrote.
TEST(DISABLED_CompressEnvChild, Report) {
    std::printf("@@ %zu %d\n", finder::window_size(), dense_enabled() ? 1 : 0);
    const Buf inputs[] = {wordy(kBlock + 4096, 31), short_repeats(kBlock, 32), barely_compressible(33)};
    for (const Buf& in : inputs) {
        Bytes out = compress(in);
        Buf back;
        std::vector<OracleBlock> blocks;
        bool ok = test::read_stream(out.data(), out.size(), back, blocks) && back == in;
        uint32_t max_off = 0;
        for (const auto& b : blocks) {
            for (const Tok& t : b.toks) max_off = std::max(max_off, t.off);
        }
        std::printf("@@ %d %u %u", ok ? 1 : 0, max_off, format::crc32c(out.data(), out.size()));
        for (const auto& b : blocks) std::printf(" %x", b.flags);
        std::printf("\n");
    }
}

#if defined(__linux__)
std::vector<std::string> run_child(const char* window, const char* dense) {
    return test::run_child_report("DISABLED_CompressEnvChild.Report", window, dense);
}

TEST(Compress, EnvironmentSwitches) {
    struct Case {
        const char* window;
        const char* dense;
        size_t w;
        bool on;
    } cases[] = {
        {nullptr, nullptr, 131072, false}, {"0", nullptr, 1, false},       {"+4096", nullptr, 4096, false},
        {"-5", nullptr, 131072, false},    {"4k", nullptr, 131072, false},  {" 4096", nullptr, 131072, false},
        {"999999", nullptr, 131072, false}, {"", nullptr, 131072, false},   {"131071", "", 131071, true},
        {nullptr, "", 131072, true},       {nullptr, "1", 131072, true},    {nullptr, "\xff", 131072, false},
        {"0", "", 1, true},                {"+4096", "", 4096, true},
    };
    if (run_child(nullptr, nullptr).empty()) GTEST_SKIP() << "cannot re-run the test binary here";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ZARN_WINDOW=") + (c.window ? c.window : "(unset)") +
                     " ZARN_DENSE=" + (c.dense ? c.dense : "(unset)"));
        auto rep = run_child(c.window, c.dense);
        ASSERT_EQ(rep.size(), 4u);
        EXPECT_EQ(rep[0], std::to_string(c.w) + " " + (c.on ? "1" : "0"));
        const bool none = c.w == 1;
        const std::string flags[3] = {
            none ? "23 21" : "22 20",
            none ? "23" : c.on ? "2a" : "22",  // only the dense parse gets below T
            none || c.on ? "23" : "22",         // between T and n: kept only without a dense retry
        };
        for (size_t i = 0; i < 3; ++i) {
            std::istringstream line(rep[1 + i]);
            int ok = 0;
            size_t max_off = 0;
            uint32_t crc = 0;
            std::string f;
            line >> ok >> max_off >> crc;
            std::getline(line, f);
            EXPECT_EQ(ok, 1) << i;
            EXPECT_EQ(f, " " + flags[i]) << i;
            EXPECT_LT(max_off, c.w) << i;
            if (i < 2 && !none) {
                EXPECT_GT(max_off, c.w / 2) << i;
            }
            // the dense parse's bytes are pinned like the first parse's
            if (i == 1 && c.on && c.w == 131072) {
                EXPECT_EQ(crc, 2042569735u);
            }
        }
    }
}
#endif

}  // namespace
}  // namespace zarn
