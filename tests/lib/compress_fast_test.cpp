#include "lib/compress_fast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "finder.h"
#include "format/checksum.h"
#include "lib/compress.h"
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
constexpr uint16_t kStored = format::FLAG_STORED;

// What a level promises about every token it writes.
struct Level {
    const char* name;
    void (*fn)(const uint8_t*, size_t, Bytes&);
    uint16_t table_flag;
    uint32_t min_len, max_len, min_off;
    bool overlap;  // whether a match may be longer than its offset
};

constexpr Level kFast{"fast", compress_into_fast, format::FLAG_DENSE_TABLE, 5, 546, 1, true};
// Offsets 8 and 9 are allowed but can never carry a 10-byte match.
constexpr Level kTurbo{"turbo", compress_into_turbo, format::FLAG_TURBO_TABLE, 10, 530, 10, false};
constexpr Level kLevels[] = {kFast, kTurbo};

bool default_window() { return finder::window_size() == finder::kMaxWindow; }
#define SKIP_UNLESS_DEFAULT_WINDOW() \
    if (!default_window()) GTEST_SKIP() << "ZARN_WINDOW is set"

Bytes compress(const Level& level, const Buf& in) {
    Bytes out;
    level.fn(in.data(), in.size(), out);
    return out;
}

// Reads the stream back token by token and checks the level's promises on
// every block and token; returns the blocks.
std::vector<OracleBlock> check_stream(const Level& level, const Buf& in, const Bytes& out) {
    const size_t window = finder::window_size();
    Buf back;
    std::vector<OracleBlock> blocks;
    EXPECT_TRUE(test::read_stream(out.data(), out.size(), back, blocks));
    EXPECT_TRUE(back == in);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const OracleBlock& b = blocks[i];
        const uint16_t start = i == 0 ? kStart : 0;
        const bool stored = b.flags & kStored;
        EXPECT_EQ(b.flags, kCrc | start | (stored ? kStored : level.table_flag)) << "block " << i;
        for (const Tok& t : b.toks) {
            if (!t.len) continue;
            EXPECT_GE(t.len, level.min_len);
            EXPECT_LE(t.len, level.max_len);
            EXPECT_GE(t.off, level.min_off);
            EXPECT_LT(t.off, window);
            if (!level.overlap) {
                EXPECT_LE(t.len, t.off);
            }
        }
    }
    return blocks;
}

std::vector<OracleBlock> parse_of(const Level& level, const Buf& in) {
    return check_stream(level, in, compress(level, in));
}

using test::concat;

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
        size_t idx = (size_t{pick[i % n]} * pick[(i * 7 + 3) % n] * 4096) >> 16;
        out.insert(out.end(), vocab[idx].begin(), vocab[idx].end());
        out.push_back(i % 13 == 12 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

// Random data with `runs` runs of `run` zeros spread over one block.
Buf random_with_zero_runs(size_t runs, size_t run, uint64_t seed) {
    Buf b = test::random_bytes(kBlock, seed);
    for (size_t i = 1; i <= runs; ++i) std::memset(&b[i * kBlock / (runs + 1)], 0, run);
    return b;
}

// Headers: plain text. (The manual pages here are gzip files, which make an
// incompressible case of their own.)
Buf text_sample(size_t n) {
    Buf t = test::corpus("/usr/include/c++", n);
    return t.empty() ? wordy(n, 11) : t;
}

Buf elf_sample() {
    for (const char* f : {"/usr/bin/bash", "/usr/bin/ls", "/usr/bin/cmake"}) {
        Buf b = test::read_file(f);
        if (!b.empty()) return b;
    }
    return test::random_bytes(1 << 20, 4);
}

// ---------------------------------------------------------------- both levels

TEST(CompressFast, EmptyInputWritesNothing) {
    for (const Level& level : kLevels) {
        Bytes out{1, 2, 3};
        level.fn(nullptr, 0, out);
        EXPECT_EQ(out, (Bytes{1, 2, 3})) << level.name;
    }
}

// Too short for tokens to save 4%: one stored stream-start block, appended
// behind what the buffer held.
TEST(CompressFast, ShortInputsAreOneStoredBlock) {
    for (const Level& level : kLevels) {
        for (size_t n = 1; n <= 13; ++n) {
            Buf in = test::random_bytes(n, n);
            Bytes out = {0xEE};
            level.fn(in.data(), in.size(), out);
            ASSERT_EQ(out.size(), 1 + format::HEADER_LEN + n) << level.name << " " << n;
            const auto h = format::BlockHeader::read_fixed(out.data() + 1);
            EXPECT_EQ(h.version, format::VERSION_TOKENS);
            EXPECT_EQ(h.flags, 0x23);
            EXPECT_EQ(h.raw_len, n);
            EXPECT_EQ(h.literals_len, n);
            EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 1 + format::HEADER_LEN));
        }
    }
}

