/*
 * Derives code lengths from a byte histogram with a two-queue Huffman construction, falling back
 * to package-merge only when that tree is deeper than MAX_BITS, then assigns canonical codes and
 * packs the lengths into nibbles. The Huffman pass keeps everything in one State: sorted leaves
 * are consumed through cursor, while new internal nodes are appended at tail and consumed from
 * head, so take may only be called once the leaves are sorted and their weights set. Package-merge
 * builds MAX_BITS lists, each entry of which may name a pair of positions in the list below, and
 * count follows those positions back down to the leaves.
 */
#include "huffman.h"

#include <algorithm>

#include "error.h"

namespace zarn::huffman {

namespace huffman_lengths {

uint16_t take(State& s) {
    // With the queue empty every node made so far has been consumed, so the next node to join can
    // only be a leaf.
    if (s.head == s.tail) return s.leaves[s.cursor++];
    const uint64_t front = s.weight[s.queue[s.head]];
    if (s.cursor < s.n && front > s.weight[s.leaves[s.cursor]]) return s.leaves[s.cursor++];
    // Internal nodes are created in nondecreasing weight, so the nodes as
    // light as the head form a run at the front; the newest of them joins
    // first and the older ones keep their places.
    unsigned last = s.head;
    while (last + 1 < s.tail && s.weight[s.queue[last + 1]] == front) ++last;
    const uint16_t node = s.queue[last];
    // Shifting the older equally light nodes one place toward the tail removes the chosen node
    // while keeping the rest in creation order.
    for (unsigned i = last; i > s.head; --i) s.queue[i] = s.queue[i - 1];
    ++s.head;
    return node;
}

unsigned run(const Counts& counts, Lengths& lengths) {
    State s;
    uint8_t value[256];  // byte value of each leaf
    for (unsigned b = 0; b < 256; ++b) {
        if (counts[b] == 0) continue;
        value[s.n] = static_cast<uint8_t>(b);
        s.weight[s.n] = counts[b];
        s.leaves[s.n] = static_cast<uint16_t>(s.n);
        ++s.n;
    }
    ZARN_ASSERT(s.n >= 2, "huffman: fewer than two symbols");
    const unsigned n = s.n;
    // (count, -value) is unique per leaf, so the order is the same whatever
    // the sort algorithm.
    std::sort(s.leaves, s.leaves + n, [&](uint16_t a, uint16_t b) {
        if (s.weight[a] != s.weight[b]) return s.weight[a] < s.weight[b];
        // Leaves were numbered in increasing byte order, so on equal counts the higher byte value
        // sorts first.
        return a > b;
    });
    for (unsigned node = n; node < 2 * n - 1; ++node) {
        const uint16_t a = take(s);
        const uint16_t b = take(s);
        s.weight[node] = s.weight[a] + s.weight[b];
        s.child[node - n][0] = a;
        s.child[node - n][1] = b;
        // Each new node is at least as heavy as the one before it, which keeps the queue sorted
        // without any search.
        s.queue[s.tail++] = static_cast<uint16_t>(node);
    }

    lengths.fill(0);
    unsigned deepest = 0;
    struct Entry {
        uint16_t node;
        uint16_t depth;
    };
    // Each internal node is expanded once and pushes only its right child, so at most 256 entries
    // are ever live.
    Entry stack[512];
    unsigned top = 0;
    stack[top++] = {static_cast<uint16_t>(2 * n - 2), 0};
    while (top > 0) {
        Entry e = stack[--top];
        // Follows left children down to a leaf, parking each right child with its depth so it is
        // visited later.
        while (e.node >= n) {
            const uint16_t d = static_cast<uint16_t>(e.depth + 1);
            stack[top++] = {s.child[e.node - n][1], d};
            e = {s.child[e.node - n][0], d};
        }
        // A tree of at most 256 leaves is at most 255 deep.
        lengths[value[e.node]] = static_cast<uint8_t>(e.depth);
        deepest = std::max<unsigned>(deepest, e.depth);
    }
    return deepest;
}

}  // namespace huffman_lengths

namespace package_merge {

void count(const std::vector<std::vector<Item>>& lists, unsigned level, uint16_t pos, Lengths& lengths) {
    const Item& it = lists[level][pos];
    if (it.symbol != PACKAGE) {
        ++lengths[it.symbol];
        return;
    }
    count(lists, level - 1, it.left, lengths);
    count(lists, level - 1, it.right, lengths);
}

Lengths run(const Counts& counts) {
    std::vector<Item> items;
    items.reserve(256);
    for (unsigned b = 0; b < 256; ++b)
        if (counts[b] != 0) items.push_back({counts[b], static_cast<uint16_t>(b), 0, 0});
    const size_t n = items.size();
    ZARN_ASSERT(n >= 2, "huffman: fewer than two symbols");
    // The stable sort keeps equal weights in increasing byte value, unlike the descending tie
    // order of the Huffman pass.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.weight < b.weight; });

    std::vector<std::vector<Item>> lists(MAX_BITS);
    lists[0] = items;
    for (unsigned j = 1; j < MAX_BITS; ++j) {
        const std::vector<Item>& prev = lists[j - 1];
        std::vector<Item>& cur = lists[j];
        const size_t packages = prev.size() / 2;
        cur.reserve(n + packages);
        size_t i = 0, p = 0;
        while (i < n || p < packages) {
            if (p < packages) {
                const uint64_t pw = prev[2 * p].weight + prev[2 * p + 1].weight;
                // On a tie the item goes before the package, and that choice shapes which lengths
                // come out.
                if (i >= n || items[i].weight > pw) {
                    cur.push_back({pw, PACKAGE, static_cast<uint16_t>(2 * p), static_cast<uint16_t>(2 * p + 1)});
                    ++p;
                    continue;
                }
            }
            cur.push_back(items[i++]);
        }
    }

    Lengths lengths{};
    // The cheapest 2n-2 entries of the top list are the selected ones; each appearance of a symbol
    // inside them adds one bit to its length.
    for (size_t k = 0; k < 2 * n - 2; ++k) count(lists, MAX_BITS - 1, static_cast<uint16_t>(k), lengths);
    return lengths;
}

}  // namespace package_merge

Lengths build_lengths(const Counts& counts) {
    Lengths lengths{};
    unsigned present = 0, only = 0;
    for (unsigned b = 0; b < 256; ++b) {
        if (counts[b] == 0) continue;
        ++present;
        only = b;
    }
    if (present == 0) return lengths;
    if (present == 1) {
        lengths[only] = 1;
        return lengths;
    }
    if (huffman_lengths::run(counts, lengths) <= MAX_BITS) return lengths;
    return package_merge::run(counts);
}

CanonicalCodes build_codes(const Lengths& lengths) {
    unsigned per_length[MAX_BITS + 1] = {};
    for (unsigned b = 0; b < 256; ++b) {
        ZARN_ASSERT(lengths[b] <= MAX_BITS, "huffman: code length above 11");
        ++per_length[lengths[b]];
    }
    unsigned next[MAX_BITS + 1] = {};
    unsigned code = 0;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
        next[len] = code;
        // Example for lengths A=1, B=2, C=2: next[1]=0 and code becomes 2, so next[2]=2; A gets 0,
        // B gets 2 (binary 10) and C gets 3 (binary 11).
        code = (code + per_length[len]) << 1;
    }
    CanonicalCodes codes{};
    for (unsigned b = 0; b < 256; ++b)
        if (lengths[b] != 0) codes[b] = static_cast<uint16_t>(next[lengths[b]]++);
    return codes;
}

size_t pack_lengths_v8(const Lengths& lengths, Bytes& out) {
    uint8_t nibbles[512];
    size_t count = 0;
    for (unsigned b = 0; b < 256;) {
        if (lengths[b] != 0) {
            ZARN_ASSERT(lengths[b] <= 15, "huffman: code length above 15");
            nibbles[count++] = lengths[b++];
            continue;
        }
        unsigned run = 0;
        while (b + run < 256 && lengths[b + run] == 0) ++run;
        b += run;
        for (; run > 0;) {
            // Runs longer than 16 are split, so 20 absent values become the nibble pairs 0,15 and
            // 0,3.
            const unsigned piece = std::min(run, 16u);
            nibbles[count++] = 0;
            nibbles[count++] = static_cast<uint8_t>(piece - 1);
            run -= piece;
        }
    }
    const size_t bytes = (count + 1) / 2;
    const size_t at = out.size();
    out.resize(at + bytes, 0);
    // Even k fills the low nibble and odd k the high one; because resize zero-filled the new
    // bytes, OR is enough.
    for (size_t k = 0; k < count; ++k) out[at + k / 2] |= static_cast<uint8_t>(nibbles[k] << (4 * (k & 1)));
    return bytes;
}

}  // namespace zarn::huffman
