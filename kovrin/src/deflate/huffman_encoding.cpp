// Reading, expanding and writing a dynamic block's header, and the
// canonical decoding trees.
#include "huffman_encoding.h"

#include <algorithm>

#include "bit_reader.h"
#include "bit_writer.h"
#include "deflate_constants.h"
#include "huffman_calc.h"

namespace kovrin::deflate {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_error::Result;

// Reads HLIT, HDIST and HCLEN, then HCLEN+4 three-bit lengths placed by kCodeLengthOrder, so HLIT
// 29 means 286 literal/length lengths. Entries are kept as read, runs not expanded, so write() can
// give back the same bits. Reading stops once the lengths reach HLIT+HDIST.
Result<HuffmanOriginalEncoding> HuffmanOriginalEncoding::read(BitReader& bits) {
    HuffmanOriginalEncoding h;
    KOVRIN_TRY(hlit, bits.get(5));
    KOVRIN_TRY(hdist, bits.get(5));
    KOVRIN_TRY(hclen, bits.get(4));
    h.num_literals = hlit + 257;
    h.num_dist = hdist + 1;
    h.num_code_lengths = hclen + 4;
    for (uint32_t i = 0; i < h.num_code_lengths; ++i) {
        KOVRIN_TRY(len, bits.get(3));
        h.code_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(len);
    }
    // An incomplete code-length code is refused here, before any length is decoded.
    KOVRIN_TRY(tree, calculate_huffman_code_tree(h.code_lengths));

    const uint32_t total = h.num_literals + h.num_dist;
    uint32_t count = 0;
    h.lengths.reserve(total);
    while (count < total) {
        KOVRIN_TRY(sym, decode_symbol(bits, tree));
        if (sym < 16) {
            h.lengths.emplace_back(TreeCodeType::Code, static_cast<uint8_t>(sym));
            count += 1;
            continue;
        }
        uint32_t extra_bits, base;
        TreeCodeType type;
        switch (sym) {
            case 16: type = TreeCodeType::Repeat, extra_bits = 2, base = 3; break;
            case 17: type = TreeCodeType::ZeroShort, extra_bits = 3, base = 3; break;
            case 18: type = TreeCodeType::ZeroLong, extra_bits = 7, base = 11; break;
            default: return err_exit_code(ExitCode::InvalidDeflate, "Invalid code length");
        }
        KOVRIN_TRY(extra, bits.get(extra_bits));
        // The stored value is the whole run length: symbol 17 with extra 5 is ZeroShort 8.
        h.lengths.emplace_back(type, static_cast<uint8_t>(base + extra));
        count += base + extra;
    }
    // A run crossing past HLIT+HDIST is refused; one ending exactly there is accepted.
    if (count > total) return err_exit_code(ExitCode::InvalidDeflate, "Code table should be same size as hdist + hlit");
    return h;
}

// Mirrors read(): the three counts, the code-length lengths in kCodeLengthOrder, then each entry's
// code and the run's value minus its base, so ZeroLong 20 writes 9 in 7 bits. Run kinds pick their
// code by the enum's value.
Result<void> HuffmanOriginalEncoding::write(BitWriter& bits) const {
    bits.put(num_literals - 257, 5);
    bits.put(num_dist - 1, 5);
    bits.put(num_code_lengths - 4, 4);
    // Never more than 19 lengths, whatever num_code_lengths holds.
    for (uint32_t i = 0; i < num_code_lengths && i < 19; ++i) bits.put(code_lengths[kCodeLengthOrder[i]], 3);
    std::array<uint16_t, 19> codes;
    KOVRIN_CHECK(calc_huffman_codes(code_lengths, codes));
    for (const auto& [type, value] : lengths) {
        // A Code entry holds a length below 19 by construction; a damaged
        // one indexes nothing outside the table.
        const uint32_t sym = type == TreeCodeType::Code ? value % 19u : static_cast<uint32_t>(type);
        bits.put(codes[sym], code_lengths[sym]);
        switch (type) {
            case TreeCodeType::Code: break;
            case TreeCodeType::Repeat: bits.put(value - 3u, 2); break;
            case TreeCodeType::ZeroShort: bits.put(value - 3u, 3); break;
            case TreeCodeType::ZeroLong: bits.put(value - 11u, 7); break;
        }
    }
    return {};
}

namespace {

using Lengths = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;

// The list expanded and cut after `num_literals`. A Repeat right after a
// zero run (and after Repeats that follow one) repeats 0 with
// `zero_after_run`, else the last explicit length; `readings_differ` is set
// when the two give different lists.
Lengths expand(const HuffmanOriginalEncoding& h, bool zero_after_run, bool& readings_differ) {
    // Code 5, ZeroShort 3, Repeat 3 expands to 5,0,0,0,0,0,0 when zeros repeat after a run, or to
    // 5,0,0,0,5,5,5 otherwise, and sets readings_differ. A Repeat leaves after_run as it is, so
    // Repeats that follow one another read alike.
    std::vector<uint8_t> all;
    all.reserve(h.num_literals + h.num_dist);
    uint8_t last_explicit = 0;
    bool after_run = false;
    for (const auto& [type, value] : h.lengths) {
        switch (type) {
            case TreeCodeType::Code:
                all.push_back(value);
                last_explicit = value;
                after_run = false;
                break;
            case TreeCodeType::Repeat:
                readings_differ |= after_run && last_explicit != 0;
                all.insert(all.end(), value, after_run && zero_after_run ? uint8_t{0} : last_explicit);
                break;
            case TreeCodeType::ZeroShort:
            case TreeCodeType::ZeroLong:
                all.insert(all.end(), value, 0);
                after_run = true;
                break;
        }
    }
    // A list shorter than num_literals gives an empty distance list.
    const size_t split = std::min<size_t>(h.num_literals, all.size());
    return {std::vector<uint8_t>(all.begin(), all.begin() + static_cast<ptrdiff_t>(split)),
            std::vector<uint8_t>(all.begin() + static_cast<ptrdiff_t>(split), all.end())};
}

bool complete_codes(const Lengths& l) { return complete_code(l.first) && complete_code(l.second); }

}  // namespace

// Takes the zero-repeating reading unless the two readings differ and it is incomplete; then takes
// the other if that one is complete, and otherwise the first after all.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> HuffmanOriginalEncoding::get_literal_distance_lengths() const {
    bool readings_differ = false;
    Lengths as_inflate = expand(*this, true, readings_differ);
    if (!readings_differ || complete_codes(as_inflate)) return as_inflate;
    Lengths as_before = expand(*this, false, readings_differ);
    return complete_codes(as_before) ? as_before : as_inflate;
}