// Unlike the default level, a block whose tokens save less than 4% is stored
// even when they are smaller than the block. Runs of zeros in random data set
// how much the parse saves; the parse itself measures which side of the line
// each case falls on.
TEST(CompressFast, BlocksSavingLessThanFourPercentAreStored) {
    SKIP_UNLESS_DEFAULT_WINDOW();
    const size_t w = finder::window_size();
    const size_t T = finder::pay_limit(kBlock);
    struct Case {
        size_t runs, run;
        bool pays;
    } cases[] = {{3, 2500, false}, {4, 3000, true}};
    for (const auto& c : cases) {
        const Buf in = random_with_zero_runs(c.runs, c.run, c.runs);
        finder::TokenStreams st;
        finder::FastTable fast;
        fast.reset();
        st.begin(kBlock);
        finder::parse_fast(in.data(), in.size(), 0, kBlock, w, fast, st);
        const size_t fast_size = st.total();
        finder::TwoWayTable two;
        two.reset(in.data(), in.size());
        st.begin(kBlock);
        finder::parse<finder::kTurboShape>(in.data(), in.size(), 0, kBlock, w, two, st);
        const size_t turbo_size = st.total();

        for (const auto& [level, size] : {std::pair{kFast, fast_size}, std::pair{kTurbo, turbo_size}}) {
            SCOPED_TRACE(testing::Message() << level.name << " " << c.runs << " runs");
            if (c.pays) {
                ASSERT_LT(size, T);
            } else {
                ASSERT_GE(size, T);
                ASSERT_LT(size, kBlock);
            }
            auto blocks = parse_of(level, in);
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0].flags, c.pays ? kStart | kCrc | level.table_flag : 0x23);
            if (c.pays) {
                EXPECT_EQ(blocks[0].size, format::HEADER_LEN + size);
            }
        }
    }
}

TEST(CompressFast, IncompressibleBlocksAreStored) {
    Buf in = test::random_bytes(2 * kBlock + 100, 3);
    for (const Level& level : kLevels) {
        auto blocks = parse_of(level, in);
        ASSERT_EQ(blocks.size(), 3u) << level.name;
        const uint16_t want[] = {0x23, 0x21, 0x21};
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(blocks[i].flags, want[i]) << level.name << " " << i;
    }
}

