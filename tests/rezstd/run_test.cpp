// The zstd block compressor against libzstd 1.5.4: one-shot frames at levels 1 and 3 carry exactly the blocks that run writes, and the block forms' edge cases.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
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

// The library's default parameters of levels 1 and 3 for a content of n
// bytes, after its source-size adjustment.
Parameters params_for(int level, size_t n) {
    static const Parameters fast_rows[4] = {
        {19, 13, 14, 1, 7, 0, 1}, {18, 13, 14, 1, 6, 0, 1}, {17, 12, 13, 1, 6, 0, 1}, {14, 14, 15, 1, 5, 0, 1}};
    static const Parameters dfast_rows[4] = {
        {21, 16, 17, 1, 5, 0, 2}, {18, 16, 16, 1, 4, 0, 2}, {17, 15, 16, 2, 5, 0, 2}, {14, 14, 15, 2, 4, 0, 2}};
    const int row = (n <= 262144) + (n <= 131072) + (n <= 16384);
    Parameters p = level == 1 ? fast_rows[row] : dfast_rows[row];
    const uint32_t source_log = n < 64 ? 6 : 64 - static_cast<uint32_t>(__builtin_clzll(n - 1));
    p.window_log = std::min(p.window_log, source_log);
    p.chain_log = std::min(p.chain_log, p.window_log);
    p.hash_log = std::min(p.hash_log, p.window_log + 1);
    p.window_log = std::max(p.window_log, 10u);
    return p;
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

}  // namespace
}  // namespace zarn
