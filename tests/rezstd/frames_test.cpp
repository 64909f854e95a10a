// zstd recipes and frames: headers, parameters, job layouts and recipe bytes, checked against frames of the reference library and its command line.
#include "rezstd/mod.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "rezstd/decode.h"
#include "rezstd/inputs.h"
#include "rezstd/zstd_harness.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;
using namespace rezstd;

constexpr size_t kNoLimit = size_t{1} << 40;

// ------------------------------------------------------------ producers

struct Producer {
    int way;  // zh_way
    int level;
    int checksum;
    std::string name() const {
        static const char* const ways[] = {"one-shot", "stream", "2 workers"};
        return std::string(ways[way]) + " -" + std::to_string(level) + (checksum ? " check" : "");
    }
};

std::vector<Producer> library_producers() {
    std::vector<Producer> p;
    for (int way : {ZH_ONE_SHOT, ZH_STREAM, ZH_WORKERS})
        for (int level : {1, 3})
            for (int checksum : {0, 1}) p.push_back({way, level, checksum});
    return p;
}

Buf library_frame(const Buf& in, const Producer& p) {
    unsigned char* out = nullptr;
    size_t len = zh_compress(in.data(), in.size(), p.way, p.level, p.checksum, &out);
    std::unique_ptr<unsigned char, decltype(&std::free)> hold(out, &std::free);
    EXPECT_NE(len, 0u) << p.name() << ": the library refused (built without workers?)";
    return Buf(out, out + len);
}

// The sizes of the frames the issue names; under sanitizers the tiny ones
// only where a length field or a literal header changes.
std::vector<size_t> corpus_sizes(bool with_big) {
    std::vector<size_t> s = {0};
    for (size_t i = 1; i <= 64; ++i)
        if (!test::kSanitized || i <= 2 || i == 6 || i == 7 || i == 31 || i == 32 || i == 63 || i == 64) s.push_back(i);
    for (size_t v : {100, 1000, 16383, 16384, 16385, 131071, 131072, 131073, 262145, 524287, 524288, 524289, 600000})
        s.push_back(v);
    if (with_big) s.push_back(5000000);
    return s;
}

// Under sanitizers one kind carries the sizes past two blocks; Release runs
// every kind at every size.
bool sanitized_skip(const std::string& kind, size_t n) {
    return test::kSanitized && n > 131073 && kind != "mixed";
}

namespace fs = std::filesystem;

// The zstd command line; its frames carry a checksum. One run compresses
// every file, each with its own size known up front, as the tool does for
// one file at a time.
struct Cli {
    fs::path dir = fs::temp_directory_path() / ("rezstd_frames_" + std::to_string(::getpid()));
    Cli() { fs::create_directories(dir); }
    ~Cli() { fs::remove_all(dir); }
    std::vector<Buf> frames(const std::vector<Buf>& ins, const std::string& flags) {
        std::string cmd = "zstd -q -f " + flags;
        for (size_t i = 0; i < ins.size(); ++i) {
            const std::string src = (dir / std::to_string(i)).string();
            std::ofstream f(src, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char*>(ins[i].data()), static_cast<std::streamsize>(ins[i].size()));
            cmd += " " + src;
        }
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::vector<Buf> out;
        for (size_t i = 0; i < ins.size(); ++i)
            out.push_back(test::read_file((dir / (std::to_string(i) + ".zst")).string()));
        return out;
    }
};

// ------------------------------------------------------------ parameters and headers

