// Literal Huffman tables and streams: bucket sort, tree, depth limit, canonical codes, weight descriptions, one- and four-stream coding.
#include "huf.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "../error.h"
#include "fse.h"

namespace zarn::rezstd::huf {

namespace {

// Index of the highest set bit: highbit(1) is 0, highbit(64) is 6; the argument must be nonzero.
inline unsigned highbit(uint64_t v) { return 63u - static_cast<unsigned>(std::countl_zero(v)); }

// Marks an empty rank in last_of below.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Counts up to 164 have a bucket each; larger ones share one per power of two.
inline unsigned bucket(uint32_t count) { return count <= 164 ? count : 158 + highbit(count); }

}  // namespace

// At most 8 positions get a stable insertion sort; longer runs are partitioned around the last
// element, recursing into the smaller side and looping on the larger to keep the stack shallow.
void quick_sort(Node* nodes, int low, int high) {
    if (high - low < 8) {
        for (int i = low + 1; i <= high; ++i) {
            const Node key = nodes[i];
            int j = i - 1;
            // Strict comparison keeps equal counts in their incoming order.
            while (j >= low && nodes[j].count < key.count) {
                nodes[j + 1] = nodes[j];
                --j;
            }
            nodes[j + 1] = key;
        }
        return;
    }
    while (low < high) {
        const uint32_t pivot = nodes[high].count;
        int i = low - 1;
        for (int j = low; j < high; ++j) {
            // Only strictly larger counts move left of the pivot.
            if (nodes[j].count > pivot) {
                ++i;
                std::swap(nodes[i], nodes[j]);
            }
        }
        std::swap(nodes[i + 1], nodes[high]);
        const int idx = i + 1;
        if (idx - low < high - idx) {
            quick_sort(nodes, low, idx - 1);
            low = idx + 1;
        } else {
            quick_sort(nodes, idx + 1, high);
            high = idx - 1;
        }
    }
}

// Sorts leaves by decreasing count, merges them into a tree, limits depths to T, then hands out
// canonical codes; every later step indexes nodes in that sorted order.
CodeTable build_table(const uint32_t* counts, size_t n, unsigned max_symbol) {
    ZARN_ASSERT(n >= 2 && max_symbol >= 1 && max_symbol <= 255, "Huffman table of too few literals");
    // Example: n = 64, max_symbol = 255 gives min(11, 4) = 4, then max with min(7, 9) = 7, so T =
    // 7; T always ends in 5..11.
    int tl = std::min(11, static_cast<int>(highbit(n - 1)) - 1);
    tl = std::max(tl, static_cast<int>(std::min(highbit(n) + 1, highbit(max_symbol) + 2)));
    tl = std::max(tl, 5);
    const unsigned T = static_cast<unsigned>(tl);

    // Leaves 0..max_symbol, inner nodes from 256, a guard below leaf 0.
    std::array<Node, 1 + 512> storage{};
    // The merge can walk next_leaf down to -1, where the guard's count of 2^31 always loses.
    Node* nodes = storage.data() + 1;
    nodes[-1].count = 1u << 31;

    // Counts above 164 fall in buckets 165..189, so 192 suffice.
    std::array<uint32_t, 192> in_bucket{}, first_of{};
    for (unsigned s = 0; s <= max_symbol; ++s) ++in_bucket[bucket(counts[s])];
    uint32_t pos = 0;
    // Positions are handed out from the highest bucket down, so nodes run by decreasing count.
    for (int b = 191; b >= 0; --b) {
        first_of[b] = pos;
        pos += in_bucket[b];
    }
    std::array<uint32_t, 192> fill = first_of;
    for (unsigned s = 0; s <= max_symbol; ++s)
        nodes[fill[bucket(counts[s])]++] = Node{counts[s], 0, static_cast<uint8_t>(s), 0};
    // Only the shared power-of-two buckets mix different counts.
    for (unsigned b = 165; b < 191; ++b)
        if (in_bucket[b] >= 2)
            quick_sort(nodes, static_cast<int>(first_of[b]), static_cast<int>(first_of[b] + in_bucket[b] - 1));

    // last is the least frequent occurring symbol; zero-count leaves after it stay out of the
    // tree.
    int last = static_cast<int>(max_symbol);
    while (last > 0 && nodes[last].count == 0) --last;
    ZARN_ASSERT(last >= 1, "Huffman table of one symbol");

    // The tree: the two smallest of the remaining leaves and inner nodes join.
    nodes[256].count = nodes[last].count + nodes[last - 1].count;
    nodes[last].parent = nodes[last - 1].parent = 256;
    // Inner nodes are made with nondecreasing counts, so next_inner always points at the smallest
    // unused one.
    int next_leaf = last - 2, next_inner = 256, next = 257;
    // last + 1 leaves need last inner nodes: with four leaves the root is 258.
    const int root = 255 + last;
    // Unbuilt inner nodes read as 2^30, so they are never picked, yet still beat the leaf guard.
    for (int k = next; k <= root; ++k) nodes[k].count = 1u << 30;
    while (next <= root) {
        // On equal counts the inner node is taken.
        const int a = nodes[next_leaf].count < nodes[next_inner].count ? next_leaf-- : next_inner++;
        const int b = nodes[next_leaf].count < nodes[next_inner].count ? next_leaf-- : next_inner++;
        nodes[next].count = nodes[a].count + nodes[b].count;
        nodes[a].parent = nodes[b].parent = static_cast<uint16_t>(next);
        ++next;
    }
    nodes[root].nb_bits = 0;
    // Parents have higher indices, so each depth is set after its parent's.
    for (int k = root - 1; k >= 256; --k) nodes[k].nb_bits = static_cast<uint8_t>(nodes[nodes[k].parent].nb_bits + 1);
    for (int k = 0; k <= last; ++k) nodes[k].nb_bits = static_cast<uint8_t>(nodes[nodes[k].parent].nb_bits + 1);

    // Depth limit: cut the deepest leaves to T, then repay the code space
    // they borrowed by lengthening the cheapest shorter ones.
    const unsigned largest = nodes[last].nb_bits;
    unsigned L = largest;
    if (largest > T) {
        // cost is the code space the cut leaves overdraw, in units of 2^-largest: with largest 13
        // and T 11, a leaf at 13 adds 3, one at 12 adds 2.
        int64_t cost = 0;
        const int64_t base = int64_t{1} << (largest - T);
        int m = last;
        while (nodes[m].nb_bits > T) {
            cost += base - (int64_t{1} << (largest - nodes[m].nb_bits));
            nodes[m].nb_bits = static_cast<uint8_t>(T);
            --m;
        }
        while (m >= 0 && nodes[m].nb_bits == T) --m;
        // Now in units of 2^-T, rounded down.
        cost >>= (largest - T);
        // last_of[k] is the least frequent leaf of length T - k; lengthening it repays 2^(k-1)
        // units.
        std::array<uint32_t, 14> last_of{};
        last_of.fill(kNone);
        unsigned current = T;
        // Scanning down from m only meets shorter lengths, so the first leaf seen at each is its
        // least frequent.
        for (int p = m; p >= 0; --p) {
            if (nodes[p].nb_bits >= current) continue;
            current = nodes[p].nb_bits;
            last_of[T - current] = static_cast<uint32_t>(p);
        }
        while (cost > 0) {
            // Starts at the largest power of two not above cost: cost 5 gives k = 3, repaying 4.
            unsigned k = highbit(static_cast<uint64_t>(cost)) + 1;
            for (; k > 1; --k) {
                const uint32_t hi = last_of[k], lo = last_of[k - 1];
                if (hi == kNone) continue;
                if (lo == kNone) break;
                // Keeps rank k when lengthening its one leaf costs no more bits than two leaves
                // one rank lower.
                if (nodes[hi].count <= 2 * nodes[lo].count) break;
            }
            while (k <= 12 && last_of[k] == kNone) ++k;
            ZARN_ASSERT(k <= 12, "Huffman depth limit found no leaf");
            cost -= int64_t{1} << (k - 1);
            ++nodes[last_of[k]].nb_bits;
            // The lengthened leaf now belongs to rank k - 1 and can serve it.
            if (last_of[k - 1] == kNone) last_of[k - 1] = last_of[k];
            if (last_of[k] == 0) {
                last_of[k] = kNone;
            } else {
                // The next candidate is the leaf before it, only while that leaf has the same
                // length.
                --last_of[k];
                if (nodes[last_of[k]].nb_bits != T - k) last_of[k] = kNone;
            }
        }
        // Overpaid: each step shortens one leaf from T to T - 1, taking back one unit.
        while (cost < 0) {
            // With no leaf of length T - 1, m steps back past the leaves now at T and the first of
            // them, m + 1, is shortened.
            if (last_of[1] == kNone) {
                while (nodes[m].nb_bits == T) --m;
                --nodes[m + 1].nb_bits;
                last_of[1] = static_cast<uint32_t>(m + 1);
            } else {
                --nodes[last_of[1] + 1].nb_bits;
                ++last_of[1];
            }
            ++cost;
        }
        L = T;
    }

    CodeTable t;
    t.max_bits = L;
    std::array<uint16_t, 16> per_length{}, first{};
    for (int k = 0; k <= last; ++k) ++per_length[nodes[k].nb_bits];
    uint16_t start = 0;
    // Each length starts where the longer codes end, halved. Lengths 3, 3, 2, 1: first[3] = 0,
    // first[2] = 1, first[1] = 1, giving 000, 001, 01, 1.
    for (unsigned l = L; l >= 1; --l) {
        first[l] = start;
        start = static_cast<uint16_t>((start + per_length[l]) >> 1);
    }
    // Nodes past last keep length 0, so absent symbols get no code.
    for (unsigned k = 0; k <= max_symbol; ++k) t.length[nodes[k].symbol] = nodes[k].nb_bits;
    for (unsigned s = 0; s <= max_symbol; ++s)
        if (t.length[s]) t.value[s] = first[t.length[s]]++;
    return t;
}

namespace {

// The FSE form of W weights in `room` bytes: nothing when there is none
// (single value, no repeats, too little room); false in `failed` when the
// normalisation or the distribution fails, which fails the whole table.
std::optional<Bytes> fse_weights(const uint8_t* w, unsigned W, size_t room, bool& failed) {
    failed = false;
    // The states below start from the last two weights.
    if (W <= 1) return std::nullopt;
    std::array<uint32_t, 13> counts{};
    unsigned wmax = 0;
    uint32_t most = 0;
    for (unsigned i = 0; i < W; ++i) {
        ++counts[w[i]];
        wmax = std::max<unsigned>(wmax, w[i]);
    }
    for (uint32_t c : counts) most = std::max(most, c);
    // No repeat or a single value is not a failure, so describe can still try the 4-bit form.
    if (most == W || most == 1) return std::nullopt;
    // Example W = 100, wmax = 7: min(6, 4) = 4, max with min(7, 4) stays 4, then 5.
    int tl = std::min(6, static_cast<int>(highbit(W - 1)) - 2);
    tl = std::max(tl, static_cast<int>(std::min(highbit(W) + 1, highbit(wmax) + 2)));
    tl = std::max(tl, 5);
    std::array<int16_t, 13> norm{};
    if (!fse::normalize_count(norm.data(), static_cast<unsigned>(tl), counts.data(), W, wmax, false)) {
        failed = true;
        return std::nullopt;
    }
    auto head = fse::write_ncount(room, norm.data(), wmax, static_cast<unsigned>(tl));
    if (!head) {
        failed = true;
        return std::nullopt;
    }
    // Too little room after the description is not a failure either.
    if (room - head->size() <= 8) return std::nullopt;
    const fse::CTable ct = fse::CTable::build(norm.data(), wmax, static_cast<unsigned>(tl));
    // a weight takes at most the table log (6) bits, the two states as much
    fse::BitWriter bw(room - head->size(), W + 16);
    uint32_t s1, s2;
    unsigned i;
    // Weights are coded last to first with two alternating states; an odd count codes one more
    // into s1 to leave an even number.
    if (W & 1) {
        s1 = ct.start(w[W - 1]);
        s2 = ct.start(w[W - 2]);
        ct.encode(bw, s1, w[W - 3]);
        i = W - 3;
    } else {
        s2 = ct.start(w[W - 1]);
        s1 = ct.start(w[W - 2]);
        i = W - 2;
    }
    // Set exactly when i is 2 more than a multiple of 4 (W = 5 leaves i = 2), so the loop below
    // always takes four.
    if ((W - 2) & 2) {
        ct.encode(bw, s2, w[--i]);
        ct.encode(bw, s1, w[--i]);
    }
    while (i > 0) {
        ct.encode(bw, s2, w[--i]);
        ct.encode(bw, s1, w[--i]);
        ct.encode(bw, s2, w[--i]);
        ct.encode(bw, s1, w[--i]);
    }
    // s2 goes in before s1; the order is part of the bytes.
    ct.finish(bw, s2);
    ct.finish(bw, s1);
    auto stream = bw.close();
    if (!stream) return std::nullopt;
    head->insert(head->end(), stream->begin(), stream->end());
    return head;
}

}  // namespace

std::optional<Bytes> describe(const CodeTable& table, unsigned max_symbol, size_t room) {
    if (room < 1) return std::nullopt;
    std::array<uint8_t, 256> w{};
    for (unsigned s = 0; s <= max_symbol; ++s)
        w[s] = table.length[s] ? static_cast<uint8_t>(table.max_bits + 1 - table.length[s]) : 0;
    bool failed = false;
    // The last symbol's weight is not written; one byte is kept for the header.
    auto packed = fse_weights(w.data(), max_symbol, room - 1, failed);
    if (failed) return std::nullopt;
    // The FSE form needs more than one byte and under max_symbol / 2, so its size byte stays below
    // 128.
    if (packed && packed->size() > 1 && packed->size() < max_symbol / 2) {
        Bytes out{static_cast<uint8_t>(packed->size())};
        out.insert(out.end(), packed->begin(), packed->end());
        return out;
    }
    if (max_symbol > 128 || (max_symbol + 1) / 2 + 1 > room) return std::nullopt;
    Bytes out{static_cast<uint8_t>(127 + max_symbol)};
    // An odd count pads with a zero nibble: max_symbol = 5 packs (0,1), (2,3), (4,5) with w[5] =
    // 0.
    w[max_symbol] = 0;
    for (unsigned i = 0; i < (max_symbol + 1) / 2; ++i) out.push_back(static_cast<uint8_t>(w[2 * i] << 4 | w[2 * i + 1]));
    return out;
}

size_t estimate(const CodeTable& table, const uint32_t* counts, unsigned max_symbol) {
    size_t bits = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) bits += static_cast<size_t>(counts[s]) * table.length[s];
    // Rounded down to whole bytes.
    return bits >> 3;
}