// Every input goes through both levels, the token-level reading above and the
// library's decoder.
TEST(CompressFast, RoundTrips) {
    struct Case {
        const char* name;
        Buf in;
    } cases[] = {
        {"empty", {}},
        {"1 byte", test::random_bytes(1, 1)},
        {"8 bytes", test::from_string("abababab")},
        {"9 bytes", test::from_string("abababab!")},
        {"12 bytes", test::from_string("abcabcabcabc")},
        {"13 bytes", test::from_string("abcdabcdabcdX")},
        {"block - 1", wordy(kBlock - 1, 2)},
        {"block", wordy(kBlock, 3)},
        {"block + 1", wordy(kBlock + 1, 4)},
        {"block + 9", wordy(kBlock + 9, 4)},
        {"one byte", Buf(3 << 20, 0x61)},
        {"period 3", [] {
             Buf b(1 << 20);
             for (size_t i = 0; i < b.size(); ++i) b[i] = "xyz"[i % 3];
             return b;
         }()},
        {"random", test::random_bytes(600000, 6)},
        {"words", wordy(5 << 20, 7)},
        {"text", text_sample(3 << 20)},
        {"man pages", test::corpus("/usr/share/man/man1", 2 << 20)},
        {"elf", elf_sample()},
        {"tarball", concat({test::corpus("/usr/include/linux", 1 << 20), test::random_bytes(300000, 12),
                            Buf(70000, ' '), elf_sample(), test::corpus("/usr/include/c++", 2 << 20)})},
    };
    for (const Level& level : kLevels) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(level.name) + " " + c.name);
            Bytes out = compress(level, c.in);
            check_stream(level, c.in, out);
            auto back = decompress(out.data(), out.size());
            ASSERT_TRUE(back.ok()) << back.error().message();
            EXPECT_TRUE(*back == c.in);
        }
    }
}

// Guards the output bytes against unintended change: they are part of the
// format, so a faster encoder must reproduce them exactly.
TEST(CompressFast, OutputIsPinned) {
    SKIP_UNLESS_DEFAULT_WINDOW();
    const Buf inputs[] = {
        wordy(700000, 21),
        concat({wordy(200000, 23), test::random_bytes(100000, 24), Buf(3000, 7), wordy(100000, 23)}),
    };
    struct Case {
        const Level& level;
        size_t input;
        size_t size;
        uint32_t crc;
    } cases[] = {
        {kFast, 0, 423061, 3179972199u},
        {kFast, 1, 285263, 172604143u},
        {kTurbo, 0, 517939, 3904446290u},
        {kTurbo, 1, 335953, 3978589135u},
    };
    for (const auto& c : cases) {
        Bytes out = compress(c.level, inputs[c.input]);
        EXPECT_EQ(out.size(), c.size) << c.level.name << " " << c.input;
        EXPECT_EQ(format::crc32c(out.data(), out.size()), c.crc) << c.level.name << " " << c.input;
    }
}

// ---------------------------------------------------------------- fast

// One literal, then a 530-byte match at offset 1; from then on the table holds
// the position two bytes before the last match end, so matches come at offset
// 2. A block's last match stops at the block end, where nothing is entered,
// so the next block's first probe finds the position where that match was
// probed.
TEST(CompressFast, FastOneByteRepeated) {
    SKIP_UNLESS_DEFAULT_WINDOW();
    Buf in(1 << 20, 0x61);
    auto blocks = parse_of(kFast, in);
    ASSERT_EQ(blocks.size(), 4u);
    // 262144 = 1 + 530 + 493 * 530 + 323
    std::vector<Tok> first = {{1, 530, 1, 0}};
    first.insert(first.end(), 493, Tok{0, 530, 2, 0});
    first.push_back({0, 323, 2, 0});
    EXPECT_EQ(blocks[0].toks, first);
    // 262144 = 530 + 493 * 530 + 324, the first match reaching back over the
    // previous block's last one
    for (size_t i = 1; i < 4; ++i) {
        std::vector<Tok> later = {{0, 530, i == 1 ? 323u : 324u, 0}};
        later.insert(later.end(), 493, Tok{0, 530, 2, 0});
        later.push_back({0, 324, 2, 0});
        EXPECT_EQ(blocks[i].toks, later) << i;
    }
}