TEST(RezstdFrames, HeaderExamples) {
    struct Case {
        uint64_t n;
        unsigned level;
        bool checksum;
        const char* hex;
    };
    const Case cases[] = {
        {0, 1, false, "28b52ffd2000"},
        {0, 3, true, "28b52ffd2400"},
        {100, 1, false, "28b52ffd2064"},
        {255, 3, false, "28b52ffd20ff"},
        {256, 1, false, "28b52ffd600000"},
        {1000, 1, false, "28b52ffd60e802"},
        {65536 + 255, 1, false, "28b52ffd60ffff"},
        {65536 + 256, 1, true, "28b52ffda400010100"},
        // Level 1 keeps a 2^19 window below the 2^20 the content would need.
        {600000, 1, false, "28b52ffd8048c0270900"},
        {600000, 3, false, "28b52ffda0c0270900"},
        {2097152, 3, false, "28b52ffda000002000"},
        {2097153, 3, true, "28b52ffd845801002000"},
        // Beyond 2^30 the window stays the row's; from 2^32 - 1 on eight size bytes.
        {(uint64_t{1} << 31), 3, false, "28b52ffd805800000080"},
        {4294967295u, 1, false, "28b52ffdc048ffffffff00000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_header(c.n, parameters(c.n, c.level), c.checksum), test::from_hex(c.hex))
            << "n=" << c.n << " level " << c.level;
}

TEST(RezstdFrames, ParametersFollowTheContentSize) {
    struct Case {
        uint64_t n;
        unsigned level;
        uint32_t window, chain, hash, min_match, strategy;
    };
    const Case cases[] = {
        {0, 1, 10, 6, 7, 5, 1},          // source log 6: the tables shrink, the window does not
        {100, 1, 10, 7, 8, 5, 1},        //
        {16384, 3, 14, 14, 15, 4, 2},    // row 3
        {16385, 3, 15, 15, 16, 5, 2},    // row 2 from here
        {131072, 1, 17, 12, 13, 6, 1},   //
        {131073, 1, 18, 13, 14, 6, 1},   // row 1
        {262144, 3, 18, 16, 16, 4, 2},   //
        {262145, 3, 19, 16, 17, 5, 2},   // row 0
        {600000, 1, 19, 13, 14, 7, 1},   //
        {5000000, 3, 21, 16, 17, 5, 2},  //
        {uint64_t{1} << 40, 1, 19, 13, 14, 7, 1},
    };
    for (const Case& c : cases) {
        Parameters p = parameters(c.n, c.level);
        EXPECT_EQ(p.window_log, c.window) << c.n;
        EXPECT_EQ(p.chain_log, c.chain) << c.n;
        EXPECT_EQ(p.hash_log, c.hash) << c.n;
        EXPECT_EQ(p.min_match, c.min_match) << c.n;
        EXPECT_EQ(p.strategy, c.strategy) << c.n;
        EXPECT_EQ(p.target_length, 0u) << c.n;
    }
}

// ------------------------------------------------------------ recipe bytes

TEST(RezstdFrames, RecipeBytes) {
    EXPECT_EQ(deflate::zstd_build_byte({1, 0, 3, 1}), uint8_t{0x91});
    EXPECT_EQ(deflate::zstd_build_byte({0, 2, 1, 0}), uint8_t{0});
    EXPECT_FALSE(deflate::zstd_build_byte({0, 3, 1, 0}).has_value());
    EXPECT_FALSE(deflate::zstd_build_byte({0, 1, 2, 0}).has_value());
    for (size_t i = 0; i < BUILD_COUNT; ++i)
        for (uint8_t c : {0, 1}) {
            Build b = BUILDS[i];
            b.checksum = c;
            auto byte = deflate::zstd_build_byte(b);
            ASSERT_TRUE(byte.has_value());
            EXPECT_EQ(*byte, i + 128 * c);
            EXPECT_EQ(build_from_byte(*byte), b);
            EXPECT_EQ(Build::from_word(b.word()), b);
        }
    for (unsigned byte : {18u, 19u, 127u, 18u + 128u, 255u}) EXPECT_FALSE(build_from_byte(uint8_t(byte))) << byte;
    EXPECT_EQ((Build{1, 2, 3, 1}.word()), 0x01030201u);
}

TEST(RezstdFrames, SearchOrders) {
    struct Case {
        bool irregular, checksum;
        std::vector<unsigned> rows;
    };
    const Case cases[] = {
        {false, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
        {false, true, {2, 3, 4, 5, 8, 9, 10, 11, 14, 15, 16, 17, 0, 1, 6, 7, 12, 13}},
        {true, false, {0, 1, 2, 3, 4, 5}},
        {true, true, {2, 3, 4, 5, 0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned> rows;
        for (const Build& b : search_order(c.irregular, c.checksum)) {
            EXPECT_EQ(b.checksum, c.checksum ? 1 : 0);
            rows.push_back(*deflate::zstd_build_byte(b) & 127u);
        }
        EXPECT_EQ(rows, c.rows) << c.irregular << c.checksum;
    }
}

// ------------------------------------------------------------ job layouts

TEST(RezstdFrames, JobLayouts) {
    const uint64_t h = 10;
    {
        Parameters p = parameters(1000, 1);
        auto j = jobs(1000, 0, p, 7);
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].chunk, 1000u);
        EXPECT_EQ(j[0].capacity, 1000 + 3 + (131072 - 1000) / 2048 - 7);
        EXPECT_EQ(j[0].streaming, 0u);
        EXPECT_EQ(j[0].capacity_reset, 0u);
        EXPECT_EQ(j[0].reps, (std::array<uint32_t, 3>{1, 4, 8}));
    }
    {
        // Streaming: one block and the window of input buffer.
        Parameters p = parameters(600000, 1);
        auto j = jobs(600000, 1, p, h);
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].streaming, 1u);
        EXPECT_EQ(j[0].buffer_size, 131072u + 524288u);
        EXPECT_EQ(j[0].chunk, 131072u);
        EXPECT_EQ(j[0].capacity, 131591 - int64_t(h));
        EXPECT_EQ(j[0].capacity_reset, 1);
        auto small = jobs(5000, 1, parameters(5000, 1), h);
        EXPECT_EQ(small[0].chunk, 5000u);
        EXPECT_EQ(small[0].buffer_size, 5000u + 5000u);
    }
    for (uint64_t n : {1u, 131072u, 524288u}) {
        // Up to 512 KiB the job layout is the streaming one.
        Parameters p = parameters(n, 3);
        auto a = jobs(n, 1, p, h), b = jobs(n, 2, p, h);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].streaming, a[0].streaming);
        EXPECT_EQ(b[0].buffer_size, a[0].buffer_size);
        EXPECT_EQ(b[0].chunk, a[0].chunk);
    }
    {
        auto j = jobs(524289, 2, parameters(524289, 1), h);
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0].streaming, 0u);
        EXPECT_EQ(j[0].chunk, 524288u);
        EXPECT_EQ(j[0].capacity, 2097152 + 8192 - int64_t(h));
    }
    {
        auto j = jobs(5000000, 2, parameters(5000000, 1), h);
        ASSERT_EQ(j.size(), 3u);
        const uint64_t want[3][3] = {{0, 0, 2097152}, {2031616, 2097152, 4194304}, {4128768, 4194304, 5000000}};
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(j[k].prefix_start, want[k][0]);
            EXPECT_EQ(j[k].start, want[k][1]);
            EXPECT_EQ(j[k].end, want[k][2]);
            EXPECT_EQ(j[k].header_length, k ? 0 : h);
            EXPECT_EQ(j[k].reps, (k ? std::array<uint32_t, 3>{0, 0, 0} : std::array<uint32_t, 3>{1, 4, 8}));
        }
        // Level 3's larger window makes one 8 MiB job of the same content.
        EXPECT_EQ(jobs(5000000, 2, parameters(5000000, 3), h).size(), 1u);
    }
}

