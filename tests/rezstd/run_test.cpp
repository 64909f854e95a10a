// The zstd block compressor against libzstd 1.5.4: one-shot frames at levels 1 and 3 carry exactly the blocks that run writes, and the block forms' edge cases.
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "rezstd/decode.h"
#include "rezstd/inputs.h"
#include "rezstd/run.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;
using namespace rezstd;

// The library's own parameters for a level and a content of n bytes.
Parameters params_for(int level, size_t n) {
    const ZSTD_compressionParameters c = ZSTD_getCParams(level, n, 0);
    return {c.windowLog, c.chainLog,     c.hashLog, c.searchLog, c.minMatch,
            c.targetLength, static_cast<uint32_t>(c.strategy)};
}

size_t header_length(const Buf& frame) {
    const uint8_t fhd = frame[4];
    const size_t fcs[4] = {size_t((fhd & 0x20) ? 1 : 0), 2, 4, 8};
    return 5 + ((fhd & 0x20) ? 0 : 1) + fcs[fhd >> 6];
}

uint64_t bound(uint64_t x) { return x + (x >> 8) + (x < 131072 ? (131072 - x) >> 11 : 0); }

// The blocks of a one-shot job over the whole content.
Buf one_shot(const Buf& content, unsigned generation, const Parameters& p, size_t header) {
    Job job;
    job.end = content.size();
    job.chunk = content.size();
    job.capacity = static_cast<int64_t>(bound(content.size()) - header);
    job.header_length = header;
    Buf out;
    run(content.data(), content.size(), generation, p, job, out);
    return out;
}

Buf library_frame(const Buf& in, int level) {
    Buf out(ZSTD_compressBound(in.size()));
    const size_t r = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
    EXPECT_FALSE(ZSTD_isError(r));
    out.resize(ZSTD_isError(r) ? 0 : r);
    return out;
}

// Where two block lists first differ, as a block number, for the message.
std::string first_difference(const Buf& got, const Buf& want) {
    auto m = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return "at byte " + std::to_string(m.first - got.begin()) + " of " + std::to_string(want.size()) + " (got " +
           std::to_string(got.size()) + ")";
}

TEST(RezstdRun, OneShotBlocksEqualLibzstd) {
    std::vector<size_t> sizes;
    for (size_t i = 1; i <= 64; ++i) sizes.push_back(i);
    for (size_t v : {100, 1000, 16383, 16384, 16385, 131071, 131072, 131073, 262145, 524287, 524288, 524289, 600000})
        sizes.push_back(v);
    size_t differs[3] = {};
    size_t cases = 0;
    for (size_t n : sizes) {
        for (const auto& input : test::rezstd::inputs_of_size(n)) {
            for (int level : {1, 3}) {
                const Buf frame = library_frame(input.bytes, level);
                ASSERT_GE(frame.size(), 6u);
                auto decoded = decode::decompress_blocks(frame.data(), frame.size(), n + 1);
                ASSERT_TRUE(decoded.has_value());
                ASSERT_EQ(decoded->content, input.bytes);
                const size_t h = header_length(frame);
                const Buf want(frame.begin() + static_cast<std::ptrdiff_t>(h), frame.end());
                const Parameters p = params_for(level, n);
                ++cases;
                for (unsigned g = 0; g < 3; ++g) {
                    const Buf got = one_shot(input.bytes, g, p, h);
                    if (got != want) {
                        ++differs[g];
                        if (g < 2)
                            ADD_FAILURE() << input.name << " " << n << " level " << level << " generation " << g
                                          << " differs " << first_difference(got, want);
                    }
                }
            }
        }
    }
    std::printf("one-shot rows %zu; differing: generation 0 %zu, 1 %zu, 2 %zu\n", cases, differs[0], differs[1],
                differs[2]);
}

// The two ways the library is driven besides one-shot: streaming into its
// input buffer, and two workers cutting the content into jobs.
Buf library_stream(const Buf& in, int level, int workers) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers);
    ZSTD_CCtx_setPledgedSrcSize(cctx, in.size());
    Buf out(ZSTD_compressBound(in.size()) + 1024);
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    size_t r = ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue);
    EXPECT_FALSE(ZSTD_isError(r));
    do {
        r = ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end);
        EXPECT_FALSE(ZSTD_isError(r));
    } while (r != 0 && !ZSTD_isError(r));
    ZSTD_freeCCtx(cctx);
    out.resize(ob.pos);
    return out;
}