std::pair<std::vector<uint8_t>, std::vector<uint8_t>> HuffmanOriginalEncoding::get_fixed_distance_lengths() {
    std::vector<uint8_t> lit(288);
    // The fixed code: lengths 8, 9, 7 and 8 over the literal/length ranges, and 32 distance
    // lengths of 5.
    for (uint32_t i = 0; i < 288; ++i) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return {std::move(lit), std::vector<uint8_t>(32, 5)};
}

// Counts free codes per level: two at length 1, less the codes of that length, doubled for the
// next. {1,2,2} leaves 1, then 2-2 = 0, so it is complete. An empty list, any length over 15, or
// all zeros is not.
bool complete_code(std::span<const uint8_t> lengths) {
    if (lengths.empty()) return false;
    uint32_t count[16] = {};
    for (uint8_t l : lengths) {
        if (l > 15) return false;
        ++count[l];
    }
    int64_t free_codes = 2;
    for (uint32_t l = 1; l <= 15; ++l) {
        free_codes -= count[l];
        if (free_codes < 0) return false;
        if (l < 15) free_codes *= 2;
    }
    return free_codes == 0;
}

// Besides complete codes, deflate accepts a code with no lengths used, or one with a single code
// of length 1.
bool deflate_allows_code(std::span<const uint8_t> lengths) {
    if (complete_code(lengths)) return true;
    size_t used = 0;
    bool one_bit = false;
    for (uint8_t l : lengths)
        if (l != 0) ++used, one_bit = l == 1;
    return used == 0 || (used == 1 && one_bit);
}

