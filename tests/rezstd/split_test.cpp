// The block pre-splitter: the border and chunk methods on blocks built to change where each decision turns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rezstd/split.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;

constexpr size_t kBlock = 131072;

// A block of `a` bytes up to `at` and `b` bytes after it.
Buf two_part(uint8_t a, uint8_t b, size_t at) {
    Buf out(kBlock, a);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), b);
    return out;
}

TEST(RezstdSplit, Decisions) {
    const Buf random = test::random_bytes(kBlock, 7);
    Buf same_ends = random;
    std::copy(random.begin(), random.begin() + 512, same_ends.end() - 512);
    std::reverse(same_ends.end() - 512, same_ends.end());  // same counts, other order
    Buf random_tail(kBlock, 0);
    std::copy(random.begin(), random.begin() + 512, random_tail.end() - 512);
    Buf off_samples(kBlock, 0);  // bytes the chunk method never samples
    for (size_t i = 0; i < kBlock; ++i)
        if (i % 8192 % 43 != 0) off_samples[i] = static_cast<uint8_t>(i);
    struct Case {
        std::string name;
        Buf block;
        bool by_chunks;
        size_t want;
    } cases[] = {
        {"one value, borders", Buf(kBlock, 'a'), false, kBlock},
        {"one value, chunks", Buf(kBlock, 'a'), true, kBlock},
        {"equal end counts whatever the middle", same_ends, false, kBlock},
        {"middle like the start", random_tail, false, 98304},
        {"middle like the end", two_part(0, 'b', 512), false, 32768},
        {"middle half and half", two_part(0, 'b', 65536), false, 65536},
        {"change at 8192, penalty 3", two_part(0, 'b', 8192), true, 8192},
        {"change at 16384, penalty 2", two_part(0, 'b', 16384), true, 16384},
        {"change at 32768, penalty 0", two_part(0, 'b', 32768), true, 32768},
        {"change at 122880, the last chunk", two_part(0, 'b', 122880), true, 122880},
        {"change between the samples", off_samples, true, kBlock},
    };
    for (const auto& c : cases) EXPECT_EQ(rezstd::split::split_block(c.block.data(), c.by_chunks), c.want) << c.name;
}

// Small shifts of statistics stay below the threshold, which the penalty
// raises for the first chunks.
TEST(RezstdSplit, ThresholdAndPenalty) {
    // Chunk k with s of its samples changed from 0 to 1 against the absorbed
    // chunks before it: D = 2 * s * total(past), the threshold is
    // total(past) * 190 * (14 + penalty) / 16.
    auto with_samples = [](size_t chunk, size_t samples) {
        Buf b(kBlock, 0);
        for (size_t k = 0; k < samples; ++k) b[chunk * 8192 + 43 * k] = 1;
        return b;
    };
    struct Case {
        size_t chunk, samples, want;
    } cases[] = {{1, 100, kBlock}, {1, 101, 8192}, {2, 94, kBlock}, {2, 95, 16384}, {4, 83, kBlock}, {4, 84, 32768}};
    for (const auto& c : cases)
        EXPECT_EQ(rezstd::split::split_block(with_samples(c.chunk, c.samples).data(), true), c.want)
            << c.chunk << " " << c.samples;
}

}  // namespace
}  // namespace zarn