// The block sizes a layout gives without pre-splitting: each job's stretch in
// chunks, each chunk in blocks of at most B.
std::vector<uint32_t> block_layout(uint64_t n, const std::vector<Job>& js, const Parameters& p) {
    std::vector<uint32_t> out;
    if (n == 0) return {0};
    for (const Job& j : js) {
        const uint64_t b = std::min<uint64_t>(131072, std::max<uint64_t>(1, std::min<uint64_t>(
                                                                              uint64_t{1} << p.window_log,
                                                                              j.end - j.start)));
        for (uint64_t c0 = j.start; c0 < j.end; c0 += j.chunk) {
            const uint64_t c1 = std::min(c0 + j.chunk, j.end);
            for (uint64_t pos = c0; pos < c1; pos += std::min(b, c1 - pos))
                out.push_back(static_cast<uint32_t>(std::min(b, c1 - pos)));
        }
    }
    return out;
}

// Every frame of the reference library has the header and the block layout
// that the recipe of its level and way gives.
TEST(RezstdFrames, LibraryFramesHaveTheRecipesHeadersAndBlocks) {
    const std::vector<Producer> producers = library_producers();
    for (size_t n : corpus_sizes(false)) {
        for (const auto& in : test::rezstd::inputs_of_size(n)) {
            if (sanitized_skip(in.name, n)) continue;
            for (const Producer& pr : producers) {
                const std::string what = in.name + " n=" + std::to_string(n) + " " + pr.name();
                const Buf frame = library_frame(in.bytes, pr);
                const Parameters p = parameters(n, static_cast<unsigned>(pr.level));
                const Buf header = frame_header(n, p, pr.checksum != 0);
                ASSERT_GE(frame.size(), header.size()) << what;
                ASSERT_TRUE(std::equal(header.begin(), header.end(), frame.begin())) << what;
                auto d = decode::decompress_blocks(frame.data(), frame.size(), kNoLimit);
                ASSERT_TRUE(d.has_value()) << what;
                EXPECT_EQ(d->block_sizes, block_layout(n, jobs(n, static_cast<unsigned>(pr.way), p, header.size()), p))
                    << what;
            }
        }
    }
}

