// Canonical codes and the modelled encoder's code-length builder.
#include "huffman_calc.h"

#include <algorithm>

namespace kovrin::deflate {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_error::Result;

namespace {

// Swaps neighbouring bits, then pairs, nibbles and bytes, reversing the low 16 bits: 0x0001
// becomes 0x8000.
uint32_t reverse16(uint32_t x) {
    x = ((x >> 1) & 0x5555) | ((x & 0x5555) << 1);
    x = ((x >> 2) & 0x3333) | ((x & 0x3333) << 2);
    x = ((x >> 4) & 0x0F0F) | ((x & 0x0F0F) << 4);
    return ((x >> 8) | (x << 8)) & 0xFFFF;
}

}  // namespace

// next[1] stays 0 and count[0] is never used, so unused symbols take no codes. Lengths {2,1,3,3}
// give counts 1,1,2 for lengths 1-3, next[2] = 2 and next[3] = 6, so the canonical codes are 10,
// 0, 110, 111, stored reversed as 1, 0, 3, 7.
Result<void> calc_huffman_codes(std::span<const uint8_t> lengths, std::span<uint16_t> codes) {
    uint32_t count[32] = {};
    for (uint8_t l : lengths) {
        if (l >= 32) return err_exit_code(ExitCode::InvalidDeflate, "Invalid Huffman code lengths");
        ++count[l];
    }
    // Wrapping arithmetic: over-full lengths from damaged data give some codes, never undefined behaviour.
    uint32_t next[32] = {};
    for (uint32_t l = 2; l < 32; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
    for (size_t s = 0; s < lengths.size(); ++s) {
        const uint32_t l = lengths[s];
        if (l == 0) {
            codes[s] = 0;
            continue;
        }
        uint32_t code = next[l]++, rev = 0;
        if (l <= 16) {
            // The 16-bit reversal is shifted right so only the code's own l bits remain.
            rev = reverse16(code & 0xFFFF) >> (16 - l);
        } else {
            // Longer damaged lengths are reversed bit by bit and cut to 16 bits when stored.
            for (uint32_t i = 0; i < l; ++i, code >>= 1) rev = (rev << 1) | (code & 1);
        }
        codes[s] = static_cast<uint16_t>(rev);
    }
    return {};
}

Result<std::vector<uint16_t>> calc_huffman_codes(std::span<const uint8_t> lengths) {
    std::vector<uint16_t> codes(lengths.size(), 0);
    KOVRIN_CHECK(calc_huffman_codes(lengths, codes));
    return codes;
}

namespace {

struct Node {
    uint32_t freq;
    uint32_t depth;  // 0 for a leaf, one more than the deeper child otherwise
    int32_t symbol;  // -1 for an inner node
    uint32_t left, right;  // children's places in the node list
};

// a before b: lower frequency, or equal frequency and no greater depth.
bool smaller(const Node& a, const Node& b) { return a.freq < b.freq || (a.freq == b.freq && a.depth <= b.depth); }

void sift_down(std::vector<Node>& heap, size_t size, size_t k) {
    for (;;) {
        size_t c = 2 * k + 1;
        if (c >= size) return;
        if (c + 1 < size && smaller(heap[c + 1], heap[c])) ++c;  // a full tie takes the right child
        if (smaller(heap[k], heap[c])) return;                    // a full tie keeps the sifted node above
        std::swap(heap[k], heap[c]);
        k = c;
    }
}

}  // namespace

// With fewer than two used symbols, symbol 0 and the last used one each get length 1: only symbol
// 5 gives {1,0,0,0,0,1}, and none or only symbol 0 gives {1,1}. Otherwise the output has one entry
// per symbol up to the last used one.
std::vector<uint8_t> calc_bit_lengths(std::span<const uint16_t> frequencies, uint32_t max_bits) {
    std::vector<Node> heap;
    size_t last_used = 0;
    for (size_t s = 0; s < frequencies.size(); ++s)
        if (frequencies[s] != 0) {
            heap.push_back(Node{frequencies[s], 0, static_cast<int32_t>(s), 0, 0});
            last_used = s;
        }
    if (heap.size() < 2) {
        if (last_used == 0) return {1, 1};
        std::vector<uint8_t> out(last_used + 1, 0);
        out[0] = out[last_used] = 1;
        return out;
    }

    size_t size = heap.size();
    // Builds the min-heap bottom-up under `smaller`.
    for (size_t k = size / 2; k-- > 0;) sift_down(heap, size, k);

    std::vector<Node> list;
    list.reserve(2 * size);
    // Each round pops the smallest `a`, then overwrites the new top `b` with their merged node
    // instead of popping it, so the heap shrinks by one per merge. Both go into the list at t and
    // t+1, and the inner node points left to b and right to a.
    for (;;) {
        const Node a = heap[0];
        heap[0] = heap[--size];
        sift_down(heap, size, 0);
        const Node b = heap[0];
        const uint32_t t = static_cast<uint32_t>(list.size());
        list.push_back(a);
        list.push_back(b);
        if (size == 1) break;
        heap[0] = Node{a.freq + b.freq, std::max(a.depth, b.depth) + 1, -1, t + 1, t};
        sift_down(heap, size, 0);
    }
    // When the heap reaches one node, the last pair popped forms the root, which is the list's
    // final entry.
    const uint32_t t = static_cast<uint32_t>(list.size()) - 2;
    list.push_back(Node{list[t].freq + list[t + 1].freq, std::max(list[t].depth, list[t + 1].depth) + 1, -1, t + 1, t});

    // Depths from the root down; children always lie before their parent in the list.
    std::vector<uint32_t> level(list.size(), 0);
    std::vector<uint8_t> out(last_used + 1, 0);
    std::vector<uint32_t> leaf_len(list.size(), 0);
    bool overflow_seen = false;
    // Walking the list backwards visits each parent before its children, so every level is set
    // before it is read.
    for (size_t i = list.size(); i-- > 0;) {
        const Node& n = list[i];
        if (n.symbol >= 0) {
            leaf_len[i] = level[i];
            overflow_seen |= level[i] > max_bits;
        } else {
            level[n.left] = level[i] + 1;
            level[n.right] = level[i] + 1;
        }
    }

    // Overlong leaves are first counted at max_bits. Each step splits one leaf from the deepest
    // non-empty level below max_bits into two a level down and takes one from max_bits, settling
    // two overflowed leaves. Lengths are then dealt out in list order from max_bits downwards, so
    // leaves popped earliest, the rarest, get the longest codes.
    if (overflow_seen) {
        std::vector<int64_t> bl_count(max_bits + 1, 0);
        int64_t overflow = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].symbol < 0) continue;
            if (leaf_len[i] > max_bits) ++overflow;
            ++bl_count[std::min(leaf_len[i], max_bits)];
        }
        while (overflow > 0) {
            uint32_t l = max_bits - 1;
            while (l > 0 && bl_count[l] == 0) --l;
            if (l == 0) break;
            --bl_count[l];
            bl_count[l + 1] += 2;
            --bl_count[max_bits];
            overflow -= 2;
        }
        uint32_t running = max_bits;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].symbol < 0) continue;
            while (running > 0 && bl_count[running] == 0) --running;
            leaf_len[i] = running;
            if (running > 0) --bl_count[running];
        }
    }

    // Lengths over 255 are clamped to fit a byte; unused symbols stay 0.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].symbol >= 0) out[static_cast<size_t>(list[i].symbol)] = static_cast<uint8_t>(std::min(leaf_len[i], 255u));
    return out;
}

}  // namespace kovrin::deflate