// The jobs the library makes of n bytes when streaming (one job with the
// emulated input buffer) or, above 512 KiB, with workers.
std::vector<Job> jobs_for(size_t n, const Parameters& p, size_t header, bool workers) {
    const uint64_t w_size = uint64_t{1} << p.window_log;
    std::vector<Job> jobs;
    if (!workers || n <= 524288) {
        Job j;
        const uint64_t w = std::min<uint64_t>(n, w_size), b = std::min<uint64_t>(w, 131072);
        j.end = n;
        j.chunk = n > 131072 ? b : n;
        j.buffer_size = b + w;
        j.capacity = 131591 - static_cast<int64_t>(header);
        j.header_length = header;
        j.streaming = 1;
        j.capacity_reset = 1;
        jobs.push_back(j);
        return jobs;
    }
    const unsigned jlog = std::clamp(p.window_log + 2, 20u, 30u);
    const uint64_t J = uint64_t{1} << jlog;
    for (uint64_t k = 0; k * J < n; ++k) {
        Job j;
        j.start = k * J;
        j.end = std::min<uint64_t>((k + 1) * J, n);
        j.prefix_start = k == 0 ? 0 : k * J - (w_size >> 3);
        j.header_length = k == 0 ? header : 0;
        if (k > 0) j.reps = {0, 0, 0};
        j.chunk = 524288;
        j.capacity = static_cast<int64_t>(J + (J >> 8) - j.header_length);
        jobs.push_back(j);
    }
    return jobs;
}

TEST(RezstdRun, StreamingAndWorkerBlocksEqualLibzstd) {
    std::vector<size_t> sizes = {1000, 131073, 262145, 524289, 600000};
    if (!test::kSanitized) sizes.push_back(5000000);
    size_t rows = 0, gen0_differs = 0;
    for (size_t n : sizes) {
        for (const auto& input : test::rezstd::inputs_of_size(n)) {
            for (int level : {1, 3}) {
                for (int workers : {0, 2}) {
                    const Buf frame = library_stream(input.bytes, level, workers);
                    ASSERT_GE(frame.size(), 6u);
                    const size_t h = header_length(frame);
                    const Buf want(frame.begin() + static_cast<std::ptrdiff_t>(h), frame.end());
                    const Parameters p = params_for(level, n);
                    for (unsigned g = 0; g < 2; ++g) {
                        Buf got;
                        for (const Job& j : jobs_for(n, p, h, workers > 0))
                            run(input.bytes.data(), n, g, p, j, got);
                        if (g == 1)
                            EXPECT_TRUE(got == want) << input.name << " " << n << " level " << level << " workers "
                                                     << workers << " differs " << first_difference(got, want);
                        else
                            gen0_differs += got != want;
                    }
                    ++rows;
                }
            }
        }
    }
    std::printf("streaming and worker rows %zu, generation 0 differs on %zu\n", rows, gen0_differs);
}

// Random bytes with copies of earlier stretches dropped in: at level 1 some
// of these put a match at the second search position after the step has
// grown past 4, where the two older generations write the hash table
// differently.
Buf scattered_copies(uint64_t seed) {
    Buf in = test::random_bytes(600 + seed % 1500, seed);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull;
    for (int k = 0; k < 6; ++k) {
        x ^= x >> 13;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 29;
        const size_t len = 8 + x % 40, from = (x >> 16) % (in.size() / 2);
        const size_t to = from + 1 + (x >> 32) % (in.size() - from - len - 1);
        std::copy(in.begin() + from, in.begin() + from + len, in.begin() + to);
    }
    return in;
}

TEST(RezstdRun, LibzstdIsGenerationOne) {
    for (uint64_t seed : {588, 1081, 2345}) {
        const Buf in = scattered_copies(seed);
        const Buf frame = library_frame(in, 1);
        const size_t h = header_length(frame);
        const Buf want(frame.begin() + static_cast<std::ptrdiff_t>(h), frame.end());
        const Parameters p = params_for(1, in.size());
        const Buf g0 = one_shot(in, 0, p, h), g1 = one_shot(in, 1, p, h);
        EXPECT_NE(g0, g1) << "seed " << seed << " no longer separates the generations";
        EXPECT_EQ(g1, want) << "seed " << seed;
    }
}

