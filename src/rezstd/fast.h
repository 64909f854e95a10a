// zstd's single-segment fast match finder, the hashes and sequence store that every match finder shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../bytes.h"

namespace zarn::rezstd {

// Compression parameters of one frame, after the source-size adjustment.
// Strategy 1 is fast, 2 double fast; the search log is carried but unused.
struct Parameters {
    uint32_t window_log = 0;
    uint32_t chain_log = 0;
    uint32_t hash_log = 0;
    uint32_t search_log = 0;
    uint32_t min_match = 4;
    uint32_t target_length = 0;
    uint32_t strategy = 0;
};

}  // namespace zarn::rezstd

namespace zarn::rezstd::fast {

// One sequence as the block compressor codes it: offset code 1 is repeat
// offset 1, anything else is the offset plus 3; both lengths keep only their
// low 16 bits, the long-length marker restores the lost bit.
struct Seq {
    uint32_t offset_code;
    uint16_t lit_len;
    uint16_t match_len_minus3;
};

enum LongLength : uint8_t { LONG_NONE = 0, LONG_LITERALS = 1, LONG_MATCH = 2 };

struct SeqStore {
    Bytes literals;
    std::vector<Seq> sequences;
    uint8_t long_type = LONG_NONE;
    uint32_t long_index = 0;

    void clear() {
        literals.clear();
        sequences.clear();
        long_type = LONG_NONE;
        long_index = 0;
    }
    // Literals content[a, b), then a match of n bytes.
    void store(const uint8_t* content, size_t a, size_t b, uint32_t code, size_t n) {
        literals.insert(literals.end(), content + a, content + b);
        auto idx = static_cast<uint32_t>(sequences.size());
        if (b - a >= 65536) long_type = LONG_LITERALS, long_index = idx;
        if (n - 3 >= 65536) long_type = LONG_MATCH, long_index = idx;
        sequences.push_back({code, static_cast<uint16_t>(b - a), static_cast<uint16_t>(n - 3)});
    }
};

using Params = rezstd::Parameters;

// Behaviour switches by encoder generation.
struct Flags {
    bool new_hash_writes = false;   // fast: the next position's table entry is written at match time
    bool new_repeat_restore = false;  // both repeat offsets are saved and restored
    bool strict_table_check = false;  // double fast: an entry equal to the prefix start is usable
    bool compare_long = false;        // double fast: the long match at ip + 1 must beat the short one
};

inline Flags flags_for(unsigned generation) {
    Flags f;
    f.new_hash_writes = generation >= 1;
    f.new_repeat_restore = generation >= 1;
    f.strict_table_check = generation >= 2;
    f.compare_long = generation >= 2;
    return f;
}

// Positions are offsets into the job's content; tables hold position + 2 so
// that 0 can mean empty.
inline uint32_t index(size_t p) { return static_cast<uint32_t>(p + 2); }
inline size_t pos(uint32_t i) { return static_cast<size_t>(i) - 2; }

inline uint32_t hash(const uint8_t* content, size_t p, unsigned bits, unsigned m) {
    static constexpr uint64_t K[4] = {0xCF1BBCDCBB000000ull, 0xCF1BBCDCBF9B0000ull, 0xCF1BBCDCBFA56300ull,
                                      0xCF1BBCDCB7A56463ull};
    if (m >= 5 && m <= 8) return static_cast<uint32_t>((load_u64le(content + p) * K[m - 5]) >> (64 - bits));
    return (load_u32le(content + p) * 0x9E3779B1u) >> (32 - bits);
}

// Bytes equal from a and b (b < a) up to the block end e.
inline size_t count(const uint8_t* content, size_t a, size_t b, size_t e) {
    return a >= e ? 0 : common_prefix(content + a, content + b, e - a);
}

// Repeat offsets that are too far for the block's first position are parked
// and put back at the end unless the block found new ones.
struct RepGuard {
    uint32_t saved1 = 0, saved2 = 0;
    void invalidate(uint32_t reps[2], uint32_t max_rep, bool at_max_too = false) {
        uint32_t over = at_max_too ? max_rep : max_rep + 1;
        if (reps[1] >= over) saved2 = reps[1], reps[1] = 0;
        if (reps[0] >= over) saved1 = reps[0], reps[0] = 0;
    }
    void restore(uint32_t reps[2], bool two_values) {
        if (two_values) {
            if (saved1 != 0 && reps[0] != 0) saved2 = saved1;
            if (reps[0] == 0) reps[0] = saved1;
            if (reps[1] == 0) reps[1] = saved2;
        } else {
            uint32_t saved = saved1 ? saved1 : saved2;
            if (reps[0] == 0) reps[0] = saved;
            if (reps[1] == 0) reps[1] = saved;
        }
    }
};

// The last position of block end e from which the finders' 8-byte reads stay
// inside the block.
inline size_t search_limit(size_t e) { return e >= 8 ? e - 8 : 0; }

// The lowest index a window of w bytes ending at index i reaches, never below
// the segment start d.
inline uint32_t window_low(uint32_t i, uint32_t d, uint32_t w) { return i - d > w ? i - w : d; }

// The first position a single-segment finder searches in block s: past the
// segment's first byte, which has nothing before it to match. Repeat offsets
// beyond that position's window are parked in `guard`.
inline size_t first_position(size_t s, size_t prefix_start, uint32_t d, uint32_t w, uint32_t reps[2],
                             RepGuard& guard) {
    const size_t p = s + (s == prefix_start ? 1 : 0);
    const uint32_t cur = index(p);
    guard.invalidate(reps, cur - window_low(cur, d, w));
    return p;
}

// Finds the sequences of block [s, e) of `content` in a window whose current
// segment starts at index d; `table` has 2^hash_log entries and persists over
// the job's blocks. reps[0..1] are read and written back.
void compress_block(const uint8_t* content, size_t s, size_t e, uint32_t* table, const Params& params, uint32_t d,
                    uint32_t reps[2], Flags flags, SeqStore& out);

// The same over a window of two segments: the older one from index `low`
// and the current one from `prefix`, both within the one content array.
// Generation 0 and generations 1-2 search differently.
void compress_block_two_segments(const uint8_t* content, size_t s, size_t e, uint32_t* table, const Params& params,
                                 uint32_t low, uint32_t prefix, uint32_t reps[2], unsigned generation,
                                 SeqStore& out);

}  // namespace zarn::rezstd::fast
