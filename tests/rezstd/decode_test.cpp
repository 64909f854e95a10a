// The zstd frame decoder against frames of the reference library and its CLI, and hand-made frames for each refusal.
#include "rezstd/decode.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "rezstd/block.h"
#include "rezstd/inputs.h"
#include "rezstd/xxh64.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;
using namespace rezstd;

// 2^40 bytes, far above any frame these tests build, so the limit never decides an outcome unless
// a test passes its own.
constexpr size_t kNoLimit = size_t{1} << 40;

std::optional<decode::Frame> decode_all(const Buf& f, size_t limit = kNoLimit) {
    return decode::decompress_blocks(f.data(), f.size(), limit);
}

// A zero for `workers` or `long_log` leaves that parameter at the library default. `long_log` both
// turns on long-distance matching and sets the window log.
struct ZstdOptions {
    int level = 3;
    bool checksum = true;
    bool content_size = true;
    int workers = 0;
    int long_log = 0;
};

// The static context keeps its settings between calls. The full reset clears workers and window
// settings from the previous frame before the new ones are applied. On error the frame comes back
// empty after a non-fatal failure.
Buf zstd_frame(const Buf& in, const ZstdOptions& o) {
    // One context for all frames: making one per frame costs more than the
    // small frames themselves.
    static ZSTD_CCtx* const c = ZSTD_createCCtx();
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, o.level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, o.checksum);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, o.content_size);
    if (o.workers) ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, o.workers);
    if (o.long_log) {
        ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, o.long_log);
    }
    // `ZSTD_compressBound` is the worst-case frame size, so a single `ZSTD_compress2` call always
    // has room.
    Buf out(ZSTD_compressBound(in.size()));
    size_t r = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
    EXPECT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
    out.resize(ZSTD_isError(r) ? 0 : r);
    return out;
}

// Besides the content, the decoder's block sizes must add up to the content length, and there must
// be at least one block even for empty content.
void expect_decodes(const Buf& frame, const Buf& want, const std::string& what) {
    auto d = decode_all(frame);
    ASSERT_TRUE(d.has_value()) << what;
    ASSERT_TRUE(d->content == want) << what;
    uint64_t sum = 0;
    for (uint32_t s : d->block_sizes) sum += s;
    EXPECT_EQ(sum, want.size()) << what;
    EXPECT_FALSE(d->block_sizes.empty()) << what;
}

// ------------------------------------------------------------ real frames

TEST(RezstdDecode, LibraryFramesAtEveryLevelAndBoundarySize) {
    for (size_t n : test::rezstd::boundary_sizes(false)) {
        // Sizes up to 1000 try all 22 levels; larger ones try only the listed spread.
        const bool small = n <= 1000;
        for (const auto& in : test::rezstd::inputs_of_size(n)) {
            for (int level = 1; level <= 22; ++level) {
                // Around the block boundaries a spread of levels covers every
                // strategy; the tiny sizes take them all.
                if (!small && level != 1 && level != 2 && level != 3 && level != 5 && level != 7 && level != 12 &&
                    level != 16 && level != 19 && level != 22)
                    continue;
                ZstdOptions o;
                o.level = level;
                // Tying both flags to n+level varies them across runs. For example, n=1000 at
                // level 2 gives 1002: even, so checksummed, and divisible by 3, so without a
                // content size.
                o.checksum = (n + level) % 2 == 0;
                o.content_size = (n + level) % 3 != 0;
                expect_decodes(zstd_frame(in.bytes, o), in.bytes,
                               in.name + " n=" + std::to_string(n) + " level=" + std::to_string(level));
            }
        }
    }
}

TEST(RezstdDecode, LibraryFramesOfMegabytes) {
    const size_t sizes[] = {size_t{1} << 20, 5000000};
    for (size_t n : sizes) {
        // The 5,000,000-byte size is skipped in sanitized builds.
        if (test::kSanitized && n > (1u << 20)) continue;
        for (const auto& in : test::rezstd::inputs_of_size(n)) {
            // The options are: level 1, level 3 without checksum, level 9 without content size, 2
            // worker threads, and long-distance matching with a 2^27 window.
            const ZstdOptions opts[] = {
                {1, true, true, 0, 0}, {3, false, true, 0, 0}, {9, true, false, 0, 0},
                {3, true, true, 2, 0}, {3, true, true, 0, 27},
            };
            for (const auto& o : opts)
                expect_decodes(zstd_frame(in.bytes, o), in.bytes,
                               in.name + " n=" + std::to_string(n) + " level=" + std::to_string(o.level));
        }
    }
}

