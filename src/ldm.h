// Content-defined scans over a whole buffer that share one anchor rule and one
// 32-byte fingerprint:
//
// - Matches::find lists long repeats (32 bytes or more, up to 2^27 - 1 back)
//   before block coding starts; the block finders take them as extra
//   candidates that their own windows cannot reach.
// - sparse_anchors lists about one position in 1,024 with the fingerprint of
//   the 32 bytes there. The fingerprints are kept by the object store and
//   matched against base indexes, so their values are persistent data: the
//   arithmetic below must never change.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"

namespace zarn::ldm {

// One long-distance match: bytes [pos, pos + len) equal those dist earlier.
struct Far {
    uint32_t pos;
    uint32_t len;
    uint32_t dist;

    bool operator==(const Far&) const = default;
};

// Positions in a Far are 32-bit, so longer buffers get no long-distance
// matches at all rather than matches whose positions have wrapped.
inline constexpr uint64_t kMaxFindLen = (uint64_t{1} << 32) - 1;
inline constexpr bool find_allowed(uint64_t len) { return len <= kMaxFindLen; }

// Long-distance matches of one buffer, ordered by position and never
// overlapping; every length and distance is at least 32, and no distance
// reaches back before the buffer.
struct Matches {
    std::vector<Far> list;

    // With early_stop set the scan gives up on input whose first few MiB show
    // too little long-range repetition to pay for the rest of the scan.
    static Matches find(const uint8_t* data, size_t len, bool early_stop);

    // The matches of data[from, len), whose sources may lie anywhere before
    // them: data[0, from) is history that is scanned for sources only. The
    // table is sized to the buffer and the scan never stops early, since a
    // delta against a base wants every copy it can find.
    static Matches find_from(const uint8_t* data, size_t len, size_t from);
    // The bytes of find_from's table for a buffer of `len` bytes.
    static size_t find_from_table_bytes(size_t len);

    bool empty() const { return list.empty(); }
    size_t size() const { return list.size(); }
    const Far* data() const { return list.data(); }
};

// One sparse anchor. Ordering is by fingerprint, then position, the order in
// which base indexes keep them.
struct Anchor {
    uint64_t fingerprint;
    uint64_t pos;

    auto operator<=>(const Anchor&) const = default;
};

// Fingerprint of the 32 bytes at p.
inline uint64_t fingerprint(const uint8_t* p) {
    uint64_t q0 = load_u64le(p), q1 = load_u64le(p + 8);
    uint64_t q2 = load_u64le(p + 16), q3 = load_u64le(p + 24);
    uint64_t h = ((q3 * 0x27D4EB2F165667C5ull) ^ (q2 * 0x165667B19E3779F9ull)) +
                 ((q1 * 0xC2B2AE3D27D4EB4Full) ^ (q0 * 0x9E3779B97F4A7C15ull));
    return (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull;
}

// Anchor value of the four bytes at p; small values select positions.
inline uint32_t anchor_value(const uint8_t* p) { return load_u32le(p) * 0x9E3779B1u; }

// Runs of one byte value are never anchors: they would crowd the lists with
// positions that all say the same thing.
inline bool is_run4(const uint8_t* p) {
    uint32_t w = load_u32le(p);
    return w == (w & 0xFFu) * 0x01010101u;
}

// Bit i (i < 16) of the result is set when position p + i is not a run and its
// anchor value has no bit set at `shift` or above: the selection of 16
// positions at once. Reads 19 bytes from p. select16 takes the fastest path
// of this processor; every path gives the same masks.
uint32_t select16(const uint8_t* p, unsigned shift);
uint32_t select16_portable(const uint8_t* p, unsigned shift);

// Appends (fingerprint, base + p) for every anchor position p of the buffer in
// increasing order; entries already in `out` stay in front. The last 32
// positions never start an anchor.
void sparse_anchors(const uint8_t* data, size_t len, uint64_t base, std::vector<Anchor>& out);

}  // namespace zarn::ldm
