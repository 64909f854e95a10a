// zstd recipes and frames: the eighteen encoder configurations, the frame writer around the block compressor, and the search that finds which recipe made a frame.
//
// A frame is stored as its content plus one recipe byte; `compress` with the
// recipe gives the frame back byte for byte. Every function here is pure and
// may run on any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../bytes.h"
#include "run.h"

namespace zarn::rezstd {

// One encoder configuration. Level 1 means strategy fast, any other value
// double fast; a mode above 1 acts as 2.
struct Build {
    uint8_t checksum = 0;    // 1: the frame carries a content checksum
    uint8_t generation = 0;  // 0, 1, 2: variants of the reference encoder
    uint8_t level = 1;       // 1 or 3
    uint8_t mode = 0;        // 0 one-shot, 1 streaming, 2 multi-threaded job layout

    // Byte 0 in the low bits.
    constexpr uint32_t word() const {
        return uint32_t{checksum} | uint32_t{generation} << 8 | uint32_t{level} << 16 | uint32_t{mode} << 24;
    }
    static constexpr Build from_word(uint32_t w) {
        return Build{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                     static_cast<uint8_t>(w >> 24)};
    }
    friend constexpr bool operator==(const Build&, const Build&) = default;
};

// The recipes a recipe byte can name, newest generation first; the index is
// the recipe number stored in bits 0-6 of the byte.
inline constexpr size_t BUILD_COUNT = 18;
inline constexpr std::array<Build, BUILD_COUNT> BUILDS = {{
    {0, 2, 1, 0}, {0, 2, 3, 0}, {0, 2, 1, 2}, {0, 2, 3, 2}, {0, 2, 1, 1}, {0, 2, 3, 1},
    {0, 1, 1, 0}, {0, 1, 3, 0}, {0, 1, 1, 2}, {0, 1, 3, 2}, {0, 1, 1, 1}, {0, 1, 3, 1},
    {0, 0, 1, 0}, {0, 0, 3, 0}, {0, 0, 1, 2}, {0, 0, 3, 2}, {0, 0, 1, 1}, {0, 0, 3, 1},
}};

// The recipe a stored byte names; nothing for a recipe number of 18 or more,
// which makes the record that holds it damaged.
std::optional<Build> build_from_byte(uint8_t byte);

// The reference library's parameters of levels 1 and 3 by source-size class:
// window log, chain log, hash log, search log, minimum match, target length,
// strategy. Row 0 serves content over 256 KiB, row 1 up to 256 KiB, row 2 up
// to 128 KiB, row 3 up to 16 KiB.
using ParamRow = std::array<uint32_t, 7>;
inline constexpr std::array<ParamRow, 4> FAST_PARAMS = {{
    {19, 13, 14, 1, 7, 0, 1},
    {18, 13, 14, 1, 6, 0, 1},
    {17, 12, 13, 1, 6, 0, 1},
    {14, 14, 15, 1, 5, 0, 1},
}};
inline constexpr std::array<ParamRow, 4> DFAST_PARAMS = {{
    {21, 16, 17, 1, 5, 0, 2},
    {18, 16, 16, 1, 4, 0, 2},
    {17, 15, 16, 2, 5, 0, 2},
    {14, 14, 15, 2, 4, 0, 2},
}};

// The parameters a frame of n content bytes is made with: the level's row for
// n, with the window shrunk to the content (never below 2^10) and the table
// sizes to the window.
Parameters parameters(uint64_t n, unsigned level);

// The frame header for n content bytes: always with the content size, single
// segment when the window covers the content.
Bytes frame_header(uint64_t n, const Parameters& p, bool checksum);
// frame_header appended to `out`.
void append_frame_header(uint64_t n, const Parameters& p, bool checksum, Bytes& out);

// The calls of the block compressor that make the frame's blocks, in order,
// for a content of n > 0 bytes after a header of `header_length` bytes.
std::vector<Job> jobs(uint64_t n, unsigned mode, const Parameters& p, uint64_t header_length);

// The whole frame of `content` as `build` makes it. Empty only where the
// block compressor does not imitate the reference encoder (a one-shot or
// streaming frame of more than 3 GiB), which no search ever reports as a
// recipe; a caller re-creating a stored recipe treats it as damage.
Bytes compress(const uint8_t* content, size_t n, Build build);
// compress appended to `out`; false where compress gives an empty frame
// (what was appended is then garbage).
bool compress_into(const uint8_t* content, size_t n, Build build, Bytes& out);

// What a recipe search cost: for tests that bound the work rather than time it.
struct SearchWork {
    unsigned candidates = 0;  // recipes whose blocks were coded
    uint64_t produced = 0;    // frame bytes written over all candidates before each gave up or matched
};

struct Reproduced {
    Bytes content;
    Build build;  // with the frame's checksum flag
};

// The recipes the search tries, in order: every row for a regular frame,
// only the pre-splitting generation's for an irregular one (a block other
// than the last is not 128 KiB), the non-one-shot modes first when the frame
// has a checksum; each with the frame's checksum flag.
std::vector<Build> search_order(bool irregular, bool checksum);

// Finds the recipe that re-creates `frame`, which must be exactly one frame
// whose content is at most `limit` bytes; nothing when the decoder refuses it
// or no recipe makes the same bytes. A candidate is dropped at its first
// differing header or block, so a frame no recipe makes costs about one block
// per candidate after decoding.
std::optional<Reproduced> reproduce(const uint8_t* frame, size_t len, size_t limit, SearchWork* work = nullptr);

}  // namespace zarn::rezstd

namespace zarn::deflate {

// The recipe byte of a build: its row in the recipe table plus 128 for a
// checksum; nothing when no row has its generation, level and mode.
std::optional<uint8_t> zstd_build_byte(rezstd::Build build);

}  // namespace zarn::deflate