// Frames of zstd 1.5.7 (made by zstd157_fixtures.mjs), whose encoder splits
// blocks: generation 2 re-makes them, the older generations do not.
TEST(RezstdRun, GenerationTwoIsZstd157) {
    for (const char* name : {"sections.1", "sections.3", "noisy.1", "noisy.3"}) {
        const Buf frame = test::read_file(std::string(ZARN_TEST_DATA) + "/rezstd/" + name + ".zst");
        ASSERT_GT(frame.size(), 6u) << name;
        auto d = decode::decompress_blocks(frame.data(), frame.size(), 1 << 20);
        ASSERT_TRUE(d.has_value()) << name;
        EXPECT_TRUE(std::any_of(d->block_sizes.begin(), d->block_sizes.end() - 1,
                                [](uint32_t s) { return s != 131072; }))
            << name << " has no split block";
        const int level = name[std::string(name).size() - 1] - '0';
        const size_t h = header_length(frame);
        const Buf want(frame.begin() + static_cast<std::ptrdiff_t>(h), frame.end());
        const Parameters p = params_for(level, d->content.size());
        EXPECT_EQ(one_shot(d->content, 2, p, h), want) << name;
        EXPECT_NE(one_shot(d->content, 1, p, h), want) << name;
    }
}

// At level 3 the generations differ only in how a block puts back repeat
// offsets that were beyond its reach: generation 0 restores both from the
// last one. That takes a streaming window: two far matches into the older
// segment end one block, the next block (compressible, without a match) is
// the first that no longer reaches the older segment, and the block after
// it starts with a repeat of the first offset followed by one of the second.
TEST(RezstdRun, LibzstdIsGenerationOneAtLevelThree) {
    const size_t K = 131072, seg = 17 * K, n = 4500000;  // the input buffer wraps every 17 chunks
    Buf in(n, 0);
    const Buf r = test::random_bytes(4 * K, 99);
    const size_t older = seg - K;  // random, at the end of the first segment
    std::copy(r.begin(), r.begin() + K, in.begin() + older);
    std::copy(r.begin() + K, r.begin() + K + 2000, in.begin() + seg + 5000);  // a pattern early in the second
    const size_t x = seg + 15 * K - 5000;  // near the end of the second segment's block 14
    std::copy(in.begin() + older + 10, in.begin() + older + 74, in.begin() + x);
    std::copy(in.begin() + older + 110, in.begin() + older + 174, in.begin() + x + 64);
    std::copy(r.begin() + 2 * K, r.begin() + 2 * K + (seg + 16 * K - x - 128), in.begin() + x + 128);
    for (size_t i = seg + 15 * K; i < seg + 16 * K; ++i) in[i] &= 0x7F;
    const size_t far1 = x - (older + 10), far2 = x + 64 - (older + 110);
    const size_t y = seg + 16 * K;
    for (size_t i = 0; i < 300; ++i) in[y + i] = in[y + i - far2];
    for (size_t i = 300; i < 340; ++i) in[y + i] = in[y + i - far1];
    std::copy(r.begin() + 3 * K, r.begin() + 3 * K + 5000, in.begin() + y + 340);

    const Buf frame = library_stream(in, 3, 0);
    const size_t h = header_length(frame);
    const Buf want(frame.begin() + static_cast<std::ptrdiff_t>(h), frame.end());
    const Parameters p = params_for(3, n);
    Buf got[2];
    for (unsigned g = 0; g < 2; ++g)
        for (const Job& j : jobs_for(n, p, h, false)) run(in.data(), n, g, p, j, got[g]);
    EXPECT_NE(got[0], want) << "the content no longer separates the generations";
    EXPECT_EQ(got[1], want);
}

// Random 4-byte tokens from a set of 1024: nearly every token is a match of
// four or five bytes, some 28000 sequences in a block, whose codes and
// counts take their longer forms.
TEST(RezstdRun, ManyShortMatchesEqualLibzstd) {
    const size_t n = 262144;
    const Buf tokens = test::random_bytes(4 * 1024, 5);
    Buf in;
    uint64_t x = 88172645463325252ull;
    while (in.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const auto t = static_cast<std::ptrdiff_t>(4 * (x % 1024));
        in.insert(in.end(), tokens.begin() + t, tokens.begin() + t + 4);
    }
    for (int level : {1, 3}) {
        const Buf frame = library_frame(in, level);
        const size_t h = header_length(frame);
        const Buf want(frame.begin() + static_cast<std::ptrdiff_t>(h), frame.end());
        EXPECT_EQ(one_shot(in, 1, params_for(level, n), h), want) << "level " << level;
    }
}

// A job in chunks of `chunk` bytes over the whole content.
Buf chunked(const Buf& content, size_t chunk, unsigned generation = 1) {
    Job job;
    job.end = content.size();
    job.chunk = chunk;
    job.capacity = 1 << 20;
    Buf out;
    run(content.data(), content.size(), generation, params_for(1, content.size()), job, out);
    return out;
}