namespace fs = std::filesystem;

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Every frame the zstd command line makes decodes to what `zstd -d` gives.
TEST(RezstdDecode, CommandLineFrames) {
    ASSERT_EQ(run("zstd --version > /dev/null 2>&1"), 0) << "the zstd command line tool is missing";
    // The process id in the directory name keeps concurrent runs from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("rezstd_cli_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const Buf in = test::concat({test::rezstd::mixed(150000), test::rezstd::take(test::rezstd::text_source(), 60000)});
    const std::string src = (dir / "in").string();
    {
        std::ofstream f(src, std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    }
    const std::vector<std::string> flags = {
        "-1",  "-2",  "-3",  "-4",  "-5",  "-6",  "-7",  "-8",  "-9",          "-10",       "-11",
        "-12", "-13", "-14", "-15", "-16", "-17", "-18", "-19", "--ultra -22", "--long=27", "-T0",
        "--no-check", "--no-content-size", "-3 --no-check --no-content-size"};
    for (const auto& fl : flags) {
        const std::string zst = (dir / "in.zst").string(), back = (dir / "back").string();
        // From standard input the tool cannot know the size in advance.
        const bool piped = fl.find("--no-content-size") != std::string::npos;
        // With `--no-content-size` the source is fed through standard input.
        const std::string cmd = "zstd -q -f " + fl + (piped ? " -c - < " : " -c ") + src + " > " + zst;
        ASSERT_EQ(run(cmd), 0) << fl;
        // One decompression command with `--long=27` is used for every flag set, including the
        // `--long=27` frame.
        ASSERT_EQ(run("zstd -q -d -f --long=27 -c " + zst + " > " + back), 0) << fl;
        // The reference is the tool's own decompressed output, read back from disk.
        expect_decodes(test::read_file(zst), test::read_file(back), fl);
    }
    fs::remove_all(dir);
}

// ------------------------------------------------------------ hand-made frames

// A bitstream read from its end: the reads are given in decoding order.
struct BackBits {
    // Each entry is a value and its bit count, in the order the decoder reads them.
    std::vector<std::pair<uint64_t, unsigned>> reads;
    BackBits& add(uint64_t v, unsigned n) {
        reads.emplace_back(v, n);
        return *this;
    }
    // Bits are packed least significant first. Because the decoder reads from the last bit
    // downward, the reads are written in reverse, followed by a marker 1 bit. For example,
    // add(1,1).add(0,1) writes 0, then 1, then the marker, giving the single byte 0x06.
    Buf bytes() const {
        Buf out;
        uint32_t acc = 0;
        unsigned bits = 0;
        auto put = [&](uint64_t v, unsigned n) {
            for (unsigned i = 0; i < n; ++i) {
                acc |= static_cast<uint32_t>((v >> i) & 1) << bits;
                if (++bits == 8) {
                    out.push_back(static_cast<uint8_t>(acc));
                    acc = 0;
                    bits = 0;
                }
            }
        };
        for (auto it = reads.rbegin(); it != reads.rend(); ++it) put(it->first, it->second);
        put(1, 1);
        if (bits) out.push_back(static_cast<uint8_t>(acc));
        return out;
    }
};

Buf bytes_of(const std::string& s) { return Buf(s.begin(), s.end()); }

// The four bytes are the zstd magic number little-endian, followed by the frame header descriptor.
// With 0x20 (single segment) a one-byte content size follows; 0x00 takes a window byte instead.
Buf header(uint8_t fhd, const Buf& rest) {
    return test::concat({Buf{0x28, 0xB5, 0x2F, 0xFD, fhd}, rest});
}
// No content size, a window descriptor of 1 KiB.
Buf plain_header() { return header(0x00, {0x00}); }

Buf block(unsigned type, size_t size, bool last, const Buf& body) {
    // The header is 24 bits little-endian: the last-block flag in bit 0, the type in bits 1-2, the
    // size from bit 3. For example, raw "hello" as last block gives 1|5<<3 = 0x29. For RLE the
    // size is the repeat count while the body is one byte.
    uint32_t h = static_cast<uint32_t>(last) | (type << 1) | static_cast<uint32_t>(size << 3);
    return test::concat({Buf{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)}, body});
}
Buf raw(const Buf& b, bool last) { return block(0, b.size(), last, b); }
Buf rle(uint8_t v, size_t n, bool last) { return block(1, n, last, {v}); }
Buf compressed(const Buf& body, bool last) { return block(2, body.size(), last, body); }

