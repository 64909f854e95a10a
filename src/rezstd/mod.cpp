// zstd recipes and frames: parameters, frame header, the job layouts of the three ways the reference library is driven, and the recipe search.
#include "mod.h"

#include <algorithm>
#include <bit>
#include <cstring>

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
    Bytes out;
    append_frame_header(n, p, checksum, out);
    return out;
}

void append_frame_header(uint64_t n, const Parameters& p, bool checksum, Bytes& out) {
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
    append(out, h, len);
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

namespace {

// True while out[from, out.size()) agrees with the expected frame there.
bool still_prefix(const Bytes& out, size_t from, const uint8_t* expect, size_t expect_len) {
    if (out.size() > expect_len) return false;
    return std::equal(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), expect + from);
}

// Writes the frame of `build` into out, in place of what it held when
// there is an `expect`, else after it. With `expect`, gives up as soon as
// the frame stops being a prefix of it and returns false; true when the
// frame is complete (and, with `expect`, equal to it). Without `expect`,
// false only when the block compressor does not imitate the reference.
bool make(const uint8_t* content, size_t n, Build build, Bytes& out, const uint8_t* expect, size_t expect_len) {
    const Parameters p = parameters(n, build.level);
    const bool checksum = (build.checksum & 1) != 0;
    if (expect) out.clear();  // keeps the capacity of an earlier candidate
    const size_t start = out.size();
    append_frame_header(n, p, checksum, out);
    if (expect && !still_prefix(out, 0, expect, expect_len)) return false;
    const size_t header_length = out.size() - start;
    // Bytes from here on are not yet compared with the expected frame.
    size_t unchecked = header_length;
    if (n < LEAST_COMPRESSED) {
        // The block compressor sends a block of so few bytes raw, and a
        // content this short is one block: the frame is its header, one
        // last raw block and the checksum, made here without the block
        // compressor's set-up, which a few bytes of a record can ask for by
        // the million.
        uint8_t block[3 + LEAST_COMPRESSED] = {static_cast<uint8_t>(1 | n << 3), 0, 0};
        if (n != 0) std::memcpy(block + 3, content, n);
        append(out, block, 3 + n);
    } else {
        reserve_more(out, n / 2 + 64);
        for (const Job& job : jobs(n, build.mode, p, header_length))
            if (!run(content, n, build.generation, p, job, out, expect, expect_len)) return false;
        unchecked = out.size();
    }
    if (checksum) append_u32le(out, static_cast<uint32_t>(xxh64::xxh64(content, n)));
    return !expect || (out.size() == expect_len && still_prefix(out, unchecked, expect, expect_len));
}

}  // namespace

Bytes compress(const uint8_t* content, size_t n, Build build) {
    Bytes out;
    if (!make(content, n, build, out, nullptr, 0)) return {};
    return out;
}

bool compress_into(const uint8_t* content, size_t n, Build build, Bytes& out) {
    return make(content, n, build, out, nullptr, 0);
}

std::vector<Build> search_order(bool irregular, bool checksum) {
    std::vector<Build> candidates;
    for (size_t i = 0; i < BUILD_COUNT; ++i) {
        if (i > 0 && irregular && BUILDS[i].generation != 2) continue;
        candidates.push_back(BUILDS[i]);
        candidates.back().checksum = checksum ? 1 : 0;
    }
    // The streaming and worker layouts are what a checksum usually comes with.
    if (checksum && candidates.size() >= 2)
        std::stable_partition(candidates.begin(), candidates.end(), [](const Build& b) { return b.mode != 0; });
    return candidates;
}

std::optional<Reproduced> reproduce(const uint8_t* frame, size_t len, size_t limit, SearchWork* work) {
    auto decoded = decode::decompress_blocks(frame, len, limit);
    if (!decoded) return std::nullopt;
    const std::vector<uint32_t>& sizes = decoded->block_sizes;
    // Only the pre-splitting generation cuts a full block short.
    const bool irregular =
        sizes.size() >= 2 && std::any_of(sizes.begin(), sizes.end() - 1, [](uint32_t s) { return s != BLOCK_MAX; });
    const auto checksum = static_cast<uint8_t>((frame[4] >> 2) & 1);
    const std::vector<Build> candidates = search_order(irregular, checksum != 0);
    const Bytes& content = decoded->content;
    const size_t n = content.size();
    // Up to 512 KiB the job layout is the streaming one: a candidate that
    // differs only in that way gives the bytes an earlier one gave.
    auto same_frames = [n](const Build& a, const Build& b) {
        auto way = [n](const Build& x) { return x.mode >= 2 && n <= JOB_MIN ? 1 : std::min<unsigned>(x.mode, 2); };
        return a.generation == b.generation && (a.level == 1) == (b.level == 1) && way(a) == way(b);
    };
    std::vector<Build> tried;
    Bytes out;
    for (const Build& b : candidates) {
        // The header depends on the level alone: a level that cannot give
        // it costs nothing.
        const Bytes header = frame_header(n, parameters(n, b.level), checksum != 0);
        if (header.size() > len || !std::equal(header.begin(), header.end(), frame)) continue;
        if (std::any_of(tried.begin(), tried.end(), [&](const Build& t) { return same_frames(t, b); })) continue;
        tried.push_back(b);
        const bool same = make(content.data(), n, b, out, frame, len);
        if (work) {
            ++work->candidates;
            work->produced += out.size();
        }
        if (same) return Reproduced{std::move(decoded->content), b};
    }
    return std::nullopt;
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
