// What the walks' tests check of a description: its top-level record kinds,
// that it closes to the input, and that the input round trips through the C
// interface at the max and ultra levels, whatever the workers.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/corpus.h"
#include "deflate/produce.h"
#include "deflate/records.h"
#include "zarn.h"

namespace zarn::deflate::test {

// The record kind of each variant of a segment, in the variant's order.
inline constexpr uint8_t kKindOfSegment[] = {0, 1, 4, 5, 7, 8, 9, 10, 13, 14, 15, 16, 17, 18, 19, 11, 12, 6, 2, 3};
static_assert(sizeof kKindOfSegment == std::variant_size_v<Seg>);

// The files with extension `ext` below the fixture family's directory, in
// name order; fails the test when the family was not made.
inline std::vector<std::filesystem::path> fixture_files(const std::string& family, const std::string& ext) {
    const std::string dir = fixtures_dir(family);
    std::vector<std::filesystem::path> out;
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << "run tests/deflate/fixtures.sh";
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

inline Reader reader_of(const Parts& p) { return Reader{p.records, p.plain, p.raw, p.count}; }

// Kind numbers of the top-level records.
inline std::vector<int> kinds_of(const Parts& p) {
    std::vector<int> out;
    auto segs = segments_with(reader_of(p), {});
    EXPECT_TRUE(segs);
    if (segs)
        for (const Seg& s : *segs) out.push_back(kKindOfSegment[s.index()]);
    return out;
}

// open_parts, then the description closed serially and in parallel: the input.
inline std::optional<Parts> opens_and_closes(View d, unsigned depth = 0, bool kovrin_only = false) {
    auto p = open_parts(d.data(), d.size(), depth, kovrin_only);
    if (p) {
        const Bytes want(d.begin(), d.end());
        EXPECT_EQ(close_inner_with(reader_of(*p), false, {}), want);
        EXPECT_EQ(close_inner_with(reader_of(*p), true, {}), want);
    }
    return p;
}

inline Bytes compress2(View in, int32_t level, uint32_t threads) {
    uint8_t* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(zarn_compress2(in.data(), in.size(), level, 0, threads, &out, &n), 0);
    Bytes b(out, out + n);
    zarn_free(out, n);
    return b;
}

// Runs `f` with this thread (and the threads it starts) on one processor:
// the library then counts one worker.
template <class F>
auto on_one_worker(F&& f) {
    cpu_set_t all, one;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    sched_setaffinity(0, sizeof one, &one);
    auto r = f();
    sched_setaffinity(0, sizeof all, &all);
    return r;
}

// zarn_compress2 at levels 3 and 4 with threads 1 and 0: each restores bit
// for bit through zarn_decompress and zarn_decompress_parallel, and the
// max level's single-thread output is the same on one worker and on all.
// Returns the single-thread max and ultra sizes.
inline std::pair<size_t, size_t> round_trips(View in, const std::string& what) {
    std::pair<size_t, size_t> sizes;
    for (int32_t level : {3, 4}) {
        for (uint32_t threads : {1u, 0u}) {
            const Bytes packed = compress2(in, level, threads);
            if (threads == 1) (level == 3 ? sizes.first : sizes.second) = packed.size();
            for (bool parallel : {false, true}) {
                Bytes out(in.size() + 1);
                const int64_t n = parallel ? zarn_decompress_parallel(packed.data(), packed.size(), out.data(), out.size())
                                           : zarn_decompress(packed.data(), packed.size(), out.data(), out.size());
                EXPECT_EQ(n, static_cast<int64_t>(in.size())) << what << " level " << level << " threads " << threads;
                out.resize(in.size());
                EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin(), in.end()))
                    << what << " level " << level << " threads " << threads << (parallel ? " parallel" : "");
            }
            if (level == 3 && threads == 1) {
                EXPECT_EQ(on_one_worker([&] { return compress2(in, 3, 1); }), packed) << what;
            }
        }
    }
    return sizes;
}

}  // namespace zarn::deflate::test
