// Fuzz target: the zstd block compressor on any content, parameters and job shape; its blocks must decode back to the content.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bytes.h"
#include "rezstd/decode.h"
#include "rezstd/run.h"

using namespace zarn;
using namespace zarn::rezstd;

// Input: four control bytes, then the content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t c0 = data[0], c1 = data[1], c2 = data[2], c3 = data[3];
    const uint8_t* content = data + 4;
    const size_t n = size - 4;
    if (n == 0) return 0;

    Parameters p;
    p.window_log = 10 + c0 % 8;
    p.hash_log = 6 + (c0 >> 3) % 10;
    p.chain_log = 6 + c1 % 10;
    p.min_match = 4 + (c1 >> 4) % 5;
    p.strategy = 1 + (c2 & 1);
    const unsigned generation = (c2 >> 1) % 3;
    const unsigned shape = (c2 >> 3) % 3;
    const uint64_t w = uint64_t{1} << p.window_log;

    Job job;
    job.end = n;
    switch (shape) {
        case 0:  // the whole content in one chunk
            job.chunk = n;
            job.capacity = static_cast<int64_t>(n + (n >> 8) + 1024);
            break;
        case 1: {  // streaming through an emulated input buffer
            const uint64_t ww = std::min<uint64_t>(n, w), b = std::min<uint64_t>(ww, 131072);
            job.chunk = std::max<uint64_t>(1, std::min<uint64_t>(b, 1 + c3 * 7));
            job.buffer_size = b + ww;
            job.streaming = 1;
            job.capacity_reset = 1;
            job.capacity = 131591;
            break;
        }
        default:  // a later job: a prefix only seeds the tables
            job.start = std::min<uint64_t>(n - 1, c3 * 16u);
            job.prefix_start = job.start - std::min<uint64_t>(job.start, c3 * 8u);
            job.reps = {0, 0, 0};
            job.chunk = 1 + c3 * 31u;
            // tiny chunks make stored blocks of a byte or two: 4 bytes each
            job.capacity = static_cast<int64_t>(4 * n + 1024);
            break;
    }

    // A single-segment frame: the bytes before the job as stored blocks,
    // then the job's blocks.
    Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xA0};
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (size_t at = 0; at < job.start;) {
        const size_t k = std::min<size_t>(job.start - at, 131072);
        const uint32_t h = static_cast<uint32_t>(k << 3);
        frame.insert(frame.end(), {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)});
        frame.insert(frame.end(), content + at, content + at + k);
        at += k;
    }
    const size_t head = frame.size();
    if (!run(content, n, generation, p, job, frame)) std::abort();
    auto d = decode::decompress_blocks(frame.data(), frame.size(), n);
    if (!d || d->content.size() != n || !std::equal(d->content.begin(), d->content.end(), content)) std::abort();

    // The same job matched against its own output runs through.
    Bytes again(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(head));
    if (!run(content, n, generation, p, job, again, frame.data(), frame.size()) || again != frame) std::abort();
    return 0;
}
