#include "ldm.h"

#include <algorithm>

#include "cpu.h"
#include "finder.h"

#if ZARN_X86
#include <immintrin.h>
#endif

namespace zarn::ldm {

namespace {

constexpr uint32_t kPosMask = 0x7FFFFFF;          // table entries keep 27 bits
constexpr size_t kMinMatch = 32;
constexpr size_t kWindow = 1024;
constexpr uint64_t kUnlimited = UINT64_MAX;
// How far a delta's scan looks beside the last match's distance, and for
// how long after that match ends.
constexpr size_t kFollowReach = 64;
constexpr size_t kFollowGap = 4096;

unsigned bit_length(uint64_t v) { return v ? 64u - static_cast<unsigned>(__builtin_clzll(v)) : 0u; }

struct Candidate {
    uint32_t pos;
    uint32_t hash;  // top 29 bits of the fingerprint
};

// Positions are selected by anchor values below 2^shift: about one in 1,024
// for sparse anchors, one in 16 for long-match candidates.
constexpr unsigned kAnchorShift = 22;
constexpr unsigned kCandidateShift = 28;

#if ZARN_X86
ZARN_TARGET("sse4.2")
uint32_t select16_sse(const uint8_t* p, unsigned shift) {
    // Load k holds the words at p + k, p + k + 4, p + k + 8, p + k + 12.
    const __m128i mul = _mm_set1_epi32(static_cast<int>(0x9E3779B1u));
    const __m128i sh = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m128i zero = _mm_setzero_si128();
    uint32_t mask = 0;
    for (unsigned k = 0; k < 4; ++k) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        __m128i a = _mm_srl_epi32(_mm_mullo_epi32(w, mul), sh);
        unsigned m = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, zero))));
        for (unsigned j = 0; j < 4; ++j) mask |= ((m >> j) & 1u) << (k + 4 * j);
    }
    // Runs are rare among the selected few; drop them one by one.
    for (uint32_t m = mask; m; m &= m - 1) {
        unsigned i = static_cast<unsigned>(__builtin_ctz(m));
        if (is_run4(p + i)) mask &= ~(1u << i);
    }
    return mask;
}
#endif

using Select = uint32_t (*)(const uint8_t*, unsigned);

Select pick_select() {
#if ZARN_X86
    if (cpu::has_sse42()) return select16_sse;
#endif
    return select16_portable;
}

// Calls f(p) for every selected position p in [from, to), in increasing order;
// needs 3 readable bytes past `to`.
template <class F>
inline void for_selected(const uint8_t* data, size_t from, size_t to, unsigned shift, F&& f) {
    static const Select select = pick_select();
    const uint32_t limit = uint32_t{1} << shift;
    size_t p = from;
    for (; p + 16 <= to; p += 16) {
        for (uint32_t m = select(data + p, shift); m; m &= m - 1) f(p + static_cast<size_t>(__builtin_ctz(m)));
    }
    for (; p < to; ++p) {
        if (anchor_value(data + p) < limit && !is_run4(data + p)) f(p);
    }
}

}  // namespace

uint32_t select16_portable(const uint8_t* p, unsigned shift) {
    uint32_t mask = 0;
    for (unsigned i = 0; i < 16; ++i) {
        if ((anchor_value(p + i) >> shift) == 0 && !is_run4(p + i)) mask |= 1u << i;
    }
    return mask;
}

uint32_t select16(const uint8_t* p, unsigned shift) {
    static const Select select = pick_select();
    return select(p, shift);
}

void sparse_anchors(const uint8_t* data, size_t len, uint64_t base, std::vector<Anchor>& out) {
    size_t end = len >= 32 ? len - 32 : 0;
    for_selected(data, 0, end, kAnchorShift, [&](size_t p) { out.push_back({fingerprint(data + p), base + p}); });
}