// Blocks behind a single-segment frame header with a four-byte content
// size, decoded.
std::optional<decode::Frame> decoded(size_t n, const Buf& blocks) {
    Buf frame = {0x28, 0xB5, 0x2F, 0xFD, 0xA0};
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(n >> (8 * i)));
    frame.insert(frame.end(), blocks.begin(), blocks.end());
    return decode::decompress_blocks(frame.data(), frame.size(), n);
}

TEST(RezstdRun, GenerationTwoSplitsFullBlocksOnceSavingsShow) {
    // Text, then zeros from 32768 bytes into the second block.
    Buf in = test::rezstd::take(test::rezstd::text_source(), 131072 + 32768);
    in.resize(300000, 0);
    struct Case {
        int level;
        std::vector<uint32_t> sizes;
    } cases[] = {{1, {131072, 32768, 131072, 5088}}, {3, {131072, 32768, 131072, 5088}}};
    for (const auto& c : cases) {
        const Buf blocks = one_shot(in, 2, params_for(c.level, in.size()), 9);
        auto d = decoded(in.size(), blocks);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->content, in);
        EXPECT_EQ(d->block_sizes, c.sizes) << "level " << c.level;
        // Generation 1 never splits.
        auto d1 = decoded(in.size(), one_shot(in, 1, params_for(c.level, in.size()), 9));
        ASSERT_TRUE(d1.has_value());
        EXPECT_EQ(d1->block_sizes, (std::vector<uint32_t>{131072, 131072, 37856})) << "level " << c.level;
    }
}

TEST(RezstdRun, BlockForms) {
    const Buf text = test::rezstd::take(test::rezstd::text_source(), 4000);
    {
        // 1000 equal bytes: compressed as the first block, RLE as the second.
        Buf first = chunked(Buf(1000, 'x'), 1000);
        ASSERT_GE(first.size(), 3u);
        EXPECT_EQ((first[0] >> 1) & 3, 2) << "a first block is never RLE";
        Buf two(text.begin(), text.begin() + 1000);
        two.insert(two.end(), 1000, 'x');
        Buf out = chunked(two, 1000);
        ASSERT_GE(out.size(), 4u);
        const Buf tail(out.end() - 4, out.end());
        EXPECT_EQ(tail, (Buf{static_cast<uint8_t>(1 | 1 << 1 | (1000 << 3 & 0xFF)), static_cast<uint8_t>(1000 >> 5),
                             0, 'x'}));
    }
    {
        // Blocks under 7 bytes are stored; each block header marks the last one.
        Buf out = chunked(Buf(text.begin(), text.begin() + 13), 6);
        EXPECT_EQ(out.size(), 3u * 3 + 13);
        EXPECT_EQ(out[0], 6 << 3);
        EXPECT_EQ(out[9], 6 << 3);
        EXPECT_EQ(out[18], 1 << 3 | 1);
    }
    {
        // A stretch beyond 3 GiB is refused before any byte of it is read.
        Job job;
        job.end = (uint64_t{3} << 30) + 1;
        job.chunk = job.end;
        job.capacity = INT64_MAX;
        Buf out;
        EXPECT_FALSE(run(text.data(), job.end, 1, params_for(1, 1 << 20), job, out));
        EXPECT_TRUE(out.empty());
    }
    {
        // Every chunking decodes back to the content.
        for (size_t chunk : {7, 100, 1000, 3999}) {
            auto d = decoded(text.size(), chunked(text, chunk));
            ASSERT_TRUE(d.has_value()) << chunk;
            EXPECT_EQ(d->content, text) << chunk;
        }
    }
}

TEST(RezstdRun, StopsAtTheFirstDifferingBlock) {
    const Buf in = test::rezstd::take(test::rezstd::text_source(), 600000);
    const Parameters p = params_for(1, in.size());
    Buf want = one_shot(in, 1, p, 0);
    Job job;
    job.end = in.size();
    job.chunk = in.size();
    job.capacity = static_cast<int64_t>(bound(in.size()));
    Buf out;
    EXPECT_TRUE(run(in.data(), in.size(), 1, p, job, out, want.data(), want.size()));
    EXPECT_EQ(out, want);
    // A byte changed in the second block: the job ends right after it.
    const size_t first = 3 + (load_u32le(want.data()) & 0xFFFFFF) / 8;
    want[first + 10] ^= 1;
    out.clear();
    EXPECT_FALSE(run(in.data(), in.size(), 1, p, job, out, want.data(), want.size()));
    const size_t second = 3 + (load_u32le(want.data() + first) & 0xFFFFFF) / 8;
    EXPECT_EQ(out.size(), first + second);
}

}  // namespace
}  // namespace zarn
