// zstd's fast match finder over one window segment, pipelined four positions deep like the reference encoder.
#include "fast.h"

#include <algorithm>
#include <utility>

namespace zarn::rezstd::fast {

namespace {

// The hash width is a constant per instance so that hashing compiles to one
// multiply and shift.
template <unsigned M>
void single_segment(const uint8_t* c, size_t s, size_t e, uint32_t* table, const Params& params, uint32_t d,
                    uint32_t reps[2], Flags flags, SeqStore& out) {
    // The store is emptied per block, so it only ever holds this block's literals and sequences.
    out.clear();
    const unsigned hb = params.hash_log;
    constexpr unsigned m = M;
    const uint32_t w = 1u << params.window_log;
    // Past this position the 8-byte reads and hashes would run beyond e, so the search loops stop
    // here and leave the tail as literals.
    const size_t limit = search_limit(e);
    const uint32_t end_idx = index(e);
    // Table entries below this index are outside the window and are rejected at the candidate
    // checks.
    const uint32_t p_idx = window_low(end_idx, d, w);
    const size_t prefix_start = pos(p_idx);
    // Distance from p0 to p2: target_length 0 gives 2, target_length 3 gives 4, so a larger target
    // length makes the search skip faster.
    const size_t step0 = params.target_length > 0 ? params.target_length + 1 : 2;
    auto h = [&](size_t p) { return hash(c, p, hb, m); };
    auto r32 = [&](size_t p) { return load_u32le(c + p); };

    RepGuard guard;
    // When s is the segment start, searching begins one byte later; repeats too far back for the
    // first position are zeroed and parked in guard.
    size_t p0 = first_position(s, prefix_start, d, w, reps, guard);
    size_t anchor = s;
    // Local copies: the table's stores could otherwise alias them.
    uint32_t rep1 = reps[0];
    uint32_t rep2 = reps[1];

    // Each pass of this loop finds at most one match, emits it together with any repeat-offset-2
    // matches that follow, and restarts the pipeline at the new anchor.
    for (;;) {
        size_t step = step0, step_mark = p0 + 128;
        // Two adjacent pairs are kept in flight: with step 2 and p0 = 100, p1 = 101, p2 = 102 and
        // p3 = 103.
        size_t p1 = p0 + 1, p2 = p0 + step, p3 = p2 + 1;
        if (p3 >= limit) break;
        uint32_t h0 = h(p0), h1 = h(p1);
        uint32_t mi = table[h0];
        uint32_t w0 = 0;
        size_t match = 0, len = 0;
        uint32_t code = 0;
        bool found = false, is_rep = false;
        for (;;) {
            uint32_t rv = r32(p2 - rep1);
            table[h0] = w0 = index(p0);
            // The rep1 > 0 test keeps a zeroed (parked) offset from comparing p2 with itself.
            if (rep1 > 0 && r32(p2) == rv) {
                p0 = p2;
                match = p2 - rep1;
                // A repeat match found at p2 may begin one byte earlier; that byte is checked
                // directly, and the length starts at 5 rather than 4.
                if (c[p0 - 1] == c[match - 1]) {
                    --p0, --match;
                    len = 5;
                } else {
                    len = 4;
                }
                code = 1;
                if (flags.new_hash_writes) table[h1] = index(p1);
                found = is_rep = true;
                break;
            }
            // The candidate counts only if it is inside the window and its first four bytes equal
            // those at p0; the rest of the match is measured later by count.
            if (mi >= p_idx && r32(pos(mi)) == r32(p0)) {
                if (flags.new_hash_writes) table[h1] = index(p1);
                found = true;
                break;
            }
            // Second half of the pipeline: p1's candidate is checked after shifting every position
            // by one, so p0 now holds the old p1, whose hash is already in h1.
            mi = table[h1];
            h0 = h1;
            h1 = h(p2);
            p0 = p1, p1 = p2, p2 = p3;
            table[h0] = w0 = index(p0);
            if (mi >= p_idx && r32(pos(mi)) == r32(p0)) {
                if (flags.new_hash_writes && step <= 4) table[h1] = index(p1);
                found = true;
                break;
            }
            mi = table[h1];
            h0 = h1;
            h1 = h(p2);
            p0 = p1;
            p1 = p2;
            // After two positions are tried the pair jumps by step, so p0 goes 100, 101, 102, 103
            // with step 2.
            p2 = p0 + step;
            p3 = p1 + step;
            // Every 128 bytes without a match the step grows by one; from p0 = 0 with step 2, once
            // p2 reaches 128 the step becomes 3.
            if (p2 >= step_mark) ++step, step_mark += 128;
            if (p3 >= limit) break;
        }
        if (!found) break;
        // A table match rotates the repeat offsets and codes offset + 3. It then extends
        // backwards, but not past the anchor, which would take back emitted bytes, nor past
        // prefix_start.
        if (!is_rep) {
            match = pos(mi);
            auto offset = static_cast<uint32_t>(p0 - match);
            rep2 = rep1;
            rep1 = offset;
            code = offset + 3;
            len = 4;
            while (p0 > anchor && match > prefix_start && c[p0 - 1] == c[match - 1]) --p0, --match, ++len;
        }
        // Both paths have already verified len bytes, so the forward count starts after them.
        len += count(c, p0 + len, match + len, e);
        out.store(c, anchor, p0, code, len);
        p0 += len;
        anchor = p0;
        // The older generation writes p1's entry only when the match did not cover p1.
        if (!flags.new_hash_writes && p1 < p0) table[h1] = index(p1);
        if (p0 <= limit) {
            // Two positions inside the match are seeded: the search position plus two and the
            // match end minus two. The p0 <= limit test keeps their hash reads inside the block.
            table[h(pos(w0) + 2)] = w0 + 2;
            table[h(p0 - 2)] = index(p0 - 2);
            if (rep2 > 0) {
                // An immediate rep2 match is emitted with no literals and code 1 after the swap,
                // because rep2 has become rep1.
                while (p0 <= limit && r32(p0) == r32(p0 - rep2)) {
                    size_t n = 4 + count(c, p0 + 4, p0 + 4 - rep2, e);
                    std::swap(rep1, rep2);
                    table[h(p0)] = index(p0);
                    out.store(c, p0, p0, 1, n);
                    p0 += n;
                    anchor = p0;
                }
            }
        }
    }
    // Offsets are written back before restore, so any parked value is put back only where the
    // block left a zero.
    reps[0] = rep1;
    reps[1] = rep2;
    guard.restore(reps, flags.new_repeat_restore);
    // Every byte from the last anchor to the block end becomes trailing literals.
    out.literals.insert(out.literals.end(), c + anchor, c + e);
}

}  // namespace

void compress_block(const uint8_t* c, size_t s, size_t e, uint32_t* table, const Params& params, uint32_t d,
                    uint32_t reps[2], Flags flags, SeqStore& out) {
    // Each listed minimum match gets its own instance; 4 and any other value use the 4-byte hash.
    switch (params.min_match) {
        case 5: return single_segment<5>(c, s, e, table, params, d, reps, flags, out);
        case 6: return single_segment<6>(c, s, e, table, params, d, reps, flags, out);
        case 7: return single_segment<7>(c, s, e, table, params, d, reps, flags, out);
        case 8: return single_segment<8>(c, s, e, table, params, d, reps, flags, out);
        default: return single_segment<4>(c, s, e, table, params, d, reps, flags, out);
    }
}

namespace {

// The older generation: one position per iteration, no pipelining, and the
// repeat offsets are used as they come.
void two_segments_gen0(const uint8_t* c, size_t s, size_t e, uint32_t* table, const Params& params, uint32_t low,
                       uint32_t prefix, uint32_t reps[2], SeqStore& out) {
    const unsigned hb = params.hash_log, m = params.min_match;
    const size_t limit = search_limit(e);
    // A target length of 0 still advances at least one byte per miss.
    const size_t step = std::max<size_t>(params.target_length, 1);
    auto h = [&](size_t p) { return hash(c, p, hb, m); };
    auto r32 = [&](size_t p) { return load_u32le(c + p); };
    uint32_t& rep1 = reps[0];
    uint32_t& rep2 = reps[1];
    size_t ip = s, anchor = s;
    while (ip < limit) {
        uint32_t hh = h(ip), mi = table[hh], cur = index(ip);
        // The repeat offset is tried one byte ahead, at ip + 1.
        uint32_t rep_index = cur + 1 - rep1;
        table[hh] = cur;
        size_t n;
        // a zero offset would copy the bytes onto themselves
        if (rep1 > 0 && prefix - 1 - rep_index >= 3 && rep1 <= cur + 1 - low &&
            r32(pos(rep_index)) == r32(ip + 1)) {
            n = 4 + count(c, ip + 5, pos(rep_index) + 4, e);
            ++ip;
            out.store(c, anchor, ip, 1, n);
        } else if (mi < low || r32(pos(mi)) != r32(ip)) {
            // The skip grows with the length of the unmatched run: with ip - anchor = 512 and step
            // 1, ip advances by 3.
            ip += ((ip - anchor) >> 8) + step;
            continue;
        } else {
            size_t match = pos(mi);
            uint32_t offset = cur - mi;
            n = 4 + count(c, ip + 4, match + 4, e);
            // Backward extension stops at the start of the segment that holds the match.
            size_t floor = mi >= prefix ? pos(prefix) : pos(low);
            while (ip > anchor && match > floor && c[ip - 1] == c[match - 1]) --ip, --match, ++n;
            rep2 = rep1;
            rep1 = offset;
            out.store(c, anchor, ip, offset + 3, n);
        }
        ip += n;
        anchor = ip;
        if (ip <= limit) {
            table[h(pos(cur) + 2)] = cur + 2;
            table[h(ip - 2)] = index(ip - 2);
            while (ip <= limit) {
                uint32_t cur2 = index(ip), r = cur2 - rep2;
                // The loop stops on a zero rep2, a source that straddles the prefix boundary or is
                // too far back, or a 4-byte mismatch.
                if (rep2 == 0 || prefix - 1 - r < 3 || rep2 > cur - low || r32(pos(r)) != r32(ip)) break;
                size_t n2 = 4 + count(c, ip + 4, pos(r) + 4, e);
                std::swap(rep1, rep2);
                out.store(c, ip, ip, 1, n2);
                table[h(ip)] = cur2;
                ip += n2;
                anchor = ip;
            }
        }
    }
    // The unmatched tail is appended as literals.
    out.literals.insert(out.literals.end(), c + anchor, c + e);
}

void two_segments_pipelined(const uint8_t* c, size_t s, size_t e, uint32_t* table, const Params& params,
                            uint32_t low, uint32_t prefix, uint32_t reps[2], SeqStore& out) {
    const unsigned hb = params.hash_log, m = params.min_match;
    const size_t limit = search_limit(e);
    const size_t step0 = params.target_length > 0 ? params.target_length + 1 : 2;
    auto h = [&](size_t p) { return hash(c, p, hb, m); };
    auto r32 = [&](size_t p) { return load_u32le(c + p); };
    uint32_t& rep1 = reps[0];
    uint32_t& rep2 = reps[1];
    size_t p0 = s, anchor = s;
    RepGuard guard;
    // With at_max_too, an offset equal to the distance to low is also parked, since its source
    // would lie below low.
    guard.invalidate(reps, index(p0) - low, true);
    for (;;) {
        size_t step = step0, step_mark = p0 + 128;
        size_t p1 = p0 + 1, p2 = p0 + step, p3 = p2 + 1;
        if (p3 >= limit) break;
        uint32_t h0 = h(p0), h1 = h(p1), mi = table[h0], w0 = 0;
        size_t match = 0, len = 0;
        uint32_t code = 0;
        bool found = false, is_rep = false;
        for (;;) {
            uint32_t rep_index = index(p2) - rep1;
            // The unsigned difference is below 4 for sources in the last few indexes before
            // prefix; these are rejected, like a zero rep1.
            bool usable = prefix - rep_index >= 4 && rep1 > 0;
            // For an unusable repeat, rv is set to differ from r32(p2) in its low bit, so the test
            // below always fails without a separate branch.
            uint32_t rv = usable ? r32(pos(rep_index)) : r32(p2) ^ 1u;
            table[h0] = w0 = index(p0);
            if (r32(p2) == rv) {
                p0 = p2;
                match = pos(rep_index);
                if (c[p0 - 1] == c[match - 1]) {
                    --p0, --match;
                    len = 5;
                } else {
                    len = 4;
                }
                code = 1;
                found = is_rep = true;
                break;
            }
            if (mi >= low && r32(pos(mi)) == r32(p0)) {
                found = true;
                break;
            }
            mi = table[h1];
            h0 = h1;
            h1 = h(p2);
            p0 = p1, p1 = p2, p2 = p3;
            table[h0] = w0 = index(p0);
            if (mi >= low && r32(pos(mi)) == r32(p0)) {
                found = true;
                break;
            }
            mi = table[h1];
            h0 = h1;
            h1 = h(p2);
            p0 = p1;
            p1 = p2;
            p2 = p0 + step;
            p3 = p1 + step;
            if (p2 >= step_mark) ++step, step_mark += 128;
            if (p3 >= limit) break;
        }
        if (!found) break;
        if (!is_rep) {
            // w0 is the index stored for p0 when the candidate was found, so this is the distance
            // before backward extension.
            uint32_t offset = w0 - mi;
            match = pos(mi);
            rep2 = rep1;
            rep1 = offset;
            code = offset + 3;
            len = 4;
            // Backward extension is bounded by the segment that holds the match: low for the older
            // one, prefix for the current one.
            size_t floor = mi < prefix ? pos(low) : pos(prefix);
            while (p0 > anchor && match > floor && c[p0 - 1] == c[match - 1]) --p0, --match, ++len;
        }
        len += count(c, p0 + len, match + len, e);
        out.store(c, anchor, p0, code, len);
        p0 += len;
        anchor = p0;
        // p1 was hashed but not stored; it is written only when the match did not cover it.
        if (p1 < p0) table[h1] = index(p1);
        if (p0 <= limit) {
            table[h(pos(w0) + 2)] = w0 + 2;
            table[h(p0 - 2)] = index(p0 - 2);
            while (p0 <= limit) {
                uint32_t r = index(p0) - rep2;
                if (rep2 == 0 || prefix - 1 - r < 3 || r32(pos(r)) != r32(p0)) break;
                size_t n = 4 + count(c, p0 + 4, pos(r) + 4, e);
                std::swap(rep1, rep2);
                out.store(c, p0, p0, 1, n);
                table[h(p0)] = index(p0);
                p0 += n;
                anchor = p0;
            }
        }
    }
    // Both saved offsets may be put back, and a new rep1 pushes the saved rep1 into the second
    // slot.
    guard.restore(reps, true);
    out.literals.insert(out.literals.end(), c + anchor, c + e);
}

}  // namespace

void compress_block_two_segments(const uint8_t* content, size_t s, size_t e, uint32_t* table, const Params& params,
                                 uint32_t low, uint32_t prefix, uint32_t reps[2], unsigned generation,
                                 SeqStore& out) {
    out.clear();
    // Generation 0 searches one position at a time; every other generation uses the pipelined
    // search.
    if (generation == 0)
        two_segments_gen0(content, s, e, table, params, low, prefix, reps, out);
    else
        two_segments_pipelined(content, s, e, table, params, low, prefix, reps, out);
}

}  // namespace zarn::rezstd::fast