// ------------------------------------------------------------ re-creation

std::string show(Build b) {
    return "gen " + std::to_string(b.generation) + " level " + std::to_string(b.level) + " mode " +
           std::to_string(b.mode) + (b.checksum ? " check" : "");
}

// The frame is found, and its recipe alone makes it again.
void expect_recreated(const Buf& frame, const Buf& content, const std::string& what, Build* found = nullptr) {
    auto r = reproduce(frame.data(), frame.size(), kNoLimit);
    ASSERT_TRUE(r.has_value()) << what << ": no recipe found";
    ASSERT_TRUE(r->content == content) << what;
    auto byte = deflate::zstd_build_byte(r->build);
    ASSERT_TRUE(byte.has_value()) << what;
    auto back = build_from_byte(*byte);
    ASSERT_TRUE(back.has_value()) << what;
    ASSERT_TRUE(compress(content.data(), content.size(), *back) == frame) << what << " with " << show(*back);
    if (found) *found = r->build;
}

TEST(RezstdFrames, EmptyContent) {
    const Buf none;
    EXPECT_EQ(compress(none.data(), 0, {0, 0, 3, 1}), test::from_hex("28b52ffd2000010000"));
    // The checksum of nothing: XXH64 0xEF46DB3751D8E999.
    const Buf checked = test::from_hex("28b52ffd240001000099e9d851");
    EXPECT_EQ(compress(none.data(), 0, {1, 2, 1, 0}), checked);
    // Every recipe makes these bytes; with a checksum the search tries the
    // streaming and worker layouts first.
    auto r = reproduce(checked.data(), checked.size(), kNoLimit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->build, (Build{1, 2, 1, 2}));
    auto plain = reproduce(checked.data(), checked.size() - 4, kNoLimit);
    EXPECT_FALSE(plain.has_value()) << "a frame cut short is refused";
    Buf unchecked = test::from_hex("28b52ffd2000010000");
    r = reproduce(unchecked.data(), unchecked.size(), kNoLimit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->build, (Build{0, 2, 1, 0}));
}

// Up to 512 KiB the job layout is the streaming one, frame for frame; one
// byte more and it codes one job of 2 MiB in 512 KiB chunks.
TEST(RezstdFrames, JobLayoutStreamsUpToHalfAMegabyte) {
    const Buf in = test::rezstd::mixed(524289);
    for (uint8_t g : {0, 1, 2}) {
        EXPECT_EQ(compress(in.data(), 524288, {0, g, 1, 1}), compress(in.data(), 524288, {0, g, 1, 2}));
        const Buf jobbed = compress(in.data(), 524289, {1, g, 1, 2});
        auto d = decode::decompress_blocks(jobbed.data(), jobbed.size(), kNoLimit);
        ASSERT_TRUE(d.has_value());
        EXPECT_TRUE(d->content == in);
        // Four full blocks and one byte, unless generation 2 splits some.
        if (g < 2) {
            EXPECT_EQ(d->block_sizes.size(), 5u);
        }
        else EXPECT_GE(d->block_sizes.size(), 5u);
    }
}

