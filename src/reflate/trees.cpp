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

int Builder::build_tree(Node* tree, unsigned symbols, const uint8_t* fixed_lengths, const uint8_t* extra,
                        unsigned extra_base, unsigned max_length) {
    int max_code = -1;
    heap_len = 0;
    heap_max = NODES;
    for (unsigned n = 0; n < symbols; ++n) {
        if (tree[n].freq != 0) {
            heap[++heap_len] = entry(tree[n].freq, 0, n);
            max_code = static_cast<int>(n);
        } else {
            tree[n].len = 0;
        }
    }
    // The format needs at least one code of two bits: force symbols in.
    while (heap_len < 2) {
        const unsigned node = max_code < 2 ? static_cast<unsigned>(++max_code) : 0;
        heap[++heap_len] = entry(1, 0, node);
        tree[node].freq = 1;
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

// The literal/length symbol of each match length, 259 (258 sent as 284
// with all extra bits set) included.
constexpr std::array<uint16_t, 260> LEN_SYMBOL = [] {
    std::array<uint16_t, 260> t{};
    for (unsigned l = 3; l < 259; ++l) t[l] = static_cast<uint16_t>(257 + LEN_INDEX[l]);
    t[259] = 257 + 27;
    return t;
}();

}  // namespace

Trees build(const Token* tokens, size_t n) {
    // zlib's tree sizes: each alphabet's leaves and the nodes above them.
    // Only the leaves' frequencies start at zero (see Node).
    std::array<Node, NODES> lit;
    std::array<Node, 2 * 30 + 1> dist;
    std::array<Node, 2 * 19 + 1> bl;
    for (unsigned i = 0; i < 286; ++i) lit[i].freq = 0;
    for (unsigned i = 0; i < 30; ++i) dist[i].freq = 0;
    lit[256].freq = 1;
    for (size_t i = 0; i < n; ++i) {
        const Token& t = tokens[i];
        if (!t.is_match()) {
            ++lit[t.byte()].freq;
            continue;
        }
        ++lit[LEN_SYMBOL[t.length() < 260 ? t.length() : 0]].freq;
        ++dist[dist_code(t.dist())].freq;
    }

    Builder b;
    const int lmax = b.build_tree(lit.data(), 286, FIXED_LIT.data(), LEN_EXTRA, 257, 15);
    const int dmax = b.build_tree(dist.data(), 30, FIXED_DIST.data(), DIST_EXTRA, 0, 15);

    std::array<uint16_t, 286 + 30> lens;
    for (unsigned i = 0; i < 286; ++i) lens[i] = lit[i].len;
    for (unsigned i = 0; i < 30; ++i) lens[286 + i] = dist[i].len;

    // The header's pairs, made once: the code-length tree is built from
    // their counts.
    std::array<RunPair, 286 + 30> pairs;
    const size_t lpairs = runs(lens.data(), lmax, pairs.data());
    const size_t npairs = lpairs + runs(lens.data() + 286, dmax, pairs.data() + lpairs);
    for (unsigned i = 0; i < 19; ++i) bl[i].freq = 0;
    for (size_t i = 0; i < npairs; ++i) ++bl[pairs[i].code].freq;
    b.build_tree(bl.data(), 19, nullptr, BL_EXTRA, 0, 7);

    int max_blindex = 18;
    while (max_blindex >= 3 && bl[BL_ORDER[max_blindex]].len == 0) --max_blindex;
    b.opt_len += 3 * (static_cast<uint64_t>(max_blindex) + 1) + 5 + 5 + 4;

    Trees t;
    Header& h = t.header;
    h.run_pairs.assign(pairs.begin(), pairs.begin() + static_cast<long>(npairs));
    h.lcodes = static_cast<uint16_t>(lmax + 1);
    h.dcodes = static_cast<uint8_t>(dmax + 1);
    h.blcodes = static_cast<uint8_t>(max_blindex + 1);
    h.lit.assign(lens.begin(), lens.begin() + h.lcodes);
    h.dist.assign(lens.begin() + 286, lens.begin() + 286 + h.dcodes);
    for (unsigned i = 0; i < 19; ++i) h.bl[i] = static_cast<uint8_t>(bl[i].len);
    t.opt_len = b.opt_len;
    t.static_len = b.static_len;
    return t;
}

BlockChoice choose(const Trees& t, uint64_t plain_len, bool fixed_strategy) {
    const uint64_t opt_bytes = (t.opt_len + 10) >> 3;
    const uint64_t static_bytes = (t.static_len + 10) >> 3;
    const uint64_t chosen = fixed_strategy ? static_bytes : std::min(opt_bytes, static_bytes);
    BlockChoice c;
    c.dynamic = chosen != static_bytes;
    c.stored = !(plain_len >= 65536 || chosen < plain_len + 4);
    return c;
}

}  // namespace zarn::reflate::trees
