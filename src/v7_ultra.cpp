/*
 * Finds a block's sequences by a cheapest-path parse over a binary-tree match finder, then picks
 * where to split them into separately coded segments. UltraState keeps hash roots, a tree with two
 * child slots per window position, a four-byte head table and a mark of the next position to
 * insert. walk inserts one position while collecting ever longer matches, insert_until advances
 * the mark, and undo reverts what a recording parse inserted. parse relaxes every block position
 * forward from prices in 1/256 bit, then walks back from the end. split_points cuts where separate
 * tables pay off and merges segments whose rows need too many extra bits.
 */
#include "v7_ultra.h"

#include <algorithm>
#include <bit>

#include "bytes.h"
#include "error.h"
#include "fixlog.h"

namespace zarn::v7_ultra {

namespace {

// Number of equal bytes of a[0..] and b[0..] from `start` on, up to `max`,
// given that the first `start` bytes are known to agree.
inline uint64_t common_len(const uint8_t* a, const uint8_t* b, uint64_t start, uint64_t max) {
    // In the XOR of two little-endian loads, the lowest set bit lies in the first differing byte,
    // so countr_zero / 8 counts the equal bytes before it. For example, x = 0xFF00 adds one equal
    // byte. The byte loop handles the last few bytes.
    uint64_t j = start;
    while (j + 8 <= max) {
        uint64_t x = load_u64le(a + j) ^ load_u64le(b + j);
        if (x) return j + static_cast<uint64_t>(std::countr_zero(x) >> 3);
        j += 8;
    }
    while (j < max && a[j] == b[j]) ++j;
    return j;
}

}  // namespace

unsigned hash_bits_for(uint64_t n) {
    // bit_width of n is clamped to 12..20. n = 100000 gives 17, which is 2^17 buckets; n of 0 or 1
    // gives 12.
    unsigned bits = static_cast<unsigned>(std::bit_width(std::max<uint64_t>(n, 1)));
    return std::min(std::max(bits, 12u), 20u);
}

uint64_t window_for(uint64_t n) {
    // Rounded up to a power of two so that mask = window - 1 maps positions onto nodes; n = 100000
    // gives 131072.
    return std::bit_ceil(std::min<uint64_t>(std::max<uint64_t>(n, 65536), MAX_HISTORY));
}

std::unique_ptr<UltraState> UltraState::create() {
    // Only head is sized here. hash, tree, shift and mask come from clear, which must run before
    // walk.
    auto s = std::make_unique<UltraState>();
    s->head.assign(HEAD_ENTRIES, NONE);
    return s;
}

void UltraState::clear(uint64_t n) {
    unsigned hb = hash_bits_for(n);
    uint64_t window = window_for(n);
    hash.assign(size_t{1} << hb, NONE);
    // Two slots per window position: slot 2x holds the smaller child of the node at x, and 2x + 1
    // the larger.
    tree.assign(static_cast<size_t>(2 * window), NONE);
    head.assign(HEAD_ENTRIES, NONE);  // same size every time: no reallocation
    shift = 32 - hb;
    mask = static_cast<uint32_t>(window - 1);
    mark = 0;
    has_saved_stats = false;
    agreements = {};
    skip_inside = 0;
    walk_nodes = MAX_WALK_NODES;
}

uint64_t UltraState::agreement_len(const uint8_t* src, uint64_t p, uint64_t cur, uint64_t known, uint64_t tail) {
    // A cached agreement on the same diagonal that covers p gives the length without comparing:
    // the bytes from p to its end equal those dist earlier.
    const uint64_t dist = p - cur;
    for (const Agreement& a : agreements) {
        if (a.dist == dist && a.start <= p && p < a.end) return a.end - p;
    }
    // The known bytes are skipped in the comparison. Only agreements of at least agreement_min
    // bytes are cached.
    const uint64_t len = common_len(src + cur, src + p, known, tail);
    if (len >= agreement_min) {
        // Replace the entry that reaches least far: on repetitive input
        // the one long copy that every walk meets again must survive a
        // stream of short-lived agreements on other diagonals.
        Agreement* victim = &agreements[0];
        for (Agreement& a : agreements) {
            if (a.end < victim->end) victim = &a;
        }
        *victim = {dist, p, p + len};
    }
    return len;
}

WalkResult UltraState::walk(const uint8_t* src, uint64_t n, uint64_t p, uint64_t limit, bool record,
                            bool collect) {
    ZARN_ASSERT(p + 4 <= n && p < NONE, "assertion failed: walk position inside the input");
    const uint32_t v = load_u32le(src + p);
    const uint32_t h = tree_hash(v, shift);
    const uint32_t g = head_hash(v);
    // Logs the previous bucket and head entries for undo.
    if (record) undo_log.push_back({h, hash[h], g, head[g]});

    const uint32_t pos = static_cast<uint32_t>(p);
    uint32_t cur = hash[h];
    // p becomes its bucket's root. The old root cur's subtree is walked and hung under p's two
    // slots.
    hash[h] = pos;
    head[g] = pos;

    // Nodes further back than MAX_DISTANCE are cut off; oldest stays 0 early on so the subtraction
    // cannot wrap.
    const uint32_t oldest = pos < MAX_DISTANCE ? 0 : pos - MAX_DISTANCE;
    // Where the next smaller / larger node hangs, and how many leading bytes
    // every string on that side is known to share with p.
    uint64_t S = 2 * uint64_t{pos & mask};
    uint64_t L = S + 1;
    uint64_t cs = 0, cl = 0;
    WalkResult r;
    r.high = p;
    // Candidates must strictly lengthen the shared list, so collecting starts from the last length
    // pushed, or 2 so that only lengths of 3 and more count.
    if (collect) r.best = candidates.empty() ? 2 : candidates.back().len;
    // Candidate lengths stop at limit so none crosses the block end. high uses the uncapped
    // length.
    const uint64_t cap = limit > p ? limit - p : 0;
    const uint64_t tail = n - p;

    // An empty, stale or not-older root leaves p without children.
    if (cur == NONE || cur >= pos || cur < oldest) {
        tree[S] = tree[L] = NONE;
        return r;
    }
    for (unsigned visit = 0; visit < walk_nodes; ++visit) {
        // Every node still to visit shares at least min(cs, cl) leading bytes with p.
        const uint64_t len = agreement_len(src, p, cur, std::min(cs, cl), tail);
        r.high = std::max(r.high, cur + len);
        if (collect) {
            const uint64_t l = std::min(cap, len);
            if (l > r.best) {
                candidates.push_back({static_cast<uint32_t>(l), pos - cur});
                r.best = static_cast<uint32_t>(l);
            }
        }
        if (len == tail) {
            // Equal up to the end of the input: no byte orders the two, so
            // p simply takes cur's place as the leaf-less newest node.
            tree[S] = tree[L] = NONE;
            return r;
        }
        uint32_t next;
        // cur sorts above p, so it hangs in p's larger slot. The walk then goes into cur's smaller
        // subtree, where strings between p and cur lie, and cl records what that side shares with
        // p. The else branch mirrors this.
        if (src[cur + len] >= src[p + len]) {
            tree[L] = cur;
            // At the window edge, cur's children may lie outside it, so the open slot is closed.
            if (cur <= oldest) {
                tree[S] = NONE;
                return r;
            }
            L = 2 * uint64_t{cur & mask};
            cl = len;
            next = tree[L];
        } else {
            tree[S] = cur;
            if (cur <= oldest) {
                tree[L] = NONE;
                return r;
            }
            S = 2 * uint64_t{cur & mask} + 1;
            cs = len;
            next = tree[S];
        }
        cur = next;
        if (cur == NONE || cur < oldest || cur >= pos) break;
    }
    // Reached on a break or when walk_nodes visits are spent; closing both slots drops the
    // unvisited rest.
    tree[S] = tree[L] = NONE;
    return r;
}

void UltraState::insert_until(const uint8_t* src, uint64_t n, uint64_t q, bool record) {
    while (mark < q) {
        const uint64_t high = walk(src, n, mark, mark, record, false).high;
        // Positions deep inside a found match are not inserted: mark jumps to 8 bytes short of the
        // longest reach. Mark 100 with high 500 gives ahead 392, so the next insert is at 492.
        const uint64_t ahead = high > mark + 8 ? high - (mark + 8) : 0;
        mark += std::max<uint64_t>(ahead, 1);
    }
}

void UltraState::undo() {
    uint64_t k = 0;
    // Undone newest first, the k-th entry from the back taken as position mark - 1 - k. Restoring
    // in reverse leaves a twice-hit bucket with its earliest saved value.
    for (auto it = undo_log.rbegin(); it != undo_log.rend(); ++it, ++k) {
        const uint64_t node = ((mark - 1 - k) & mask);
        tree[2 * node] = NONE;
        tree[2 * node + 1] = NONE;
        hash[it->hash_index] = it->hash_prev;
        head[it->head_index] = it->head_prev;
    }
    mark -= undo_log.size();
    undo_log.clear();
}

// ---------------------------------------------------------------- prices

namespace {

using v7_encode::Reps;
using v7_encode::Sequence;

struct CodeBits {
    uint32_t code;
    uint32_t bits;
};

inline CodeBits ll_code(uint32_t ll) {
    if (ll < 64) return {v7_encode::detail::LL_SMALL[ll].code, v7_encode::detail::LL_SMALL[ll].bits};
    // Values of 64 and up use code 19 + floor_log2 with that many bits. 100 gives code 25 with 6
    // bits, the {64, 6} code.
    const unsigned k = v7_encode::detail::floor_log2(ll);
    return {19 + k, k};
}

// ml >= 3.
inline CodeBits ml_code(uint32_t ml) {
    const uint32_t d = ml - 3;
    if (d < 128) return {v7_encode::detail::ML_SMALL[d].code, v7_encode::detail::ML_SMALL[d].bits};
    // d = 128 (length 131) gives code 43 with 7 bits, baseline 131.
    const unsigned k = v7_encode::detail::floor_log2(d);
    return {36 + k, k};
}

inline uint32_t new_offset_code(uint32_t off) { return 3 + v7_encode::detail::floor_log2(off); }

// Repeat offsets after a match of offset `off`, by value as the decoder
// moves them: a repeat goes to the front, a new offset pushes the oldest out.
inline void move_to_front(Reps& r, uint32_t off) {
    // Matches Repeats::resolve without rotation: rep1 swaps with rep0, rep2 moves to the front,
    // and a new offset pushes rep2 out.
    if (off == r[0]) return;
    if (off == r[1]) {
        r = {r[1], r[0], r[2]};
    } else if (off == r[2]) {
        r = {r[2], r[0], r[1]};
    } else {
        r = {off, r[0], r[1]};
    }
}

// One group's prices from its counts c_i: the information of symbol i with
// every count raised by one, in 1/256 bit, and at least one bit.
void price_group(const uint32_t* counts, size_t k, uint32_t* out) {
    // Price is log2(sum / (c_i + 1)), taking log2_q16 as Q16, rounded to 1/256 bit. Counts {3, 3}
    // give sum 8, own 4, one bit = 256.
    uint64_t sum = 0;
    for (size_t i = 0; i < k; ++i) sum += uint64_t{counts[i]} + 1;
    const uint64_t total = fixlog::log2_q16(sum);
    for (size_t i = 0; i < k; ++i) {
        const uint64_t own = fixlog::log2_q16(uint64_t{counts[i]} + 1);
        const uint64_t d = total > own ? total - own : 0;
        out[i] = std::max<uint32_t>(static_cast<uint32_t>((d + 128) >> 8), 256);
    }
}

}  // namespace

// Added to a block's own code counts in Prices::of, so code prices lean on them while those counts
// are few.
const std::array<uint32_t, Stats::LL> LL_PRIOR = {3726, 2490, 846, 372, 182, 168, 116, 52, 50, 48, 32, 14, 6,
                                                  12,   28,   18,  8,   2,   2,   2,   2,  2,  2,  2,  2,  4,
                                                  2,    2,    2,   2,   2,   2,   2,   2,  2,  2,  2,  2};
const std::array<uint32_t, Stats::ML> ML_PRIOR = {
    678, 408, 1260, 558, 818, 758, 246, 462, 400, 338, 104, 274, 396, 48, 64, 108, 56, 34,
    128, 40,  80,   20,  48,  56,  48,  24,  16,  122, 18,  14,  8,   36, 18, 56,  18, 18,
    74,  24,  66,   110, 42,  22,  22,  26,  22,  4,   2,   2,   2,   2,  2,  2,   2,  2};
const std::array<uint32_t, Stats::OF> OF_PRIOR = {1108, 356, 164, 20,  4,   8,   38,  152, 178, 204,
                                                  214,  212, 216, 218, 264, 278, 316, 368, 426, 476,
                                                  534,  616, 610, 526, 408, 274, 80,  80,  80,  80};

Stats Stats::of(std::span<const Sequence> seqs, std::span<const uint8_t> literals, const Reps& reps) {
    Stats s;
    // Literal bytes fill the first 256 slots. The final sequence with ml 0 adds an LL code only.
    for (uint8_t b : literals) ++s.counts[b];
    Reps r = reps;
    for (const Sequence& q : seqs) {
        ++s.counts[LL_AT + ll_code(q.ll).code];
        if (q.ml == 0) continue;
        ++s.counts[ML_AT + ml_code(q.ml).code];
        // The offset code is chosen against the repeats before this match; the repeats then move
        // as a decoder moves them.
        const uint32_t of = q.off == r[0] ? 0 : q.off == r[1] ? 1 : q.off == r[2] ? 2 : new_offset_code(q.off);
        ++s.counts[OF_AT + of];
        move_to_front(r, q.off);
    }
    return s;
}

Prices Prices::of(const Stats& stats, std::span<const uint32_t, 256> literal_prior) {
    Prices p;
    std::array<uint32_t, Stats::LITERALS> lit;
    const bool none = std::all_of(stats.counts.begin(), stats.counts.begin() + Stats::LITERALS,
                                  [](uint32_t c) { return c == 0; });
    // With no literal counts, the given prior prices literals instead.
    std::copy_n(none ? literal_prior.data() : stats.counts.data(), Stats::LITERALS, lit.begin());
    price_group(lit.data(), Stats::LITERALS, p.prices.data());
    // Half a bit on every literal: a literal also lengthens its run.
    for (size_t i = 0; i < Stats::LITERALS; ++i) p.prices[i] += 128;

    auto codes = [&](size_t at, const auto& prior) {
        // Sized for the largest group, ML, and reused for LL and OF.
        std::array<uint32_t, Stats::ML> c{};
        for (size_t i = 0; i < prior.size(); ++i) c[i] = stats.counts[at + i] + prior[i];
        price_group(c.data(), prior.size(), p.prices.data() + at);
    };
    codes(Stats::LL_AT, LL_PRIOR);
    codes(Stats::ML_AT, ML_PRIOR);
    codes(Stats::OF_AT, OF_PRIOR);
    return p;
}

// ---------------------------------------------------------------- parse

void parse(const uint8_t* src, uint64_t n, uint64_t from, uint64_t block_len, UltraState& state, const Reps& reps,
           const Prices& prices, bool record, std::span<const ldm::Far> far, std::vector<Sequence>& seqs,
           Bytes& literals) {
    ZARN_ASSERT(block_len <= v7_format::MAX_BLOCK_SIZE && from <= n && block_len <= n - from, kBlockBounds);
    seqs.clear();
    literals.clear();
    const uint64_t end = from + block_len;
    // Positions with fewer than 4 bytes behind them are never inserted.
    const uint64_t insert_cap = n >= 3 ? n - 3 : 0;

    // Length prices with their extra bits: small lengths from tables, the
    // rest computed (they only occur in forced or literal steps).
    std::array<uint32_t, 64> llp_small;
    // A literal length costs its code plus 256 per extra bit.
    for (uint32_t k = 0; k < 64; ++k) {
        const CodeBits c = ll_code(k);
        llp_small[k] = prices.ll(c.code) + 256 * c.bits;
    }
    auto llp = [&](uint32_t k) -> uint32_t {
        if (k < 64) return llp_small[k];
        const CodeBits c = ll_code(k);
        return prices.ll(c.code) + 256 * c.bits;
    };
    std::array<uint32_t, FORCE_LEN + 1> mlp_small{};
    for (uint32_t l = 3; l <= FORCE_LEN; ++l) {
        const CodeBits c = ml_code(l);
        mlp_small[l] = prices.ml(c.code) + 256 * c.bits;
    }
    auto mlp = [&](uint32_t l) -> uint32_t {
        if (l <= FORCE_LEN) return mlp_small[l];
        const CodeBits c = ml_code(l);
        return prices.ml(c.code) + 256 * c.bits;
    };
    // base charges ll0 to each match, and each literal step adds llp(k) - llp(k - 1). A match
    // after k literals thus pays ll0 + llp(k) - llp(0).
    const uint32_t ll0 = prices.ll(0);

    // First far record that reaches past the block start.
    size_t fi = static_cast<size_t>(
        std::partition_point(far.begin(), far.end(),
                             [&](const ldm::Far& f) { return uint64_t{f.pos} + f.len <= from; }) -
        far.begin());

    std::vector<ParseNode>& nodes = state.nodes;
    nodes.assign(block_len + 1, ParseNode{0xFFFFFFFF, 0, 0, 0, 0, 0, 0});
    // Fields: price, match length, offset, literal run and repeats along the cheapest path.
    // 0xFFFFFFFF marks an unreached node.
    nodes[0] = ParseNode{0, 0, 0, 0, reps[0], reps[1], reps[2]};

    // Inserted unrecorded, so undo never takes the block's history back.
    state.insert_until(src, n, std::min(insert_cap, from), false);

    std::vector<Candidate>& cands = state.candidates;
    uint64_t forced_end = 0;  // block index below which no match is searched
    for (uint64_t i = 0; i < block_len; ++i) {
        const ParseNode node = nodes[i];
        const uint64_t p = from + i;

        // Literal step.
        {
            const uint32_t k = node.match_len ? 1 : node.literal_run + 1;
            int64_t cost = int64_t{node.price} + prices.literal(src[p]) + llp(k) - llp(k - 1);
            // The price difference may be negative, so the cost is floored at zero.
            if (cost < 0) cost = 0;
            ParseNode& next = nodes[i + 1];
            if (static_cast<uint64_t>(cost) < next.price) {
                next = ParseNode{static_cast<uint32_t>(cost), 0, 0, k, node.rep0, node.rep1, node.rep2};
            }
        }
        // Inside a forced match, only literal steps run.
        if (i < forced_end) continue;

        // Inserts up to p; the walk below inserts p itself.
        state.insert_until(src, n, std::min(insert_cap, p), record);
        cands.clear();
        if (block_len - i < 3) continue;
        const uint64_t room = end - p;

        // Repeat candidates.
        const uint32_t rep[3] = {node.rep0, node.rep1, node.rep2};
        // Starting at 2, only lengths of 3 or more become candidates.
        uint32_t best = 2;
        for (uint32_t r : rep) {
            if (r == 0 || p < r) continue;
            const uint64_t len = common_len(src + p - r, src + p, 0, room);
            if (len >= 3) {
                cands.push_back({static_cast<uint32_t>(len), r});
                best = std::max(best, static_cast<uint32_t>(len));
            }
        }

        if (n - p >= 4) {
            if (best <= FORCE_LEN) {
                // The latest position with the same head hash gives a cheap candidate before the
                // tree walk.
                const uint32_t c = state.head[head_hash(load_u32le(src + p))];
                if (c != NONE && c < p && p - c < FAR_OFFSET) {
                    const uint64_t len = common_len(src + c, src + p, 0, room);
                    if (len > best) {
                        cands.push_back({static_cast<uint32_t>(len), static_cast<uint32_t>(p - c)});
                        best = static_cast<uint32_t>(len);
                    }
                }
            }
            if (best <= FORCE_LEN) {
                // The walk always runs to insert p, but collects only while no forced match is
                // known.
                best = std::max(best, state.walk(src, n, p, end, record, true).best);
            } else {
                state.walk(src, n, p, end, record, false);
            }
            state.mark = std::max(state.mark, p + 1);

            // Far match. A far new offset takes up to 26 extra bits, so it is
            // kept short enough that any literal run fits beside it; nearer
            // new offsets (at most 22 bits) and repeats (none) fit with any
            // lengths a block allows, so every sequence of the block-wide
            // parse keeps to the 57 bits one sequence may carry.
            if (fi < far.size() && p >= far[fi].pos) {
                while (fi < far.size() && uint64_t{far[fi].pos} + far[fi].len <= p) ++fi;
            }
            if (fi < far.size() && far[fi].pos <= p && p < uint64_t{far[fi].pos} + far[fi].len) {
                const ldm::Far& f = far[fi];
                // The far record's remaining length is cut at the block end.
                uint64_t lf = std::min(end, uint64_t{f.pos} + f.len) - p;
                if (f.dist >= FAR_OFFSET) lf = std::min<uint64_t>(lf, FAR_MATCH_CAP);
                if (lf > best) {
                    cands.push_back({static_cast<uint32_t>(lf), f.dist});
                    best = static_cast<uint32_t>(lf);
                }
            }
        }
        if (best < 3) continue;

        const uint64_t base = uint64_t{node.price} + ll0;
        // Offset price of a candidate, and the repeat offsets after it.
        auto offer = [&](const Candidate& c, uint64_t ofp, uint32_t len) {
            // i + len never passes the block end, since every candidate was capped by the room
            // left.
            const uint64_t cost = base + ofp + mlp(len);
            ParseNode& t = nodes[i + len];
            if (cost < t.price) {
                Reps r = {node.rep0, node.rep1, node.rep2};
                move_to_front(r, c.dist);
                t = ParseNode{static_cast<uint32_t>(cost), len, c.dist, 0, r[0], r[1], r[2]};
            }
        };
        // Repeats cost only their code. A new offset also pays 256 for each of its code - 3 extra
        // bits.
        auto offset_price = [&](uint32_t off, bool& is_rep) -> uint64_t {
            is_rep = true;
            if (off == rep[0]) return prices.of(0);
            if (off == rep[1]) return prices.of(1);
            if (off == rep[2]) return prices.of(2);
            is_rep = false;
            const uint32_t code = new_offset_code(off);
            return uint64_t{prices.of(code)} + 256 * uint64_t{code - 3};
        };

        // A match longer than FORCE_LEN is taken whole, and positions until its end are not
        // searched. best always came from some candidate, so find_if finds one.
        if (best > FORCE_LEN) {
            const Candidate& c =
                *std::find_if(cands.begin(), cands.end(), [&](const Candidate& x) { return x.len == best; });
            bool is_rep;
            offer(c, offset_price(c.dist, is_rep), best);
            forced_end = i + best;
            // Inserts SKIP_EDGE positions at the match head, then moves mark to SKIP_EDGE before
            // its end, so the interior is never inserted.
            if (state.skip_inside != 0 && best >= state.skip_inside) {
                // Insert the match's head now and skip to its tail.
                state.insert_until(src, n, std::min(insert_cap, p + UltraState::SKIP_EDGE), record);
                state.mark = std::max(state.mark, p + best - UltraState::SKIP_EDGE);
            }
            continue;
        }
        // New candidates of lengths 5 and then 9 offer 3 to 5 and 6 to 9, leaving shorter lengths
        // to the earlier offset. Repeats always offer lengths from 3 up.
        uint32_t prev_new = 2;
        for (const Candidate& c : cands) {
            bool is_rep;
            const uint64_t ofp = offset_price(c.dist, is_rep);
            const uint32_t lo = is_rep ? 3 : prev_new + 1;
            if (!is_rep) prev_new = c.len;
            for (uint32_t len = lo; len <= c.len; ++len) offer(c, ofp, len);
        }
    }

    // Back from the block end along the cheapest path.
    uint64_t j = block_len;
    uint32_t trailing = 0;
    // A block ending in literals steps back over that trailing run first.
    if (nodes[j].match_len == 0) {
        trailing = nodes[j].literal_run;
        j -= trailing;
    }
    while (j > 0) {
        const ParseNode& t = nodes[j];
        const uint64_t start = j - t.match_len;
        // The start node's literal run gives the literals before this match.
        const uint32_t run = nodes[start].literal_run;
        seqs.push_back({run, t.match_len, t.offset});
        j = start - run;
    }
    std::reverse(seqs.begin(), seqs.end());
    // The literal-only sequence is always appended, with a run of 0 when the block ends in a
    // match.
    seqs.push_back({trailing, 0, 0});
    uint64_t q = from;
    for (const Sequence& s : seqs) {
        literals.insert(literals.end(), src + q, src + q + s.ll);
        q += uint64_t{s.ll} + s.ml;
    }

    // Completes the history to the block end for the next block.
    state.insert_until(src, n, std::min(insert_cap, end), record);
}

void find_sequences_ultra_far(const uint8_t* src, uint64_t n, uint64_t from, uint64_t block_len,
                              UltraState& state, const Reps& reps, std::span<const ldm::Far> far,
                              std::vector<Sequence>& seqs, Bytes& literals) {
    ZARN_ASSERT(block_len <= v7_format::MAX_BLOCK_SIZE && from <= n && block_len <= n - from, kBlockBounds);
    const bool carried = state.has_saved_stats;
    state.has_saved_stats = false;
    if (!carried) {
        // No statistics yet: price by the block's own bytes and the priors,
        // then parse again with the statistics of that first parse, from the
        // same match history.
        std::array<uint32_t, 256> hist{};
        for (uint64_t i = 0; i < block_len; ++i) ++hist[src[from + i]];
        Prices prices = Prices::of(Stats{}, hist);
        // Cleared so undo reverts only this parse's insertions.
        state.undo_log.clear();
        parse(src, n, from, block_len, state, reps, prices, true, far, seqs, literals);
        prices = Prices::of(Stats::of(seqs, literals, reps), hist);
        // The second parse meets the same match history as the first.
        state.undo();
        parse(src, n, from, block_len, state, reps, prices, false, far, seqs, literals);
        state.saved_stats = Stats::of(seqs, literals, reps);
    } else {
        static constexpr std::array<uint32_t, 256> kNoPrior{};
        // The all-zero prior applies only when the carried statistics hold no literal counts.
        const Prices prices = Prices::of(state.saved_stats, kNoPrior);
        parse(src, n, from, block_len, state, reps, prices, false, far, seqs, literals);
        const Stats fresh = Stats::of(seqs, literals, reps);
        for (size_t i = 0; i < Stats::SIZE; ++i) {
            // Old counts decay by half: old 100 and fresh 30 give 80.
            state.saved_stats.counts[i] = fresh.counts[i] + state.saved_stats.counts[i] / 2;
        }
    }
    state.has_saved_stats = true;
}

// ---------------------------------------------------------------- segments

void add_stats(Stats& stats, std::span<const Sequence> seqs, std::span<const uint8_t> literals) {
    // Repeats are not tracked; every match counts under new_offset_code.
    for (uint8_t b : literals) ++stats.counts[b];
    for (const Sequence& q : seqs) {
        ++stats.counts[Stats::LL_AT + ll_code(q.ll).code];
        if (q.ml == 0) continue;
        ++stats.counts[Stats::ML_AT + ml_code(q.ml).code];
        ++stats.counts[Stats::OF_AT + new_offset_code(q.off)];
    }
}

uint64_t stats_cost(const Stats& stats) {
    // Each group adds c_i × log2(total / c_i) in Q16 bits. Counts {2, 2} give 4 bits, and empty
    // groups add nothing.
    uint64_t total = 0;
    auto group = [&](size_t at, size_t k) {
        uint64_t sum = 0;
        for (size_t i = 0; i < k; ++i) sum += stats.counts[at + i];
        if (sum == 0) return;
        const uint64_t whole = fixlog::log2_q16(sum);
        for (size_t i = 0; i < k; ++i) {
            const uint32_t c = stats.counts[at + i];
            if (c == 0) continue;
            const uint64_t own = fixlog::log2_q16(c);
            if (whole > own) total += uint64_t{c} * (whole - own);
        }
    };
    group(0, Stats::LITERALS);
    group(Stats::LL_AT, Stats::LL);
    group(Stats::ML_AT, Stats::ML);
    group(Stats::OF_AT, Stats::OF);
    return total;
}

std::vector<uint64_t> entropy_cuts(std::span<const Sequence> seqs, std::span<const uint8_t> literals) {
    // Pieces below these sizes are not worth tables of their own; the
    // allowance is what a second set of tables and a header cost, in Q16 bits.
    constexpr uint64_t MIN_RANGE_SEQS = 512, STEP = 256;
    constexpr uint64_t MIN_RANGE_RAW = 0x18000, MIN_PIECE_RAW = 0xC000;
    constexpr uint64_t ALLOWANCE = 0x2FE00000;

    const size_t n = seqs.size();
    // lit[i] and raw[i] count literals and bytes before sequence i.
    std::vector<uint64_t> lit(n + 1), raw(n + 1);
    for (size_t i = 0; i < n; ++i) {
        lit[i + 1] = lit[i] + seqs[i].ll;
        raw[i + 1] = raw[i] + seqs[i].ll + seqs[i].ml;
    }
    ZARN_ASSERT(lit[n] == literals.size(), "assertion failed: literal lengths add up to the literal buffer");

    auto add = [&](Stats& s, uint64_t a, uint64_t b) {
        add_stats(s, seqs.subspan(a, b - a), literals.subspan(lit[a], lit[b] - lit[a]));
    };

    std::vector<uint64_t> cuts;
    std::vector<std::pair<uint64_t, uint64_t>> stack = {{0, n}};
    // Each split pushes both halves back, so pieces are split again until no cut pays.
    while (!stack.empty()) {
        const auto [lo, hi] = stack.back();
        stack.pop_back();
        if (hi - lo < MIN_RANGE_SEQS || raw[hi] - raw[lo] < MIN_RANGE_RAW) continue;
        Stats whole;
        add(whole, lo, hi);
        const uint64_t whole_cost = stats_cost(whole);
        // A cut must beat the whole range by more than ALLOWANCE. If the whole cost is below that,
        // best is 0 and nothing wins.
        uint64_t best = whole_cost > ALLOWANCE ? whole_cost - ALLOWANCE : 0;
        uint64_t cut = 0;
        Stats left, right;
        uint64_t prev = lo;
        // Cuts fall every STEP sequences with at least STEP on each side. right is whole minus
        // left.
        for (uint64_t k = lo + STEP; k + STEP <= hi; k += STEP) {
            add(left, prev, k);
            // prev moves before the size check, so left stays cumulative.
            prev = k;
            if (raw[k] - raw[lo] < MIN_PIECE_RAW || raw[hi] - raw[k] < MIN_PIECE_RAW) continue;
            for (size_t i = 0; i < Stats::SIZE; ++i) right.counts[i] = whole.counts[i] - left.counts[i];
            const uint64_t c = stats_cost(left) + stats_cost(right);
            if (c < best) {
                best = c;
                cut = k;
            }
        }
        if (cut != 0) {
            cuts.push_back(cut);
            stack.push_back({lo, cut});
            stack.push_back({cut, hi});
        }
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

unsigned widest_row(std::span<const Sequence> seqs) {
    // Starts from FIRST_REPS, as a coded segment's repeats do.
    Reps reps = v7_encode::FIRST_REPS;
    unsigned widest = 0;
    for (const Sequence& q : seqs) widest = std::max(widest, v7_encode::make_row(q.ll, q.ml, q.off, reps).extra_bits());
    return widest;
}

std::vector<uint64_t> safe_cuts(std::span<const Sequence> seqs, std::span<const uint64_t> cuts) {
    // Segment starts kept so far. A segment that cannot be coded loses its
    // starting cut and joins the segment before it; that longer segment
    // follows the repeat offsets from further back and is checked again.
    // Merging all the way gives the whole block, which always codes.
    std::vector<uint64_t> starts = {0};
    auto fits = [&](uint64_t a, uint64_t b) {
        return widest_row(seqs.subspan(a, b - a)) <= v7_encode::MAX_EXTRA_BITS;
    };
    for (size_t c = 0; c <= cuts.size(); ++c) {
        const uint64_t stop = c < cuts.size() ? cuts[c] : seqs.size();
        ZARN_ASSERT(stop > starts.back() && stop <= seqs.size(), "assertion failed: cuts increase inside the block");
        // With cuts 100 and 200, if 100..200 is too wide, 100 is dropped and 0..200 checked; 200
        // then becomes a start.
        while (!fits(starts.back(), stop)) {
            ZARN_ASSERT(starts.size() > 1, v7_encode::kSequenceBound);
            starts.pop_back();
        }
        if (c < cuts.size()) starts.push_back(stop);
    }
    // The leading 0 is the block start, not a cut.
    return std::vector<uint64_t>(starts.begin() + 1, starts.end());
}

std::vector<uint64_t> split_points(std::span<const Sequence> seqs, std::span<const uint8_t> literals) {
    const std::vector<uint64_t> cuts = entropy_cuts(seqs, literals);
    if (cuts.empty()) return cuts;
    return safe_cuts(seqs, cuts);
}

}  // namespace zarn::v7_ultra
