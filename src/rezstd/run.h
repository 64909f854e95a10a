// The zstd block compressor: codes one job of a frame into blocks as the reference encoder cuts and codes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../bytes.h"
#include "fast.h"

namespace zarn::rezstd {

// `Parameters` (the frame's compression parameters) come with the finders.

// Blocks of fewer bytes are sent raw, without a search for matches.
inline constexpr size_t LEAST_COMPRESSED = 7;

// One call of the block compressor over one stretch of the content; every
// position is a byte offset into the whole content.
struct Job {
    uint64_t streaming = 0;      // 1: emulate the streaming input buffer and its window segments
    uint64_t buffer_size = 0;    // size of the emulated input buffer (streaming only)
    uint64_t prefix_start = 0;   // first byte the job may reference; [prefix_start, start) only seeds tables
    uint64_t start = 0;          // first byte to code
    uint64_t end = 0;            // one past the last byte to code
    uint64_t chunk = 0;          // the stretch is coded in chunks of this many bytes
    int64_t capacity = 0;        // output bytes available to the job's blocks at its start
    uint64_t header_length = 0;  // frame header bytes written before the job's first block
    std::array<uint32_t, 3> reps = {1, 4, 8};  // repeat offsets at the start of the job
    uint8_t capacity_reset = 0;  // 1: every chunk after the first starts with 131591 bytes of capacity
};

// Appends the blocks of `job` to `output`. `content` holds the whole frame
// content of length n; the block that ends at n carries the last-block flag.
// `generation` (0, 1, 2) selects the reference encoder's variant. Every
// content gives valid blocks, except that a job reaching over more than
// 3 GiB (prefix included) is not imitated: it returns false and appends
// nothing.
//
// With `expect` (a frame being matched, expect_len bytes, of which output
// already holds the start) the job stops after the first block that makes
// output differ from it or run past its end, and returns false; a search
// over recipes then pays for one block per wrong candidate.
bool run(const uint8_t* content, size_t n, unsigned generation, const Parameters& parameters, const Job& job,
         Bytes& output, const uint8_t* expect = nullptr, size_t expect_len = 0);

}  // namespace zarn::rezstd