// A one-byte raw literals header holds the length in its top five bits, hence at most 31.
Buf raw_lits(const Buf& s) {
    EXPECT_LE(s.size(), 31u);
    return test::concat({Buf{static_cast<uint8_t>(s.size() << 3)}, s});
}

// A Huffman tree of two one-bit codes: 'a' (weight 1, given) and 'b'
// (weight 1, implied as the last symbol).
Buf ab_tree() {
    Buf t(1 + 49, 0);
    // A header byte above 127 means 4-bit weights, here 98 of them (symbols 0 to 97) packed two
    // per byte into 49 bytes, all zero but one.
    t[0] = 127 + 98;
    t[49] = 0x01;  // symbol 97, the second nibble of the 49th weight byte
    return t;
}
Buf ab_stream(const std::string& s) {
    BackBits b;
    // One bit per symbol, 1 for 'b', read back in string order.
    for (char c : s) b.add(c == 'b', 1);
    return b.bytes();
}
// Compressed (type 2, with the tree) or treeless (3) literals of 'a' and 'b'.
Buf ab_lits(const std::string& s, bool four, unsigned type = 2) {
    Buf body = type == 2 ? ab_tree() : Buf{};
    if (!four) {
        body = test::concat({body, ab_stream(s)});
    } else {
        // Each stream gets ceil(n/4) symbols and the last gets the rest. For 12 that is four
        // streams of 3; for 5 it is 2, 2, 1 and an empty fourth; "abba" gives one symbol each.
        size_t seg = (s.size() + 3) / 4;
        Buf streams[4];
        for (size_t k = 0; k < 4; ++k) {
            size_t from = std::min(s.size(), k * seg), to = k < 3 ? std::min(s.size(), from + seg) : s.size();
            streams[k] = ab_stream(s.substr(from, to - from));
        }
        // The jump table holds the first three stream sizes as 16-bit little-endian values; the
        // fourth stream runs to the end of the body.
        Buf jump;
        for (int k = 0; k < 3; ++k) {
            jump.push_back(static_cast<uint8_t>(streams[k].size()));
            jump.push_back(static_cast<uint8_t>(streams[k].size() >> 8));
        }
        body = test::concat({body, jump, streams[0], streams[1], streams[2], streams[3]});
    }
    // Literals header: type in bits 0-1, size format bit 2 set for four streams, regenerated size
    // from bit 4 and compressed size from bit 14, ten bits each, in three bytes.
    uint32_t h = type | (four ? 1u << 2 : 0) | static_cast<uint32_t>(s.size() << 4) |
                 static_cast<uint32_t>(body.size() << 14);
    return test::concat({Buf{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)}, body});
}

struct Seq {
    unsigned of_extra, ml_extra, ll_extra;
};
// A sequences section whose three tables are RLE of the given codes
// (no state bits), or all Repeat when `repeat` is set.
Buf rle_seqs(unsigned ll_code, unsigned of_code, unsigned ml_code, const std::vector<Seq>& seqs, bool repeat = false) {
    // The first byte is the sequence count. 0x54 sets RLE mode (01) for all three tables, each
    // followed by its one code byte; 0xFC sets all three to Repeat (11).
    Buf out{static_cast<uint8_t>(seqs.size())};
    if (repeat) {
        out.push_back(0xFC);
    } else {
        out.insert(out.end(), {0x54, static_cast<uint8_t>(ll_code), static_cast<uint8_t>(of_code),
                               static_cast<uint8_t>(ml_code)});
    }
    BackBits b;
    for (const Seq& s : seqs)
        b.add(s.of_extra, of_code).add(s.ml_extra, block::ML_BITS[ml_code]).add(s.ll_extra, block::LL_BITS[ll_code]);
    return test::concat({out, b.bytes()});
}

Buf pattern(size_t n) {
    Buf b(n);
    // 251 is prime and 7 is no multiple of it, so the bytes repeat only every 251 positions.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 % 251);
    return b;
}