// The corpus: every frame of the library's three ways, both levels,
// with and without checksum, every input kind at every size.
TEST(RezstdFrames, LibraryFramesAreRecreated) {
    const std::vector<Producer> producers = library_producers();
    std::array<unsigned, BUILD_COUNT> found{};
    for (size_t n : corpus_sizes(false)) {
        for (const auto& in : test::rezstd::inputs_of_size(n)) {
            if (sanitized_skip(in.name, n)) continue;
            for (const Producer& pr : producers) {
                Build b;
                expect_recreated(library_frame(in.bytes, pr), in.bytes,
                                 in.name + " n=" + std::to_string(n) + " " + pr.name(), &b);
                found[*deflate::zstd_build_byte(b) & 127]++;
            }
        }
    }
    std::printf("recipes found:");
    for (size_t i = 0; i < BUILD_COUNT; ++i) std::printf(" %zu:%u", i, found[i]);
    std::printf("\n");
}

// 5 MB: jobs of the worker layout, the streaming window wrapping many times.
TEST(RezstdFrames, LibraryFramesOfFiveMegabytes) {
    const size_t n = 5000000;
    std::vector<test::rezstd::Input> inputs = test::rezstd::inputs_of_size(n);
    for (const auto& in : inputs) {
        for (const Producer& pr : library_producers()) {
            // Under sanitizers one kind carries the size.
            if (test::kSanitized && (in.name != "mixed" || pr.checksum)) continue;
            expect_recreated(library_frame(in.bytes, pr), in.bytes, in.name + " n=5000000 " + pr.name());
        }
    }
}

// The command line's default drives workers, --single-thread streams: the
// issue's matrix in Release, a few files under sanitizers.
TEST(RezstdFrames, CommandLineFramesAreRecreated) {
    ASSERT_EQ(std::system("zstd --version > /dev/null 2>&1"), 0) << "the zstd command line tool is missing";
    Cli cli;
    std::vector<std::string> names;
    std::vector<Buf> files;
    if (test::kSanitized) {
        for (auto [kind, n] : {std::pair{"text", 1000}, {"binary", 131073}, {"mixed", 600000}, {"zeros", 524289}})
            for (auto& in : test::rezstd::inputs_of_size(static_cast<size_t>(n)))
                if (in.name == kind) names.push_back(in.name + " n=" + std::to_string(n)), files.push_back(in.bytes);
    } else {
        // At 5 MB the library's own frames cover every kind; here one does.
        for (size_t n : corpus_sizes(true))
            for (auto& in : test::rezstd::inputs_of_size(n))
                if (n < 5000000 || in.name == "mixed")
                    names.push_back(in.name + " n=" + std::to_string(n)), files.push_back(std::move(in.bytes));
    }
    for (const char* flags : {"-1", "-3", "-1 --single-thread", "-3 --single-thread"}) {
        const std::vector<Buf> frames = cli.frames(files, flags);
        for (size_t i = 0; i < files.size(); ++i) {
            Build b;
            expect_recreated(frames[i], files[i], names[i] + " zstd " + flags, &b);
            if (files[i].size() > 524288 && std::string(flags).find("single") == std::string::npos) {
                EXPECT_EQ(b.mode, 2) << names[i] << " " << flags;
            }
        }
    }
}

// Which generations make the library's frames of each way and level: the
// figures of the report, and a check that generation 1 makes them all.
TEST(RezstdFrames, GenerationsOfTheLibrary) {
    // [generation][level 1 or 3][way]: frames made, next to frames tried.
    unsigned made[3][2][3] = {}, tried[2][3] = {};
    std::vector<std::pair<size_t, std::string>> rows;
    for (size_t n : {1000, 16385, 131073, 262145, 600000})
        for (const char* kind : {"text", "binary", "random", "zeros", "mixed"}) rows.push_back({n, kind});
    // Streaming wraps its input buffer only on large content.
    if (!test::kSanitized) rows.push_back({5000000, "mixed"}), rows.push_back({5000000, "text"});
    for (const auto& [n, kind] : rows) {
        if (test::kSanitized && kind != "mixed") continue;
        for (const auto& in : test::rezstd::inputs_of_size(n)) {
            if (in.name != kind) continue;
            for (const Producer& pr : library_producers()) {
                if (n > 1000000 && pr.checksum) continue;
                const Buf frame = library_frame(in.bytes, pr);
                const int li = pr.level == 1 ? 0 : 1;
                tried[li][pr.way]++;
                bool any = false;
                for (uint8_t g = 0; g < 3; ++g) {
                    Build b{static_cast<uint8_t>(pr.checksum), g, static_cast<uint8_t>(pr.level),
                            static_cast<uint8_t>(pr.way)};
                    if (compress(in.bytes.data(), n, b) == frame) made[g][li][pr.way]++, any = true;
                }
                EXPECT_TRUE(any) << in.name << " n=" << n << " " << pr.name();
            }
        }
    }
    unsigned all[3] = {}, total = 0;
    for (int li = 0; li < 2; ++li)
        for (int way = 0; way < 3; ++way) {
            std::printf("level %d way %d: %u frames, made by generation 0: %u, 1: %u, 2: %u\n", li ? 3 : 1, way,
                        tried[li][way], made[0][li][way], made[1][li][way], made[2][li][way]);
            total += tried[li][way];
            for (int g = 0; g < 3; ++g) all[g] += made[g][li][way];
        }
    // libzstd 1.5.4 is generation 1: generation 0's two-segment fast finder
    // differs on streamed frames of 5 MB.
    EXPECT_EQ(all[1], total);
}

