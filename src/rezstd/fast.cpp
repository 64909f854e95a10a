// zstd's fast match finder over one window segment, pipelined four positions deep like the reference encoder.
#include "fast.h"

namespace zarn::rezstd::fast {

void compress_block(const uint8_t* c, size_t s, size_t e, uint32_t* table, const Params& params, uint32_t d,
                    uint32_t reps[2], Flags flags, SeqStore& out) {
    out.clear();
    const unsigned hb = params.hash_log, m = params.min_match;
    const uint32_t w = 1u << params.window_log;
    const size_t limit = e >= 8 ? e - 8 : 0;
    const uint32_t end_idx = index(e);
    const uint32_t p_idx = end_idx - d > w ? end_idx - w : d;
    const size_t prefix_start = pos(p_idx);
    const size_t step0 = params.target_length > 0 ? params.target_length + 1 : 2;
    auto h = [&](size_t p) { return hash(c, p, hb, m); };
    auto r32 = [&](size_t p) { return load_u32le(c + p); };

    size_t p0 = s + (s == prefix_start ? 1 : 0);
    size_t anchor = s;
    RepGuard guard;
    {
        uint32_t cur = index(p0);
        uint32_t low = cur - d > w ? cur - w : d;
        guard.invalidate(reps, cur - low);
    }
    uint32_t& rep1 = reps[0];
    uint32_t& rep2 = reps[1];

    for (;;) {
        size_t step = step0, step_mark = p0 + 128;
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
            if (rep1 > 0 && r32(p2) == rv) {
                p0 = p2;
                match = p2 - rep1;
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
            if (mi >= p_idx && r32(pos(mi)) == r32(p0)) {
                if (flags.new_hash_writes) table[h1] = index(p1);
                found = true;
                break;
            }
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
            p2 = p0 + step;
            p3 = p1 + step;
            if (p2 >= step_mark) ++step, step_mark += 128;
            if (p3 >= limit) break;
        }
        if (!found) break;
        if (!is_rep) {
            match = pos(mi);
            auto offset = static_cast<uint32_t>(p0 - match);
            rep2 = rep1;
            rep1 = offset;
            code = offset + 3;
            len = 4;
            while (p0 > anchor && match > prefix_start && c[p0 - 1] == c[match - 1]) --p0, --match, ++len;
        }
        len += count(c, p0 + len, match + len, e);
        out.store(c, anchor, p0, code, len);
        p0 += len;
        anchor = p0;
        if (!flags.new_hash_writes && p1 < p0) table[h1] = index(p1);
        if (p0 <= limit) {
            table[h(pos(w0) + 2)] = w0 + 2;
            table[h(p0 - 2)] = index(p0 - 2);
            if (rep2 > 0) {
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
    guard.restore(reps, flags.new_repeat_restore);
    out.literals.insert(out.literals.end(), c + anchor, c + e);
}

}  // namespace zarn::rezstd::fast
