// zstd's double-fast match finder: an 8-byte long table and a short table of the minimum match, one window segment.
#include "dfast.h"

#include <utility>

namespace zarn::rezstd::dfast {

using fast::count;
using fast::first_position;
using fast::hash;
using fast::index;
using fast::pos;
using fast::search_limit;
using fast::window_low;

size_t after_match(const uint8_t* c, size_t ip, size_t e, uint32_t cur, uint32_t* long_table, uint32_t* short_table,
                   const Params& params, uint32_t reps[2], SeqStore& out, bool two_segment, uint32_t low,
                   uint32_t prefix) {
    const size_t limit = search_limit(e);
    const unsigned hl = params.hash_log, hs = params.chain_log, m = params.min_match;
    // Once ip is past the search limit, nothing is inserted or searched; the bytes from ip onward
    // are left for the caller to emit as literals.
    if (ip > limit) return ip;
    // Seeds both tables around the match just stored: cur + 2 from its start, and ip - 2 (long)
    // and ip - 1 (short) from its end.
    long_table[hash(c, pos(cur) + 2, hl, 8)] = cur + 2;
    long_table[hash(c, ip - 2, hl, 8)] = index(ip - 2);
    short_table[hash(c, pos(cur) + 2, hs, m)] = cur + 2;
    short_table[hash(c, ip - 1, hs, m)] = index(ip - 1);
    uint32_t& rep1 = reps[0];
    uint32_t& rep2 = reps[1];
    // Greedily emits repeat matches right at ip with no literals between them, using rep2 each
    // time and swapping the two offsets so that the one just used becomes rep1.
    while (ip <= limit) {
        // a zero offset would copy the bytes onto themselves
        if (rep2 == 0) break;
        size_t from;
        if (two_segment) {
            uint32_t r = index(ip) - rep2;
            // Refuses the three indexes just below prefix, from which a four-byte read would run
            // past prefix, and any offset that would reach below low.
            if ((r == prefix - 3 || r == prefix - 2 || r == prefix - 1) || index(ip) - low < rep2) break;
            from = pos(r);
        } else {
            from = ip - rep2;
        }
        if (load_u32le(c + from) != load_u32le(c + ip)) break;
        // The four bytes just compared plus every further equal byte, up to e.
        size_t n = 4 + count(c, ip + 4, from + 4, e);
        std::swap(rep1, rep2);
        short_table[hash(c, ip, hs, m)] = index(ip);
        long_table[hash(c, ip, hl, 8)] = index(ip);
        // Anchor equal to ip means a literal length of zero; offset code 1 names a repeat offset.
        out.store(c, ip, ip, 1, n);
        ip += n;
    }
    return ip;
}

namespace {

// The short hash's width is a constant per instance.
template <unsigned M>
void single_segment(const uint8_t* c, size_t s, size_t e, uint32_t* long_table, uint32_t* short_table,
                    const Params& params, uint32_t d, uint32_t reps[2], Flags flags, SeqStore& out) {
    out.clear();
    const unsigned hl = params.hash_log, hs = params.chain_log;
    constexpr unsigned m = M;
    const uint32_t w = 1u << params.window_log;
    const size_t limit = search_limit(e);
    const uint32_t end_idx = index(e);
    // p_idx is the lowest index the window still allows. Matches may not extend backward before
    // prefix_start, its position.
    const uint32_t p_idx = window_low(end_idx, d, w);
    const size_t prefix_start = pos(p_idx);
    // With strict_table_check a table entry equal to p_idx is accepted; otherwise an entry must
    // lie above it.
    const uint32_t usable = flags.strict_table_check ? p_idx : p_idx + 1;
    auto r32 = [&](size_t p) { return load_u32le(c + p); };
    auto r64 = [&](size_t p) { return load_u64le(c + p); };

    fast::RepGuard guard;
    // The guard is filled while the starting position is chosen and receives the final offsets
    // when the block ends.
    size_t ip = first_position(s, prefix_start, d, w, reps, guard);
    size_t anchor = s;
    // Local copies: the tables' stores could otherwise alias them.
    uint32_t rep1 = reps[0];
    uint32_t rep2 = reps[1];

    for (;;) {
        // The search stride grows by one after every 256 positions without a match. For example,
        // after 256 fruitless bytes p1 advances by 2 at a time, after 512 by 3.
        size_t step = 1, step_mark = ip + 256;
        size_t p1 = ip + 1;
        if (p1 > limit) break;
        uint32_t hl0 = hash(c, ip, hl, 8);
        uint32_t l0 = long_table[hl0];
        bool found = false;
        uint32_t cur = 0;
        size_t n = 0;
        for (;;) {
            uint32_t hs0 = hash(c, ip, hs, m);
            uint32_t s0 = short_table[hs0];
            cur = index(ip);
            long_table[hl0] = cur;
            short_table[hs0] = cur;
            // Read ahead: nothing writes the long table before the next
            // position's entry is used, and the loads overlap.
            const uint32_t hl1 = hash(c, p1, hl, 8);
            const uint32_t l1 = long_table[hl1];
            // The repeat offset is tried first, at ip + 1. A zero rep1 is skipped.
            if (rep1 > 0 && r32(ip + 1 - rep1) == r32(ip + 1)) {
                // Four bytes at ip + 1 were verified, so counting resumes at ip + 5.
                n = 4 + count(c, ip + 5, ip + 5 - rep1, e);
                ++ip;
                out.store(c, anchor, ip, 1, n);
                found = true;
                break;
            }
            size_t match = 0;
            bool matched = false;
            // A long-table hit is preferred; the short table is consulted only when it fails.
            if (l0 >= usable && r64(pos(l0)) == r64(ip)) {
                match = pos(l0);
                n = 8 + count(c, ip + 8, match + 8, e);
                matched = true;
            }
            if (!matched && s0 >= usable && r32(pos(s0)) == r32(ip)) {
                size_t ns = 4 + count(c, ip + 4, pos(s0) + 4, e);
                match = pos(s0);
                n = ns;
                // A short hit at ip is replaced by a long hit at p1 when there is one. With
                // compare_long, the long hit is taken only if it is strictly longer.
                if (l1 > p_idx && r64(pos(l1)) == r64(p1)) {
                    size_t nl = 8 + count(c, p1 + 8, pos(l1) + 8, e);
                    if (!flags.compare_long || nl > ns) ip = p1, match = pos(l1), n = nl;
                }
                matched = true;
            }
            if (matched) {
                // The offset is taken before extending backward. ip and match move together, so it
                // stays valid.
                auto offset = static_cast<uint32_t>(ip - match);
                while (ip > anchor && match > prefix_start && c[ip - 1] == c[match - 1]) --ip, --match, ++n;
                rep2 = rep1;
                rep1 = offset;
                // At small strides p1 was not yet inserted; this keeps its position in the long
                // table.
                if (step < 4) long_table[hl1] = index(p1);
                // Real offsets are stored as offset + 3, because codes 1 to 3 are repeat codes.
                out.store(c, anchor, ip, offset + 3, n);
                found = true;
                break;
            }
            if (p1 >= step_mark) ++step, step_mark += 256;
            ip = p1;
            p1 += step;
            hl0 = hl1;
            l0 = l1;
            if (p1 > limit) break;
        }
        // No match before the limit: the rest of the block becomes literals.
        if (!found) break;
        ip += n;
        // after_match reads and updates the reps array, so the local copies are written back
        // before the call and reloaded after it.
        reps[0] = rep1;
        reps[1] = rep2;
        ip = after_match(c, ip, e, cur, long_table, short_table, params, reps, out, false, 0, 0);
        rep1 = reps[0];
        rep2 = reps[1];
        anchor = ip;
    }
    reps[0] = rep1;
    reps[1] = rep2;
    guard.restore(reps, flags.new_repeat_restore);
    // Trailing literals run from the last anchor to the block end.
    out.literals.insert(out.literals.end(), c + anchor, c + e);
}

}  // namespace

// min_match values 5 to 8 get their own instance; every other value uses a four-byte short hash.
void compress_block(const uint8_t* c, size_t s, size_t e, uint32_t* long_table, uint32_t* short_table,
                    const Params& params, uint32_t d, uint32_t reps[2], Flags flags, SeqStore& out) {
    switch (params.min_match) {
        case 5: return single_segment<5>(c, s, e, long_table, short_table, params, d, reps, flags, out);
        case 6: return single_segment<6>(c, s, e, long_table, short_table, params, d, reps, flags, out);
        case 7: return single_segment<7>(c, s, e, long_table, short_table, params, d, reps, flags, out);
        case 8: return single_segment<8>(c, s, e, long_table, short_table, params, d, reps, flags, out);
        default: return single_segment<4>(c, s, e, long_table, short_table, params, d, reps, flags, out);
    }
}

// Indexes below prefix lie in a second, lower segment. This loop has no stride ramp: it updates
// reps in place and skips ahead by one plus 1/256 of the distance since the anchor.
void compress_block_two_segments(const uint8_t* c, size_t s, size_t e, uint32_t* long_table,
                                 uint32_t* short_table, const Params& params, uint32_t low, uint32_t prefix,
                                 uint32_t reps[2], SeqStore& out) {
    out.clear();
    const unsigned hl = params.hash_log, hs = params.chain_log, m = params.min_match;
    const size_t limit = search_limit(e);
    auto r32 = [&](size_t p) { return load_u32le(c + p); };
    auto r64 = [&](size_t p) { return load_u64le(c + p); };
    // Backward extension may not cross the start of the segment the match source lies in.
    auto floor_of = [&](uint32_t i) { return i >= prefix ? pos(prefix) : pos(low); };
    uint32_t& rep1 = reps[0];
    uint32_t& rep2 = reps[1];
    size_t ip = s, anchor = s;
    while (ip < limit) {
        uint32_t hsi = hash(c, ip, hs, m), hli = hash(c, ip, hl, 8);
        uint32_t si = short_table[hsi], li = long_table[hli], cur = index(ip);
        short_table[hsi] = cur;
        long_table[hli] = cur;
        uint32_t rep_index = cur + 1 - rep1;
        size_t n;
        // The unsigned difference excludes rep_index values from prefix - 3 to prefix - 1. For
        // example, rep_index = prefix - 2 gives 1, which is refused, while rep_index = prefix
        // wraps to a large value and passes.
        if (rep1 > 0 && rep1 <= cur + 1 - low && prefix - 1 - rep_index >= 3 &&
            r32(pos(rep_index)) == r32(ip + 1)) {
            n = 4 + count(c, ip + 5, pos(rep_index) + 4, e);
            ++ip;
            out.store(c, anchor, ip, 1, n);
        } else {
            size_t match;
            uint32_t offset, from;
            if (li > low && r64(pos(li)) == r64(ip)) {
                match = pos(li);
                n = 8 + count(c, ip + 8, match + 8, e);
                offset = cur - li;
                from = li;
            } else if (si > low && r32(pos(si)) == r32(ip)) {
                // After a short hit, a long match one byte later is tried, and that position is
                // recorded in the long table.
                uint32_t h3 = hash(c, ip + 1, hl, 8), i3 = long_table[h3];
                long_table[h3] = cur + 1;
                if (i3 > low && r64(pos(i3)) == r64(ip + 1)) {
                    match = pos(i3);
                    // ip is incremented only afterwards, so ip + 9 is eight bytes past ip + 1.
                    n = 8 + count(c, ip + 9, match + 8, e);
                    ++ip;
                    offset = cur + 1 - i3;
                    from = i3;
                } else {
                    match = pos(si);
                    n = 4 + count(c, ip + 4, match + 4, e);
                    offset = cur - si;
                    from = si;
                }
            } else {
                // For example, 512 bytes after the anchor the next try is 3 bytes on.
                ip += ((ip - anchor) >> 8) + 1;
                continue;
            }
            size_t floor = floor_of(from);
            while (ip > anchor && match > floor && c[ip - 1] == c[match - 1]) --ip, --match, ++n;
            rep2 = rep1;
            rep1 = offset;
            out.store(c, anchor, ip, offset + 3, n);
        }
        ip += n;
        // Two-segment mode makes after_match apply the same prefix and low bounds to its repeat
        // matches.
        ip = after_match(c, ip, e, cur, long_table, short_table, params, reps, out, true, low, prefix);
        anchor = ip;
    }
    // Bytes from the last anchor to e, including any skipped after the search limit, become
    // literals.
    out.literals.insert(out.literals.end(), c + anchor, c + e);
}

}  // namespace zarn::rezstd::dfast