// Frames of the newer reference library 1.5.7 (made by tests/data/rezstd/make_frames.js
// and tests/rezstd/zstd157_fixtures.mjs): its block pre-splitting and
// double-fast changes are generation 2's.
TEST(RezstdFrames, NewerLibraryFramesAreGenerationTwo) {
    const char* const names[] = {"v157.l1.oneshot",  "v157.l1.oneshot.check", "v157.l3.oneshot",
                                 "v157.l3.stream",   "v157.l1.stream.large",  "v157.l3.workers.large",
                                 "v157.l1.workers.jobs",
                                 "sections.1",       "sections.3",            "noisy.1",
                                 "noisy.3"};
    unsigned split = 0;
    for (const char* name : names) {
        const Buf frame = test::read_file(std::string(ZARN_TEST_DATA) + "/rezstd/" + name + ".zst");
        ASSERT_FALSE(frame.empty()) << name << ": fixture missing";
        auto d = decode::decompress_blocks(frame.data(), frame.size(), kNoLimit);
        ASSERT_TRUE(d.has_value()) << name;
        for (size_t i = 0; i + 1 < d->block_sizes.size(); ++i) split += d->block_sizes[i] != 131072;
        Build b;
        expect_recreated(frame, d->content, name, &b);
        EXPECT_EQ(b.generation, 2) << name;
        for (uint8_t g : {0, 1}) {
            Build older = b;
            older.generation = g;
            EXPECT_FALSE(compress(d->content.data(), d->content.size(), older) == frame) << name << " gen " << int(g);
        }
    }
    EXPECT_GT(split, 10u) << "the fixtures no longer show pre-split blocks";
}

// Frames no recipe makes are given up after about one block per recipe.
TEST(RezstdFrames, OtherFramesAreGivenUpQuickly) {
    const size_t n = test::kSanitized ? 1000000 : 2000000;
    const Buf in = test::rezstd::mixed(n);
    struct Case {
        const char* name;
        int level;
        int long_log;
        bool content_size;
    };
    const Case cases[] = {
        {"level 2", 2, 0, true}, {"level 4", 4, 0, true}, {"level 12", 12, 0, true},
        {"--long", 3, 27, true}, {"no content size", 3, 0, false},
    };
    for (const Case& c : cases) {
        ZSTD_CCtx* cx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cx, ZSTD_c_compressionLevel, c.level);
        ZSTD_CCtx_setParameter(cx, ZSTD_c_contentSizeFlag, c.content_size);
        if (c.long_log) {
            ZSTD_CCtx_setParameter(cx, ZSTD_c_enableLongDistanceMatching, 1);
            ZSTD_CCtx_setParameter(cx, ZSTD_c_windowLog, c.long_log);
        }
        Buf frame(ZSTD_compressBound(n));
        size_t len = ZSTD_compress2(cx, frame.data(), frame.size(), in.data(), n);
        ZSTD_freeCCtx(cx);
        ASSERT_FALSE(ZSTD_isError(len)) << c.name;
        frame.resize(len);
        SearchWork work;
        EXPECT_FALSE(reproduce(frame.data(), frame.size(), kNoLimit, &work).has_value()) << c.name;
        // A candidate writes its header and blocks up to the first that
        // differs; compressing all of it would write about the frame's size.
        EXPECT_LE(work.candidates, BUILD_COUNT) << c.name;
        EXPECT_LE(work.produced, work.candidates * (14 + 2 * (131072 + 3))) << c.name;
        std::printf("%s: %u candidates coded, %llu bytes written for a frame of %zu\n", c.name, work.candidates,
                    static_cast<unsigned long long>(work.produced), frame.size());
    }
    // A dictionary frame is refused by the decoder: nothing is coded.
    {
        const Buf dict = test::rezstd::take(test::rezstd::text_source(), 4096);
        ZSTD_CCtx* cx = ZSTD_createCCtx();
        Buf frame(ZSTD_compressBound(100000));
        const Buf small(in.begin(), in.begin() + 100000);
        size_t len = ZSTD_compress_usingDict(cx, frame.data(), frame.size(), small.data(), small.size(), dict.data(),
                                             dict.size(), 3);
        ZSTD_freeCCtx(cx);
        ASSERT_FALSE(ZSTD_isError(len));
        frame.resize(len);
        SearchWork work;
        EXPECT_FALSE(reproduce(frame.data(), frame.size(), kNoLimit, &work).has_value());
        EXPECT_EQ(work.candidates, 0u);
    }
}