namespace {

// The scan behind both entry points. Positions below `from` are history:
// entered into the table, never the start of a match. `bits` sizes the
// table.
// With `follow`, a candidate that comes soon after the end of a match first
// tries the distances next to that match's (by up to kFollowReach either
// way), so that a copy interrupted by a small insert or delete resumes on
// its own diagonal rather than on whichever repeat of the text the table
// last saw.
// About one position in 16 is a candidate: two table entries for each
// keep collisions rare, and a small buffer gets a small table.
unsigned find_from_bits(size_t len) { return std::clamp(bit_length(len / 16) + 1, 12u, 24u); }

Matches scan(const uint8_t* data, size_t len, size_t from, unsigned bits, bool early_stop, bool follow) {
    Matches result;
    if (len <= 95 || !find_allowed(len) || from >= len - 32) return result;

    std::vector<uint32_t> table(size_t{1} << bits, 0xFFFFFFFFu);

    // Input that shows little repetition early is not worth a full scan:
    // stop at B unless 1/64 of it was covered, and at A unless 1/32 of it
    // was covered by matches at least 1 MiB back.
    uint64_t limit_b = early_stop ? std::min<uint64_t>(len / 2, 4u << 20) : kUnlimited;
    uint64_t limit_a = early_stop ? std::min<uint64_t>(len / 2, 16u << 20) : kUnlimited;
    uint64_t covered = 0, far_covered = 0;
    // Candidates are entered from here on; matches start at `from` or later.
    size_t e = 0;
    // Distance and end of the last match. A delta's unit starts out on the
    // diagonal that pairs it with the start of its history: the two
    // versions of a file line up there unless something was inserted.
    size_t last_d = follow ? from : 0;
    size_t last_end = from;

    std::vector<Candidate> cands;
    cands.reserve(kWindow);
    const size_t last = len - 32;
    size_t pos = 0;
    for (;;) {
        if (pos >= limit_b) {
            if (covered < limit_b / 64) break;
            limit_b = kUnlimited;
        }
        if (pos >= limit_a) {
            if (far_covered < limit_a / 32) break;
            limit_a = kUnlimited;
        }
        const size_t wend = std::min(pos + kWindow, last);

        // Collect first, then touch the table in one batch.
        cands.clear();
        for_selected(data, std::max(e, pos), wend, kCandidateShift, [&](size_t p) {
            uint32_t g = static_cast<uint32_t>(fingerprint(data + p) >> 35);
            cands.push_back({static_cast<uint32_t>(p), g});
            __builtin_prefetch(&table[g >> (29 - bits)]);
        });

        for (const Candidate& c : cands) {
            const size_t p = c.pos;
            uint32_t& slot = table[c.hash >> (29 - bits)];
            const uint32_t old = slot;
            slot = (c.pos & kPosMask) | (c.hash << 27);
            if (p < e || p < from) continue;
            size_t d = 0, n = 0;
            if (follow && last_d != 0 && p - last_end <= kFollowGap) {
                for (size_t k = 0; k <= 2 * kFollowReach && n < kMinMatch; ++k) {
                    // last_d, last_d + 1, last_d - 1, last_d + 2, ...
                    const size_t step = (k + 1) / 2;
                    const bool up = k % 2 == 1;
                    if (!up && last_d < step) continue;
                    const size_t dd = up ? last_d + step : last_d - step;
                    if (dd < kMinMatch || dd > p) continue;
                    if (load_u64le(data + p) != load_u64le(data + p - dd)) continue;
                    n = common_prefix(data + p, data + p - dd, len - p);
                    d = dd;
                }
                if (n < kMinMatch) n = 0;
            }
            if (n == 0) {
                if ((c.hash & 31) != (old >> 27)) continue;
                d = (c.pos - old) & kPosMask;
                if (d < kMinMatch || d > p) continue;
                n = common_prefix(data + p, data + p - d, len - p);
                if (n < kMinMatch) continue;
            }
            size_t start = p;
            const size_t floor = std::max({e, d, from});
            while (start > floor && data[start - 1] == data[start - 1 - d]) {
                --start;
                ++n;
            }
            result.list.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(n), static_cast<uint32_t>(d)});
            e = start + n;
            last_d = d;
            last_end = e;
            covered += n;
            if (d >= (size_t{1} << 20)) far_covered += n;
        }

        if (pos + kWindow >= last) break;
        pos = wend;
    }
    return result;
}

}  // namespace

Matches Matches::find(const uint8_t* data, size_t len, bool early_stop) {
    return scan(data, len, 0, std::clamp(bit_length(len / 16), 22u, 24u), early_stop, false);
}

Matches Matches::find_from(const uint8_t* data, size_t len, size_t from) {
    return scan(data, len, from, find_from_bits(len), false, true);
}

size_t Matches::find_from_table_bytes(size_t len) { return (size_t{1} << find_from_bits(len)) * sizeof(uint32_t); }

}  // namespace zarn::ldm