// Treeless literals and Repeat tables are refused in the first compressed block. They are accepted
// once an earlier compressed block has set a tree and tables, and raw or RLE blocks in between
// leave those in place.
TEST(RezstdDecode, EdgeCases) {
    const Buf big = pattern(200000);
    const Buf hello = bytes_of("hello");
    // A frame checksum is the low 32 bits of XXH64 of the content, stored little-endian after the
    // last block.
    const uint32_t hello_sum = static_cast<uint32_t>(xxh64::xxh64(hello.data(), hello.size()));
    const Buf hello_sum_bytes{static_cast<uint8_t>(hello_sum), static_cast<uint8_t>(hello_sum >> 8),
                              static_cast<uint8_t>(hello_sum >> 16), static_cast<uint8_t>(hello_sum >> 24)};
    const Buf small = test::concat({header(0x20, {5}), raw(hello, true)});
    const Buf far = pattern(5000);
    // The expected result of a match of length 13 copying positions 1000 to 1012 of `far`.
    Buf far_want = far;
    far_want.insert(far_want.end(), far.begin() + 1000, far.begin() + 1013);

    struct Case {
        const char* name;
        Buf frame;
        std::optional<std::string> want;  // nothing: refused
        // An empty list leaves the block sizes unchecked.
        std::vector<uint32_t> sizes = {};
    };
    // An offset value is (1 << code) plus extra bits, and values above 3 are the distance plus 3.
    // Code 11 with 1955 gives 4003, distance 4000, so the match starts at position 1000 of the
    // 5000-byte block. Code 2 with 2 gives distance 3, and code 3 with 2 gives distance 7. Values
    // 1 to 3 pick repeat offsets, shifted by one after a zero literal length: value 1 then takes
    // rep[1], which starts at 4, so "efg" is copied.
    const std::vector<Case> cases = {
        {"raw block above 128 KiB", test::concat({plain_header(), raw(big, true)}),
         std::string(big.begin(), big.end()), {200000}},
        {"RLE block above 128 KiB", test::concat({plain_header(), rle('x', 131073, true)}), std::nullopt},
        {"RLE block of 0 bytes", test::concat({plain_header(), rle('x', 0, false), raw(hello, true)}), "hello", {0, 5}},
        {"compressed block above 128 KiB", test::concat({plain_header(), block(2, 131073, true, Buf(131073, 0))}),
         std::nullopt},
        {"reserved block type", test::concat({plain_header(), block(3, 1, true, {0})}), std::nullopt},
        {"alone", small, "hello", {5}},
        {"a second frame after", test::concat({small, small}), std::nullopt},
        {"one trailing byte", test::concat({small, Buf{0}}), std::nullopt},
        {"dictionary id", test::concat({header(0x21, {0, 5}), raw(hello, true)}), std::nullopt},
        {"reserved bit", test::concat({header(0x28, {5}), raw(hello, true)}), std::nullopt},
        {"skippable frame", test::concat({Buf{0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0}}), std::nullopt},
        {"empty input", Buf{}, std::nullopt},
        {"truncated header", Buf{0x28, 0xB5, 0x2F, 0xFD, 0x60, 0x01}, std::nullopt},
        {"truncated block", test::concat({header(0x20, {5}), Buf{0x29, 0x00}}), std::nullopt},
        {"checksum without content size", test::concat({header(0x04, {0}), raw(hello, true), hello_sum_bytes}),
         "hello", {5}},
        {"wrong checksum", test::concat({header(0x04, {0}), raw(hello, true), Buf{1, 2, 3, 4}}), std::nullopt},
        {"content size differs", test::concat({header(0x20, {6}), raw(hello, true)}), std::nullopt},
        {"treeless literals in the first block",
         test::concat({plain_header(), compressed(test::concat({ab_lits("abba", false, 3), Buf{0}}), true)}),
         std::nullopt},
        {"Huffman literals, no sequences",
         test::concat({plain_header(), compressed(test::concat({ab_lits("abbab", false), Buf{0}}), true)}), "abbab"},
        {"sequences header not ending the block",
         test::concat({plain_header(), compressed(test::concat({ab_lits("abbab", false), Buf{0, 0}}), true)}),
         std::nullopt},
        {"repeat tables in the first block",
         test::concat({plain_header(), compressed(test::concat({raw_lits(bytes_of("abcd")),
                                                                rle_seqs(4, 2, 0, {{1, 0, 0}}, true)}),
                                                  true)}),
         std::nullopt},
        {"tables carried across raw and RLE blocks",
         test::concat({plain_header(),
                       compressed(test::concat({ab_lits("abab", false), rle_seqs(4, 2, 0, {{1, 0, 0}})}), false),
                       raw(bytes_of("xyz"), false), rle('q', 5, false),
                       compressed(test::concat({ab_lits("baab", false, 3), rle_seqs(4, 2, 0, {{1, 0, 0}}, true)}),
                                  true)}),
         "abababaxyzqqqqqbaababa",
         {7, 3, 5, 7}},
        {"literal length 0 with offset value 1 takes rep[1]",
         test::concat({plain_header(), raw(bytes_of("abcdefgh"), false),
                       compressed(test::concat({raw_lits({}), rle_seqs(0, 0, 0, {{0, 0, 0}})}), true)}),
         "abcdefghefg",
         {8, 3}},
        {"offset value 3 with literal length 0 and rep[0] 1 is offset 0",
         test::concat({plain_header(), raw(bytes_of("abcdefgh"), false),
                       compressed(test::concat({raw_lits({}), rle_seqs(0, 1, 0, {{1, 0, 0}})}), true)}),
         std::nullopt},
        {"literal overrun",
         test::concat({plain_header(), raw(bytes_of("abcdefgh"), false),
                       compressed(test::concat({raw_lits(bytes_of("ab")), rle_seqs(3, 2, 0, {{1, 0, 0}})}), true)}),
         std::nullopt},
        {"offset beyond the content",
         test::concat({plain_header(), raw(bytes_of("abc"), false),
                       compressed(test::concat({raw_lits({}), rle_seqs(0, 3, 0, {{0, 0, 0}})}), true)}),
         std::nullopt},
        {"match into an earlier block beyond the window",
         test::concat({plain_header(), raw(far, false),
                       compressed(test::concat({raw_lits({}), rle_seqs(0, 11, 10, {{1955, 0, 0}})}), true)}),
         std::string(far_want.begin(), far_want.end()),
         {5000, 13}},
        {"a long match at offset 3 repeats its pattern",
         test::concat({plain_header(), raw(bytes_of("xyabc"), false),
                       compressed(test::concat({raw_lits({}), rle_seqs(0, 2, 33, {{2, 1, 0}})}), true)}),
         "xyabc" + std::string("abcabcabcabcabcabcabcabcabcabcabcabcab"),
         {5, 38}},
        {"a long match at offset 7 repeats its pattern",
         test::concat({plain_header(), raw(bytes_of("1234567"), false),
                       compressed(test::concat({raw_lits({}), rle_seqs(0, 3, 33, {{2, 1, 0}})}), true)}),
         "1234567" + std::string("12345671234567123456712345671234567123"),
         {7, 38}},
        {"four streams of one symbol each",
         test::concat({plain_header(), compressed(test::concat({ab_lits("abba", true), Buf{0}}), true)}), "abba"},
        {"four streams, regenerated size 5",
         test::concat({plain_header(), compressed(test::concat({ab_lits("abbab", true), Buf{0}}), true)}),
         std::nullopt},
        {"four streams, regenerated size 12",
         test::concat({plain_header(), compressed(test::concat({ab_lits("abbabbaaabab", true), Buf{0}}), true)}),
         "abbabbaaabab"},
    };
    for (const Case& c : cases) {
        auto d = decode_all(c.frame);
        if (!c.want) {
            EXPECT_FALSE(d.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(d.has_value()) << c.name;
        EXPECT_EQ(std::string(d->content.begin(), d->content.end()), *c.want) << c.name;
        if (!c.sizes.empty()) {
            EXPECT_EQ(d->block_sizes, c.sizes) << c.name;
        }
    }
}

TEST(RezstdDecode, TableDescriptions) {
    struct Case {
        const char* name;
        Buf bytes;
        unsigned max_symbol;
        std::optional<std::vector<int16_t>> counts;
    };
    // Log 5; symbol 0 takes 30 of 32 (6 bits of 31), leaving 3; symbol 1
    // then reads 2 bits.
    const std::vector<Case> cases = {
        {"ends at remaining 1", {0xF0, 0x0D}, 1, std::vector<int16_t>{30, 2}},
        {"ends at remaining 2", {0xF0, 0x09}, 1, std::nullopt},
        {"more symbols than allowed", {0xF0, 0x09}, 0, std::nullopt},
        {"accuracy log above 15", {0x0B, 0x00}, 1, std::nullopt},
        {"empty", {}, 1, std::nullopt},
        {"bits beyond the input", {0xF0}, 1, std::nullopt},
    };
    // Bits 10 and 11 of 0x0D read 3, a count of 2 that uses up the 3 left. In 0x09 they read 2, a
    // count of 1 that leaves 2. The low nibble of 0x0B gives a log of 11+5 = 16.
    for (const Case& c : cases) {
        auto nc = decode::read_ncount(c.bytes.data(), c.bytes.size(), c.max_symbol);
        if (!c.counts) {
            EXPECT_FALSE(nc.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(nc.has_value()) << c.name;
        EXPECT_EQ(nc->log, 5u);
        EXPECT_EQ(nc->bytes, 2u);
        // Only counts up to `max_symbol` are compared; entries past it are ignored.
        EXPECT_EQ(std::vector<int16_t>(nc->counts.begin(), nc->counts.begin() + nc->max_symbol + 1), *c.counts);
        // The accepted counts must also build a decoding table.
        EXPECT_TRUE(decode::FseDTable::build(nc->counts.data(), nc->max_symbol, nc->log).has_value());
    }
}

TEST(RezstdDecode, DumpLinePerSequence) {
    // Each sequence is 1 literal, offset value 4+1 = 5 (distance 2) and match length 3. So after
    // "abcdefgh", 'X' is followed by "hXh", and 'Y' by "hYh"; the dump gives each match's start
    // position, 9 and 13.
    const Buf frame = test::concat({plain_header(), raw(bytes_of("abcdefgh"), false),
                                    compressed(test::concat({raw_lits(bytes_of("XY")),
                                                             rle_seqs(1, 2, 0, {{1, 0, 0}, {1, 0, 0}})}),
                                               true)});
    // The value is copied before `setenv` runs, since that call may invalidate the string `getenv`
    // returned.
    const char* old = std::getenv("REZSTD_DUMP");
    const std::string saved = old ? old : "";
    ::setenv("REZSTD_DUMP", "", 1);
    testing::internal::CaptureStderr();
    auto d = decode_all(frame);
    std::string dump = testing::internal::GetCapturedStderr();
    ::unsetenv("REZSTD_DUMP");
    testing::internal::CaptureStderr();
    auto quiet = decode_all(frame);
    std::string none = testing::internal::GetCapturedStderr();
    if (old) ::setenv("REZSTD_DUMP", saved.c_str(), 1);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(std::string(d->content.begin(), d->content.end()), "abcdefghXhXhYhYh");
    EXPECT_EQ(dump, "seq 0 ll 1 off 2 ml 3 at 9\nseq 1 ll 1 off 2 ml 3 at 13\n");
    EXPECT_EQ(none, "");
}

// A small frame that expands enormously must stop at the caller's limit.
TEST(RezstdDecode, OutputLimit) {
    Buf frame = plain_header();
    // 64 RLE blocks of 128 KiB each expand a few hundred bytes into exactly 8 MiB, so that limit
    // passes and 1 MiB does not.
    for (int i = 0; i < 64; ++i) frame = test::concat({frame, rle('z', 131072, i == 63)});
    EXPECT_FALSE(decode_all(frame, 1 << 20).has_value());
    auto d = decode_all(frame, 8 << 20);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->content, Buf(8 << 20, 'z'));
    // A declared size above the limit is refused before any block.
    EXPECT_FALSE(decode_all(test::concat({header(0xE0, {0, 0, 0, 0, 0, 1, 0, 0}), raw(bytes_of("hello"), true)}), 1 << 30)
                     .has_value());
    // Default options write the content size, so the 3 MiB frame fails at one byte under its size
    // and passes at its size.
    const Buf f = zstd_frame(Buf(3 << 20, 0), {});
    EXPECT_FALSE(decode_all(f, (3 << 20) - 1).has_value());
    EXPECT_TRUE(decode_all(f, 3 << 20).has_value());
}

TEST(RezstdXxh64, KnownValues) {
    // XXH64 of empty input with seed 0.
    EXPECT_EQ(xxh64::xxh64(nullptr, 0), 0xEF46DB3751D8E999ull);
    // Every tail length 0..63 is checked against the reference library in the
    // checksummed frames above; here a frame of each length proves it alone.
    for (size_t n = 0; n < 100; ++n) {
        Buf in = test::random_bytes(n, 77);
        // Level 1 with a checksum; the frame's last four bytes are then the stored checksum.
        Buf f = zstd_frame(in, {1, true, true, 0, 0});
        ASSERT_GE(f.size(), 4u);
        uint32_t stored = load_u32le(f.data() + f.size() - 4);
        EXPECT_EQ(stored, static_cast<uint32_t>(xxh64::xxh64(in.data(), in.size()))) << n;
    }
}

}  // namespace
}  // namespace zarn