// Raw blocks by hand: a frame cut 131072 + rest is made by the first recipe,
// one cut short before 131072 bytes is irregular and tries only the
// pre-splitting generation.
TEST(RezstdFrames, IrregularFramesTryOnlyTheSplittingGeneration) {
    const size_t n = 200000;
    const Buf in = test::random_bytes(n, 7);
    auto raw_frame = [&](size_t first) {
        Buf f = frame_header(n, parameters(n, 1), false);
        const size_t cut[2] = {first, n - first};
        size_t at = 0;
        for (int k = 0; k < 2; ++k) {
            const uint32_t h = static_cast<uint32_t>(cut[k] << 3 | (k == 1 ? 1 : 0));
            f.push_back(static_cast<uint8_t>(h));
            f.push_back(static_cast<uint8_t>(h >> 8));
            f.push_back(static_cast<uint8_t>(h >> 16));
            f.insert(f.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + cut[k]));
            at += cut[k];
        }
        return f;
    };
    const Buf regular = raw_frame(131072);
    auto r = reproduce(regular.data(), regular.size(), kNoLimit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->build, BUILDS[0]);
    SearchWork work;
    const Buf irregular = raw_frame(100000);
    EXPECT_FALSE(reproduce(irregular.data(), irregular.size(), kNoLimit, &work).has_value());
    // Rows 0 to 5; at this size the job layout rows 2 and 3 make the
    // streaming frames of rows 4 and 5, so those two are not coded again.
    EXPECT_EQ(work.candidates, 4u);
}

// Past 3 GiB in one job the reference encoder renumbers its indices, which
// is not imitated: no frame rather than a wrong one. The block compressor
// refuses before reading, so a short buffer stands for the content.
TEST(RezstdFrames, NoFrameBeyondThreeGigabytesInOneJob) {
    // The output reserved for half the content costs seconds of shadow
    // memory under sanitizers; Release checks it.
    if (test::kSanitized) GTEST_SKIP() << "Release only";
    const Buf small(16, 0);
    const size_t n = (size_t{3} << 30) + 1;
    EXPECT_TRUE(compress(small.data(), n, {0, 1, 1, 0}).empty());
    EXPECT_TRUE(compress(small.data(), n, {0, 1, 3, 1}).empty());
}

TEST(RezstdFrames, DecoderLimitAndDamage) {
    const Buf in = test::rezstd::mixed(300000);
    const Buf frame = library_frame(in, {ZH_STREAM, 3, 1});
    EXPECT_TRUE(reproduce(frame.data(), frame.size(), in.size()).has_value());
    EXPECT_FALSE(reproduce(frame.data(), frame.size(), in.size() - 1).has_value()) << "content above the limit";
    Buf two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    EXPECT_FALSE(reproduce(two.data(), two.size(), kNoLimit).has_value()) << "two frames";
    EXPECT_FALSE(reproduce(frame.data(), 0, kNoLimit).has_value());
    Buf bad = frame;
    bad[bad.size() / 2] ^= 0x40;
    EXPECT_FALSE(reproduce(bad.data(), bad.size(), kNoLimit).has_value()) << "damaged";
}

}  // namespace
}  // namespace zarn