std::optional<Bytes> compress_1x(size_t capacity, const uint8_t* literals, size_t n, const CodeTable& table) {
    if (capacity < 9) return std::nullopt;
    // Four codes of at most 11 bits between word stores.
    fse::BitWriter bw(capacity, n * table.max_bits / 8 + 8);
    auto put = [&](uint8_t v) { bw.put(table.value[v], table.length[v]); };
    size_t i = n;
    // From the end, four per flush; up to three front literals go in unflushed and close flushes
    // them.
    for (; i >= 4; i -= 4) {
        put(literals[i - 1]);
        put(literals[i - 2]);
        put(literals[i - 3]);
        put(literals[i - 4]);
        bw.flush();
    }
    while (i > 0) put(literals[--i]);
    return bw.close();
}

std::optional<Bytes> compress_streams(Bytes out, size_t capacity, const uint8_t* literals, size_t n, bool four,
                                      const CodeTable& table) {
    if (out.size() > capacity) return std::nullopt;
    if (!four) {
        auto s = compress_1x(capacity - out.size(), literals, n, table);
        if (!s) return std::nullopt;
        out.insert(out.end(), s->begin(), s->end());
    } else {
        const size_t room = capacity - out.size();
        if (room < 17 || n < 12) return std::nullopt;
        // n = 13 gives segments of 4, 4, 4 and 1.
        const size_t seg = (n + 3) / 4;
        const size_t jump_at = out.size();
        // Jump table: the first three stream sizes, two bytes each, little-endian; the fourth's is
        // implied.
        out.resize(out.size() + 6);
        size_t written = 6;
        for (int k = 0; k < 4; ++k) {
            const size_t from = k * seg, len = k < 3 ? seg : n - 3 * seg;
            // Each stream gets only the room left after the table and earlier streams.
            auto s = compress_1x(room - written, literals + from, len, table);
            if (!s || s->empty() || s->size() > 65535) return std::nullopt;
            if (k < 3) store_u16le(out.data() + jump_at + 2 * k, static_cast<uint16_t>(s->size()));
            out.insert(out.end(), s->begin(), s->end());
            written += s->size();
        }
    }
    // Measured on all of out, so the description counts against the saving.
    if (out.size() >= n - 1) return std::nullopt;
    return out;
}

}  // namespace zarn::rezstd::huf
