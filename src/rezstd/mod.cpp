// zstd recipes and frames: parameters, frame header, the job layouts of the three ways the reference library is driven, and the recipe search.
#include "mod.h"

#include <algorithm>
#include <bit>

#include "decode.h"
#include "xxh64.h"

namespace zarn::rezstd {

namespace {

constexpr uint64_t BLOCK_MAX = 131072;
// The output buffer a streaming caller drains after every call: the bound of
// a full block, a block header and a checksum.
constexpr int64_t STREAM_OUT_SIZE = 131591;
// The multi-threaded layout cuts jobs only for content above this size.
constexpr uint64_t JOB_MIN = 524288;
constexpr uint64_t JOB_CHUNK = 524288;

// The reference library's compress bound.
uint64_t bound(uint64_t x) {
    return x + (x >> 8) + (x < BLOCK_MAX ? (BLOCK_MAX - x) >> 11 : 0);
}

}  // namespace

std::optional<Build> build_from_byte(uint8_t byte) {
    unsigned index = byte & 127u;
    if (index >= BUILD_COUNT) return std::nullopt;
    Build b = BUILDS[index];
    b.checksum = static_cast<uint8_t>(byte >> 7);
    return b;
}

Parameters parameters(uint64_t n, unsigned level) {
    unsigned row = (n <= 262144) + (n <= 131072) + (n <= 16384);
    const ParamRow& r = level == 1 ? FAST_PARAMS[row] : DFAST_PARAMS[row];
    uint32_t window_log = r[0];
    if (n <= (uint64_t{1} << 30)) {
        uint32_t source_log = n < 64 ? 6u : static_cast<uint32_t>(std::bit_width(n - 1));
        window_log = std::min(window_log, source_log);
    }
    Parameters p;
    p.chain_log = std::min(r[1], window_log);
    p.hash_log = std::min(r[2], window_log + 1);
    p.window_log = std::max(window_log, 10u);
    p.search_log = r[3];
    p.min_match = r[4];
    p.target_length = r[5];
    p.strategy = r[6];
    return p;
}

Bytes frame_header(uint64_t n, const Parameters& p, bool checksum) {
    const unsigned size_code = (n >= 256) + (n >= 65536 + 256) + (n >= 4294967295u);
    const bool single = (uint64_t{1} << p.window_log) >= n;
    uint8_t h[14] = {0x28, 0xB5, 0x2F, 0xFD};
    size_t len = 4;
    h[len++] = static_cast<uint8_t>(size_code << 6 | (single ? 0x20 : 0) | (checksum ? 4 : 0));
    if (!single) h[len++] = static_cast<uint8_t>((p.window_log - 10) << 3);
    switch (size_code) {
        case 0: h[len++] = static_cast<uint8_t>(n); break;
        case 1: store_u16le(h + len, static_cast<uint16_t>(n - 256)), len += 2; break;
        case 2: store_u32le(h + len, static_cast<uint32_t>(n)), len += 4; break;
        default: store_u64le(h + len, n), len += 8;
    }
    return Bytes(h, h + len);
}

std::vector<Job> jobs(uint64_t n, unsigned mode, const Parameters& p, uint64_t header_length) {
    const uint64_t window = uint64_t{1} << p.window_log;
    Job j;
    j.header_length = header_length;
    j.start = 0;
    j.end = n;
    if (mode == 0) {
        j.chunk = n;
        j.capacity = static_cast<int64_t>(bound(n) - header_length);
        return {j};
    }
    if (mode == 1 || n <= JOB_MIN) {
        // The streaming caller: input in block-sized pieces, an input buffer
        // of one block plus the window, output drained after every call.
        const uint64_t w = std::min(n, window), b = std::min(w, BLOCK_MAX);
        j.streaming = 1;
        j.buffer_size = b + w;
        j.chunk = n > BLOCK_MAX ? b : n;
        j.capacity = STREAM_OUT_SIZE - static_cast<int64_t>(header_length);
        j.capacity_reset = 1;
        return {j};
    }
    // Independent jobs, each reloading the last eighth of the window before it.
    const uint64_t job_size = uint64_t{1} << std::clamp(p.window_log + 2, 20u, 30u);
    const uint64_t overlap = uint64_t{1} << (p.window_log - 3);
    std::vector<Job> out;
    for (uint64_t k = 0; k * job_size < n; ++k) {
        Job jk;
        jk.start = k * job_size;
        jk.end = std::min(jk.start + job_size, n);
        jk.chunk = JOB_CHUNK;
        if (k == 0) {
            jk.header_length = header_length;
        } else {
            jk.prefix_start = jk.start - overlap;
            jk.reps = {0, 0, 0};
        }
        jk.capacity = static_cast<int64_t>(job_size + (job_size >> 8) - jk.header_length);
        out.push_back(jk);
    }
    return out;
}

}  // namespace zarn::rezstd

namespace zarn::deflate {

std::optional<uint8_t> zstd_build_byte(rezstd::Build build) {
    for (size_t i = 0; i < rezstd::BUILD_COUNT; ++i) {
        const rezstd::Build& row = rezstd::BUILDS[i];
        if (row.generation == build.generation && row.level == build.level && row.mode == build.mode)
            return static_cast<uint8_t>(i | ((build.checksum & 1u) ? 128u : 0u));
    }
    return std::nullopt;
}

}  // namespace zarn::deflate
