// zlib's build_tree, pqdownheap, gen_bitlen, scan_tree/send_tree and
// build_bl_tree over one block's tokens.
#include "reflate/trees.h"

#include <algorithm>

namespace zarn::reflate::trees {

namespace {

constexpr uint8_t BL_EXTRA[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// zlib's `smaller` (frequency, then subtree depth, the earlier node on
// ties) is the order of the keys above the node index.
inline uint64_t entry(uint32_t freq, uint8_t depth, unsigned node) {
    return (static_cast<uint64_t>(freq) << 8 | depth) << 16 | node;
}
inline bool smaller(uint64_t a, uint64_t b) { return (a >> 16) <= (b >> 16); }
inline unsigned node_of(uint64_t e) { return static_cast<unsigned>(e & 0xFFFF); }
inline uint8_t depth_of(uint64_t e) { return static_cast<uint8_t>(e >> 16); }

}  // namespace

void Builder::pqdownheap(unsigned k) {
    const uint64_t v = heap[k];
    unsigned j = k << 1;
    while (j <= heap_len) {
        if (j < heap_len && smaller(heap[j + 1], heap[j])) ++j;
        if (smaller(v, heap[j])) break;
        heap[k] = heap[j];
        k = j;
        j <<= 1;
    }
    heap[k] = v;
}

int Builder::build_tree(Node* tree, unsigned symbols, uint64_t* used, const uint8_t* fixed_lengths,
                        const uint8_t* extra, unsigned extra_base, unsigned max_length) {
    int max_code = -1;
    heap_len = 0;
    heap_max = NODES;
    // The symbols with a frequency in ascending order, as zlib's scan of
    // them all meets them.
    for (unsigned w = 0; w * 64 < symbols; ++w) {
        for (uint64_t bits = used[w]; bits != 0; bits &= bits - 1) {
            const unsigned n = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
            heap[++heap_len] = entry(tree[n].freq, 0, n);
            max_code = static_cast<int>(n);
        }
    }
    // The format needs at least one code of two bits: force symbols in.
    while (heap_len < 2) {
        const unsigned node = max_code < 2 ? static_cast<unsigned>(++max_code) : 0;
        heap[++heap_len] = entry(1, 0, node);
        tree[node].freq = 1;
        used[node / 64] |= uint64_t{1} << (node % 64);
        opt_len -= 1;
        if (fixed_lengths) static_len -= fixed_lengths[node];
    }
    for (unsigned n = heap_len / 2; n >= 1; --n) pqdownheap(n);

    unsigned node = symbols;
    do {
        const uint64_t en = heap[1];
        heap[1] = heap[heap_len--];
        pqdownheap(1);
        const uint64_t em = heap[1];
        const unsigned n = node_of(en), m = node_of(em);
        order[--heap_max] = static_cast<uint16_t>(n);
        order[--heap_max] = static_cast<uint16_t>(m);
        tree[node].freq = tree[n].freq + tree[m].freq;
        const uint8_t depth = static_cast<uint8_t>(std::max(depth_of(en), depth_of(em)) + 1);
        tree[n].dad = tree[m].dad = static_cast<uint16_t>(node);
        heap[1] = entry(tree[node].freq, depth, node);
        ++node;
        pqdownheap(1);
    } while (heap_len >= 2);
    order[--heap_max] = static_cast<uint16_t>(node_of(heap[1]));

    // gen_bitlen: parents come before their sons from heap_max up.
    bl_count.fill(0);
    tree[order[heap_max]].len = 0;
    int overflow = 0;
    unsigned h;
    for (h = heap_max + 1; h < NODES; ++h) {
        const unsigned n = order[h];
        unsigned bits = tree[tree[n].dad].len + 1u;
        if (bits > max_length) {
            bits = max_length;
            ++overflow;
        }
        tree[n].len = static_cast<uint16_t>(bits);
        if (static_cast<int>(n) > max_code) continue;
        ++bl_count[bits];
        const unsigned xbits = n >= extra_base ? extra[n - extra_base] : 0;
        const uint64_t f = tree[n].freq;
        opt_len += f * (bits + xbits);
        if (fixed_lengths) static_len += f * (fixed_lengths[n] + xbits);
    }
    if (overflow == 0) return max_code;

    // Too long codes: move leaves up from the deepest level and then hand
    // the lengths out again to the leaves in the order they left the heap.
    do {
        unsigned bits = max_length - 1;
        while (bl_count[bits] == 0) --bits;
        --bl_count[bits];
        bl_count[bits + 1] = static_cast<uint16_t>(bl_count[bits + 1] + 2);
        --bl_count[max_length];
        overflow -= 2;
    } while (overflow > 0);
    h = NODES;
    for (unsigned bits = max_length; bits != 0; --bits) {
        unsigned k = bl_count[bits];
        while (k != 0) {
            const unsigned m = order[--h];
            if (static_cast<int>(m) > max_code) continue;
            if (tree[m].len != bits) {
                opt_len += (static_cast<uint64_t>(bits) - tree[m].len) * tree[m].freq;
                tree[m].len = static_cast<uint16_t>(bits);
            }
            --k;
        }
    }
    return max_code;
}

size_t runs(const uint16_t* lengths, int max_code, RunPair* pairs) {
    size_t sent = 0;
    int prevlen = -1;
    unsigned nextlen = lengths[0];
    unsigned count = 0;
    unsigned max_count = 7, min_count = 4;
    if (nextlen == 0) max_count = 138, min_count = 3;
    auto send = [&](unsigned code, unsigned extra) {
        pairs[sent++] = {static_cast<uint8_t>(code), static_cast<uint8_t>(extra)};
    };
    for (int n = 0; n <= max_code; ++n) {
        const unsigned curlen = nextlen;
        nextlen = n == max_code ? 0xFFFFu : lengths[n + 1];
        if (++count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            for (unsigned i = 0; i < count; ++i) send(curlen, 0);
        } else if (curlen != 0) {
            if (static_cast<int>(curlen) != prevlen) {
                send(curlen, 0);
                --count;
            }
            send(16, count - 3);
        } else if (count <= 10) {
            send(17, count - 3);
        } else {
            send(18, count - 11);
        }
        count = 0;
        prevlen = static_cast<int>(curlen);
        if (nextlen == 0) max_count = 138, min_count = 3;
        else if (curlen == nextlen) max_count = 6, min_count = 3;
        else max_count = 7, min_count = 4;
    }
    return sent;
}

namespace {

// The first index from `from` on whose bit is set in `used`, or `end` when
// none is below it.
unsigned next_used(const uint64_t* used, unsigned from, unsigned end) {
    if (from >= end) return end;
    unsigned w = from / 64;
    uint64_t bits = used[w] & (~uint64_t{0} << (from % 64));
    while (bits == 0) {
        if (++w * 64 >= end) return end;
        bits = used[w];
    }
    return std::min(end, w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
}

}  // namespace

size_t runs_used(const uint16_t* lengths, int max_code, const uint64_t* used, RunPair* pairs) {
    size_t sent = 0;
    int prevlen = -1;
    unsigned count = 0;
    unsigned max_count = 7, min_count = 4;
    if (lengths[0] == 0) max_count = 138, min_count = 3;
    auto send = [&](unsigned code, unsigned extra) {
        pairs[sent++] = {static_cast<uint8_t>(code), static_cast<uint8_t>(extra)};
    };
    const unsigned end = static_cast<unsigned>(max_code + 1);
    for (unsigned n = 0; n < end;) {
        const unsigned curlen = lengths[n];
        if (curlen == 0) {
            // A run of zeros begins right after a pair was sent (a non-zero
            // length before it always ends its own run), with at most 138
            // zeros a pair; it ends in a pair, and the next run begins
            // with a non-zero length.
            const unsigned b = next_used(used, n + 1, end);
            unsigned r = b - n;
            for (; r >= 138; r -= 138) send(18, 138 - 11);
            if (r >= 11) {
                send(18, r - 11);
            } else if (r >= 3) {
                send(17, r - 3);
            } else {
                for (unsigned i = 0; i < r; ++i) send(0, 0);
            }
            count = 0;
            prevlen = 0;
            max_count = 7, min_count = 4;
            n = b;
            continue;
        }
        const unsigned nextlen = n == end - 1 ? 0xFFFFu : lengths[n + 1];
        ++n;
        if (++count < max_count && curlen == nextlen) continue;
        if (count < min_count) {
            for (unsigned i = 0; i < count; ++i) send(curlen, 0);
        } else if (static_cast<int>(curlen) != prevlen) {
            send(curlen, 0);
            send(16, count - 4);
        } else {
            send(16, count - 3);
        }
        count = 0;
        prevlen = static_cast<int>(curlen);
        if (nextlen == 0) max_count = 138, min_count = 3;
        else if (curlen == nextlen) max_count = 6, min_count = 3;
        else max_count = 7, min_count = 4;
    }
    return sent;
}

namespace {

// The literal/length symbol of each match length, 259 (258 sent as 284
// with all extra bits set) included.
constexpr std::array<uint16_t, 260> LEN_SYMBOL = [] {
    std::array<uint16_t, 260> t{};
    for (unsigned l = 3; l < 259; ++l) t[l] = static_cast<uint16_t>(257 + LEN_INDEX[l]);
    t[259] = 257 + 27;
    return t;
}();

}  // namespace

namespace {

// build's work, writing the header only `with_header`. Only the symbols
// that occur (a set bit in a bitmap each) are walked, so that the trees of
// a block of a few tokens cost little more than its tokens.
Trees make(const Token* tokens, size_t n, bool with_header) {
    // zlib's tree sizes: each alphabet's leaves and the nodes above them.
    // Only the leaves' frequencies start at zero (see Node).
    std::array<Node, NODES> lit;
    std::array<Node, 2 * 30 + 1> dist;
    std::array<Node, 2 * 19 + 1> bl;
    std::fill_n(lit.begin(), 286, Node{0, 0, 0});
    std::fill_n(dist.begin(), 30, Node{0, 0, 0});
    uint64_t lit_used[5] = {0, 0, 0, 0, uint64_t{1} << (256 % 64)};
    uint64_t dist_used[1] = {0};
    lit[256].freq = 1;
    for (size_t i = 0; i < n; ++i) {
        const Token& t = tokens[i];
        if (!t.is_match()) {
            ++lit[t.byte()].freq;
            lit_used[t.byte() / 64] |= uint64_t{1} << (t.byte() % 64);
            continue;
        }
        const unsigned sym = LEN_SYMBOL[t.length() < 260 ? t.length() : 0];
        const unsigned dc = dist_code(t.dist());
        ++lit[sym].freq;
        lit_used[sym / 64] |= uint64_t{1} << (sym % 64);
        ++dist[dc].freq;
        dist_used[0] |= uint64_t{1} << dc;
    }

    Builder b;
    const int lmax = b.build_tree(lit.data(), 286, lit_used, FIXED_LIT.data(), LEN_EXTRA, 257, 15);
    const int dmax = b.build_tree(dist.data(), 30, dist_used, FIXED_DIST.data(), DIST_EXTRA, 0, 15);

    // The code lengths of both alphabets, with their bitmaps side by side.
    std::array<uint16_t, 286 + 30> lens{};
    for (unsigned w = 0; w < 5; ++w)
        for (uint64_t bits = lit_used[w]; bits != 0; bits &= bits - 1) {
            const unsigned s = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
            lens[s] = lit[s].len;
        }
    for (uint64_t bits = dist_used[0]; bits != 0; bits &= bits - 1) {
        const unsigned s = static_cast<unsigned>(__builtin_ctzll(bits));
        lens[286 + s] = dist[s].len;
    }

    // The header's pairs, made once: the code-length tree is built from
    // their counts.
    std::array<RunPair, 286 + 30> pairs;
    const size_t lpairs = runs_used(lens.data(), lmax, lit_used, pairs.data());
    const size_t npairs = lpairs + runs_used(lens.data() + 286, dmax, dist_used, pairs.data() + lpairs);
    for (unsigned i = 0; i < 19; ++i) bl[i].freq = 0;
    uint64_t bl_used[1] = {0};
    for (size_t i = 0; i < npairs; ++i) {
        ++bl[pairs[i].code].freq;
        bl_used[0] |= uint64_t{1} << pairs[i].code;
    }
    b.build_tree(bl.data(), 19, bl_used, nullptr, BL_EXTRA, 0, 7);

    int max_blindex = 18;
    const auto bl_len = [&](unsigned s) { return (bl_used[0] >> s & 1) ? bl[s].len : 0; };
    while (max_blindex >= 3 && bl_len(BL_ORDER[max_blindex]) == 0) --max_blindex;
    b.opt_len += 3 * (static_cast<uint64_t>(max_blindex) + 1) + 5 + 5 + 4;

    Trees t;
    t.opt_len = b.opt_len;
    t.static_len = b.static_len;
    if (!with_header) return t;
    Header& h = t.header;
    h.run_pairs.assign(pairs.begin(), pairs.begin() + static_cast<long>(npairs));
    h.lcodes = static_cast<uint16_t>(lmax + 1);
    h.dcodes = static_cast<uint8_t>(dmax + 1);
    h.blcodes = static_cast<uint8_t>(max_blindex + 1);
    h.lit.assign(lens.begin(), lens.begin() + h.lcodes);
    h.dist.assign(lens.begin() + 286, lens.begin() + 286 + h.dcodes);
    for (unsigned i = 0; i < 19; ++i) h.bl[i] = static_cast<uint8_t>(bl_len(i));
    return t;
}

}  // namespace

Trees build(const Token* tokens, size_t n) { return make(tokens, n, true); }

Trees sizes(const Token* tokens, size_t n) { return make(tokens, n, false); }

BlockChoice choose(const Trees& t, uint64_t plain_len, bool fixed_strategy) {
    const uint64_t opt_bytes = (t.opt_len + 10) >> 3;
    const uint64_t static_bytes = (t.static_len + 10) >> 3;
    const uint64_t chosen = fixed_strategy ? static_bytes : std::min(opt_bytes, static_bytes);
    BlockChoice c;
    c.dynamic = chosen != static_bytes;
    c.stored = !(plain_len >= 65536 || chosen < plain_len + 4);
    return c;
}

std::optional<BlockChoice> choose_without_trees(const Token* tokens, size_t n, uint64_t plain_len,
                                                bool fixed_strategy) {
    // Past a few tokens a dynamic header can pay: only the trees tell.
    constexpr size_t kFew = 8;
    if (n > kFew && !fixed_strategy) return std::nullopt;
    // The block with the fixed codes: every symbol's fixed length and extra
    // bits, and 7 for the end of block. A dynamic block sends at least the
    // 14 bits of its counts, 3 for each of at least 4 code-length lengths,
    // and a bit for every symbol and its extra bits: when that is not less,
    // the fixed codes are chosen whatever the trees.
    Trees t;
    t.static_len = 7;
    uint64_t least = 14 + 3 * 4 + 1;
    for (size_t i = 0; i < n; ++i) {
        const Token& k = tokens[i];
        if (!k.is_match()) {
            t.static_len += FIXED_LIT[k.byte()];
            least += 1;
            continue;
        }
        const unsigned sym = LEN_SYMBOL[k.length() < 260 ? k.length() : 0];
        const unsigned lx = sym >= 257 ? LEN_EXTRA[sym - 257] : 0;
        const unsigned dx = DIST_EXTRA[dist_code(k.dist())];
        t.static_len += FIXED_LIT[sym] + lx + 5 + dx;
        least += 1 + lx + 1 + dx;
    }
    if (!fixed_strategy && least < t.static_len) return std::nullopt;
    t.opt_len = std::max(least, t.static_len);
    return choose(t, plain_len, fixed_strategy);
}

BlockChoice choose_for(const Token* tokens, size_t n, uint64_t plain_len, bool fixed_strategy) {
    if (auto c = choose_without_trees(tokens, n, plain_len, fixed_strategy)) return *c;
    return choose(sizes(tokens, n), plain_len, fixed_strategy);
}

}  // namespace zarn::reflate::trees