// Lays the tree out level by level from 15 up to 1: each level holds its leaves as ~symbol, then
// one inner node for each pair of the previous level's entries. The completeness check first
// guarantees those pairs come out even. Each 8-bit lookup entry records how far a walk from the
// root gets in at most 8 bits, and the node or leaf reached.
Result<HuffmanTree> calculate_huffman_code_tree(std::span<const uint8_t> lengths) {
    if (!complete_code(lengths)) return err_exit_code(ExitCode::InvalidDeflate, "Invalid Huffman code lengths");

    HuffmanTree tree;
    const size_t n = lengths.size() - static_cast<size_t>(std::count(lengths.begin(), lengths.end(), uint8_t{0}));
    tree.nodes.reserve(2 * n - 2);
    size_t prev_start = 0, prev_count = 0;
    for (uint32_t l = 15; l >= 1; --l) {
        const size_t start = tree.nodes.size();
        for (size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] == l) tree.nodes.push_back(static_cast<int16_t>(~static_cast<int>(s)));
        for (size_t i = 0; i < prev_count; i += 2)
            tree.nodes.push_back(static_cast<int16_t>(prev_start + i));
        prev_start = start;
        prev_count = tree.nodes.size() - start;
    }
    const int root = tree.root();
    // Bit i of v is the i-th bit read, to match least-significant-bit-first input.
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t used = 1;
        int16_t e = tree.nodes[static_cast<size_t>(root) + (v & 1)];
        while (e >= 0 && used < 8) {
            e = tree.nodes[static_cast<size_t>(e) + ((v >> used) & 1)];
            ++used;
        }
        tree.lookup[v] = HuffmanTree::Entry{static_cast<uint8_t>(used), e};
    }
    return tree;
}

Result<HuffmanReader> HuffmanReader::create(std::span<const uint8_t> lit_len_lengths,
                                            std::span<const uint8_t> dist_lengths) {
    KOVRIN_TRY(lit, calculate_huffman_code_tree(lit_len_lengths));
    KOVRIN_TRY(dist, calculate_huffman_code_tree(dist_lengths));
    return HuffmanReader{std::move(lit), std::move(dist)};
}

// Built once on first use; the fixed lengths are complete, so .value() finds no error.
const HuffmanReader& HuffmanReader::create_fixed() {
    static const HuffmanReader fixed = [] {
        auto [lit, dist] = HuffmanOriginalEncoding::get_fixed_distance_lengths();
        return std::move(create(lit, dist).value());
    }();
    return fixed;
}

// Walks one bit at a time; used when fewer than 8 bits remain near the end of the input.
Result<uint32_t> decode_symbol_slow(BitReader& bits, const HuffmanTree& tree) {
    KOVRIN_TRY(b, bits.get(1));
    int16_t e = tree.nodes[static_cast<size_t>(tree.root()) + b];
    while (e >= 0) {
        KOVRIN_TRY(next, bits.get(1));
        e = tree.nodes[static_cast<size_t>(e) + next];
    }
    return static_cast<uint32_t>(~e);
}

// Peeks 8 bits but consumes only as many as the code uses; codes over 8 bits go on one bit at a
// time from the node reached.
Result<uint32_t> decode_symbol(BitReader& bits, const HuffmanTree& tree) {
    if (bits.held() < 8) bits.refill();
    if (bits.held() < 8) return decode_symbol_slow(bits, tree);
    const HuffmanTree::Entry entry = tree.lookup[bits.peek() & 0xFF];
    bits.consume(entry.bits);
    int16_t e = entry.value;
    while (e >= 0) {
        KOVRIN_TRY(next, bits.get(1));
        e = tree.nodes[static_cast<size_t>(e) + next];
    }
    return static_cast<uint32_t>(~e);
}

}  // namespace kovrin::deflate