// In random data the fast parse probes every position at first, every second
// one after 64 misses, every third after 128, and so on; after a match it
// starts again at step 1. A 5-byte copy of the bytes at 10 (probed early)
// planted at x is found exactly when x is probed: the bytes around the copy
// differ from those around the source, so the match can neither grow nor be
// reached from a neighbouring probe.
TEST(CompressFast, FastStepGrowsOnMisses) {
    SKIP_UNLESS_DEFAULT_WINDOW();
    constexpr size_t kSrc = 10, kSrc2 = 20;
    // Plants a copy of the 5 bytes at `from` at `at`.
    auto plant = [](Buf& b, size_t from, size_t at) {
        std::memcpy(&b[at], &b[from], 5);
        b[at - 1] = static_cast<uint8_t>(b[from - 1] + 1);
        b[at + 5] = static_cast<uint8_t>(b[from + 5] + 1);
    };
    // Random start, zeros behind so that the block is written with tokens.
    auto base = [] { return concat({test::random_bytes(3000, 77), Buf(3000, 0)}); };
    // The first token of the block.
    auto first_token = [](const Buf& in) {
        auto blocks = parse_of(kFast, in);
        EXPECT_EQ(blocks.size(), 1u);
        EXPECT_FALSE(blocks.empty() || blocks[0].toks.empty());
        return blocks.empty() || blocks[0].toks.empty() ? Tok{} : blocks[0].toks[0];
    };

    // Probed: 0..64, then 66, 68, .., 192, then 195, .., 384, then 388, ..
    struct Case {
        size_t at;
        bool probed;
    } cases[] = {
        {63, true},   {64, true},   {65, false}, {66, true},   {190, true},  {191, false},
        {192, true},  {193, false}, {194, false}, {195, true}, {381, true},  {384, true},
        {385, false}, {387, false}, {388, true},  {640, true}, {641, false}, {645, true},
    };
    for (const auto& c : cases) {
        Buf in = base();
        plant(in, kSrc, c.at);
        const Tok t = first_token(in);
        if (c.probed) {
            EXPECT_EQ(t, (Tok{static_cast<uint32_t>(c.at), 5, static_cast<uint32_t>(c.at - kSrc), 0})) << c.at;
        } else {
            EXPECT_GE(t.lit, 2990u) << c.at;  // the first match is in the zeros
        }
    }

    // A match at 384 ends at 389; probing restarts there with step 1, so
    // 389..453 are probed, then every second position.
    for (const auto& c : std::initializer_list<Case>{{452, true}, {453, true}, {454, false}, {455, true}}) {
        Buf in = base();
        plant(in, kSrc, 384);
        plant(in, kSrc2, c.at);
        auto blocks = parse_of(kFast, in);
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_GE(blocks[0].toks.size(), 2u);
        EXPECT_EQ(blocks[0].toks[0], (Tok{384, 5, static_cast<uint32_t>(384 - kSrc), 0}));
        const Tok t = blocks[0].toks[1];
        if (c.probed) {
            EXPECT_EQ(t, (Tok{static_cast<uint32_t>(c.at - 389), 5, static_cast<uint32_t>(c.at - kSrc2), 0}))
                << c.at;
        } else {
            EXPECT_GE(t.lit, 2990u - 389) << c.at;
        }
    }
}

// Every entry starts out holding position 0, so the first 5 bytes of the
// input, repeated at a probed position p, match at offset p whatever other
// probes hashed into the entry before (all of them missed and stored
// themselves, except position 0 which stored 0 again).
TEST(CompressFast, FastFirstCandidateIsPositionZero) {
    SKIP_UNLESS_DEFAULT_WINDOW();
    for (size_t at : {5, 6, 40, 64}) {
        Buf in = concat({test::random_bytes(3000, 78), Buf(3000, 0)});
        std::memcpy(&in[at], &in[0], 5);
        in[at + 5] = static_cast<uint8_t>(in[5] + 1);
        auto blocks = parse_of(kFast, in);
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_FALSE(blocks[0].toks.empty());
        EXPECT_EQ(blocks[0].toks[0], (Tok{static_cast<uint32_t>(at), 5, static_cast<uint32_t>(at), 0})) << at;
    }
}

// Far into random data the step has grown past 20, so the first probe into a
// copy of the input's start lands some bytes inside it (at 20025 here); the
// match then runs its 530 bytes and extends backwards, up to 16 bytes, beyond
// the 530-byte limit.
TEST(CompressFast, FastBackwardExtensionPassesTheLimit) {
    SKIP_UNLESS_DEFAULT_WINDOW();
    struct Case {
        size_t at;
        Tok first;
    } cases[] = {
        {20015, {20015, 540, 20015, 0}},  // all 10 bytes back
        {20003, {20009, 546, 20003, 0}},  // 22 bytes back, 16 taken
    };
    for (const auto& c : cases) {
        Buf in = test::random_bytes(c.at, 80);
        in.insert(in.end(), in.begin(), in.begin() + 2000);
        in.resize(in.size() + 3000, 0);
        auto blocks = parse_of(kFast, in);
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_FALSE(blocks[0].toks.empty());
        EXPECT_EQ(blocks[0].toks[0], c.first) << c.at;
    }
}

// A position past 4 GiB is stored as its low 32 bits, and the distance to it
// is taken from the full position, so it lies 4 GiB or more back: past 4 GiB,
// only positions below 4 GiB can be matched. The input is a sparse mapping of
// 4 GiB + 256 KiB of which two blocks are touched: P just below 4 GiB (random,
// ending in a 1000-byte period) and B at 4 GiB (the period continued for 4096
// bytes, then 8192 random bytes R, a copy of R, and random bytes). The period
// reaches back across the 4 GiB line; the copy of R must find nothing.
TEST(CompressFast, FastDistancesPast4GiBAreReal) {
#if defined(__linux__)
    if (sizeof(size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
    SKIP_UNLESS_DEFAULT_WINDOW();
    constexpr uint64_t k4G = uint64_t{1} << 32;
    const size_t len = static_cast<size_t>(k4G + kBlock);
    void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
    auto* src = static_cast<uint8_t*>(map);
    const size_t P = static_cast<size_t>(k4G - kBlock), B = static_cast<size_t>(k4G);
    constexpr size_t kR = 4096, kCopy = kR + 8192;

    Buf p = test::random_bytes(kBlock, 42), b = test::random_bytes(kBlock, 43);
    for (size_t i = kBlock - 19000; i < kBlock; ++i) p[i] = p[i - 1000];
    for (size_t i = 0; i < kR; ++i) b[i] = p[kBlock - 1000 + i % 1000];
    std::memcpy(b.data() + kCopy, b.data() + kR, 8192);
    std::memcpy(src + P, p.data(), kBlock);
    std::memcpy(src + B, b.data(), kBlock);

    const size_t w = finder::kMaxWindow;
    finder::FastTable table;
    finder::TokenStreams st;
    table.reset();
    for (size_t s : {P, B}) {
        st.begin(kBlock);
        finder::parse_fast(src, len, s, s + kBlock, w, table, st);
    }

    Buf out(src + B - w, src + B);
    std::vector<Tok> toks;
    ASSERT_TRUE(test::decode_sections(st.tokens(), st.offsets(), st.extras(), st.literal_bytes(), 19, out, &toks));
    ASSERT_EQ(out.size(), w + kBlock);
    EXPECT_EQ(std::memcmp(out.data() + w, b.data(), kBlock), 0);

    size_t pos = 0;
    bool across = false;
    for (const Tok& t : toks) {
        pos += t.lit;
        if (t.len) {
            across |= t.off > pos;
            EXPECT_LE(pos + t.len, kR) << "match at " << pos << " offset " << t.off;
        }
        pos += t.len;
    }
    EXPECT_TRUE(across);
    munmap(map, len);
#else
    GTEST_SKIP() << "needs mmap";
#endif
}

// ---------------------------------------------------------------- turbo

// Data of period P is first matched at the smallest multiple of P from 10 on:
// nearer candidates agree in 8 bytes but leave no room for 10 (offsets 8 and
// 9) or are refused outright (below 8). From there matches double like the
// default level's.
TEST(CompressFast, TurboPeriodicDataFirstMatch) {
    SKIP_UNLESS_DEFAULT_WINDOW();
    struct Case {
        size_t period, first;
    } cases[] = {{5, 10}, {7, 14}, {8, 16}, {9, 18}, {10, 10}, {12, 12}, {17, 17}};
    for (const auto& c : cases) {
        const Buf pattern = test::random_bytes(c.period, 100 + c.period);
        Buf in(100000);
        for (size_t i = 0; i < in.size(); ++i) in[i] = pattern[i % c.period];
        auto blocks = parse_of(kTurbo, in);
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_GE(blocks[0].toks.size(), 2u);
        const uint32_t f = static_cast<uint32_t>(c.first);
        EXPECT_EQ(blocks[0].toks[0], (Tok{f, f, f, 0})) << c.period;
        EXPECT_EQ(blocks[0].toks[1], (Tok{0, 2 * f, 2 * f, 0})) << c.period;
    }
}

// ---------------------------------------------------------------- environment

// ZARN_WINDOW and ZARN_DENSE are read once per process, so each setting runs
// in a fresh copy of this test binary, which reports on stdout the window
// and, for each level and input, whether the round trip held, the largest
// offset, the output's checksum and the block flags.
TEST(DISABLED_CompressFastEnvChild, Report) {
    std::printf("@@ %zu\n", finder::window_size());
    const Buf inputs[] = {wordy(kBlock + 4096, 31), text_sample(600000)};
    for (const Level& level : kLevels) {
        for (const Buf& in : inputs) {
            Bytes out = compress(level, in);
            Buf back;
            std::vector<OracleBlock> blocks;
            bool ok = test::read_stream(out.data(), out.size(), back, blocks) && back == in;
            uint32_t max_off = 0;
            for (const auto& b : blocks)
                for (const Tok& t : b.toks) max_off = std::max(max_off, t.off);
            std::printf("@@ %d %u %u", ok ? 1 : 0, max_off, format::crc32c(out.data(), out.size()));
            for (const auto& b : blocks) std::printf(" %x", b.flags);
            std::printf("\n");
        }
    }
}

#if defined(__linux__)
std::vector<std::string> run_child(const char* window, const char* dense) {
    return test::run_child_report("DISABLED_CompressFastEnvChild.Report", window, dense);
}

struct ReportLine {
    int ok = 0;
    size_t max_off = 0;
    uint32_t crc = 0;
    std::vector<unsigned> flags;
};

ReportLine parse_line(const std::string& s) {
    std::istringstream line(s);
    ReportLine r;
    line >> r.ok >> r.max_off >> r.crc;
    unsigned f;
    while (line >> std::hex >> f) r.flags.push_back(f);
    return r;
}

// A window of 1 (ZARN_WINDOW=0) lets no match through and every block is
// stored; a window of 4096 bounds the offsets; ZARN_DENSE changes nothing.
TEST(CompressFast, EnvironmentSwitches) {
    const auto plain = run_child(nullptr, nullptr);
    if (plain.empty()) GTEST_SKIP() << "cannot re-run the test binary here";
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain[0], "131072");

    const auto none = run_child("0", nullptr);
    ASSERT_EQ(none.size(), 5u);
    EXPECT_EQ(none[0], "1");
    for (size_t i = 1; i < 5; ++i) {
        const ReportLine r = parse_line(none[i]);
        EXPECT_EQ(r.ok, 1) << i;
        EXPECT_EQ(r.max_off, 0u) << i;
        ASSERT_FALSE(r.flags.empty()) << i;
        for (size_t j = 0; j < r.flags.size(); ++j) EXPECT_EQ(r.flags[j], j == 0 ? 0x23u : 0x21u) << i;
    }

    const auto small = run_child("+4096", nullptr);
    ASSERT_EQ(small.size(), 5u);
    EXPECT_EQ(small[0], "4096");
    for (size_t i = 1; i < 5; ++i) {
        const ReportLine r = parse_line(small[i]), p = parse_line(plain[i]);
        EXPECT_EQ(r.ok, 1) << i;
        EXPECT_LT(r.max_off, 4096u) << i;
        EXPECT_GT(p.max_off, 4096u) << i;
        // turbo finds too little in the words within 4096 bytes to pay
        if (i % 2 == 0) {
            EXPECT_GT(r.max_off, 2048u) << i;
        }
    }

    const auto dense = run_child(nullptr, "");
    EXPECT_EQ(dense, plain);
}
#endif

}  // namespace
}  // namespace zarn
