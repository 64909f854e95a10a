/*
 * Turns one block into a coded payload, and finds a block's sequences with a two-table hash
 * search. The search (prepare, then optionally seed_range, then find_sequences_dfast_far) appends
 * the block's literals and pushes one row per sequence into EncScratch, carrying the repeat
 * offsets in `reps` as it goes. encode_block_with builds the same rows from a given sequence list
 * instead. encode_block_coded then writes, behind room kept for the sub-header, the literal
 * section, the LL, ML and OF code sections and the extra-bits streams, and last the sub-header
 * with each section's size, mode and reuse bits. Tables carries literal code lengths and tANS
 * counts from block to block, and each choice here to reuse, replace or drop them sets the reuse
 * bits the block is written with.
 */
#include "v7_encode.h"

#include <algorithm>
#include <cstring>

#include "bits.h"
#include "error.h"
#include "fixlog.h"
#include "v7_format.h"

namespace zarn::v7_encode {

namespace detail {

namespace {

// Looks every length below N up in a code table (baselines biased by
// `bias`) once, so that row making is one load for them.
template <size_t N>
std::array<SmallCode, N> small_codes(v7_format::CodeTable t, uint32_t bias) {
    // c only moves forward as v grows, so the loop relies on the table's baselines rising; entry v
    // holds the last code whose biased baseline is at most v.
    std::array<SmallCode, N> out{};
    uint32_t c = 0;
    for (uint32_t v = 0; v < N; ++v) {
        while (c + 1 < t.size && t.codes[c + 1].baseline - bias <= v) ++c;
        out[v] = SmallCode{static_cast<uint8_t>(c), t.codes[c].extra, t.codes[c].baseline - bias};
    }
    return out;
}

}  // namespace

// Built once from the version 9 tables. With bias 3, ML_SMALL entry v answers for a value of v +
// 3, so its 128 entries cover 3 to 130.
const std::array<SmallCode, 64> LL_SMALL = small_codes<64>(v7_format::ll_table(9), 0);
const std::array<SmallCode, 128> ML_SMALL = small_codes<128>(v7_format::ml_table(9), 3);

}  // namespace detail

namespace {

using Hist = std::array<uint32_t, 64>;
using Counts = std::vector<uint16_t>;
using CountsPtr = Shared<Counts>;

// Room left for the sub-header in front of the sections; the compact one is
// moved into place once its length is known.
constexpr size_t COMPACT_ROOM = v7_format::MAX_COMPACT_HEADER_LEN;
// The fixed sub-header is written straight into its room, and encode_block_coded asserts that its
// length equals this.
constexpr size_t FIXED_ROOM = v7_format::FIXED_HEADER_LEN;

// Literal sections shorter than this take a covering kept Huffman table
// without building a new one to compare against.
constexpr size_t LITERAL_REUSE_WITHOUT_BUILD = 4096;
// Code lists shorter than this take covering kept tANS counts without
// normalising fresh ones.
constexpr size_t CODES_REUSE_WITHOUT_BUILD = 512;
// One byte in Q16 bits.
constexpr uint64_t Q16_BYTE = uint64_t{8} << 16;

// Bytes the sub-stream table (and, in version 8, the padding) of a section
// adds to its streams.
size_t stream_overhead(bits::Layout layout) {
    // The byte counts used by the raw-or-coded estimates of every section kind; the single-stream
    // layout adds nothing.
    switch (layout) {
        case bits::LAYOUT_V8:
            return 29;
        case bits::LAYOUT_V9:
            return 7;
        case bits::LAYOUT_V9_SINGLE:
            return 0;
    }
    return 0;
}

// Fixed sub-headers always take the version 8 multi-stream layout; compact ones let
// bits::compact_layout pick by symbol count.
bits::Layout layout_of(bool compact, size_t symbols) {
    return compact ? bits::compact_layout(symbols) : bits::LAYOUT_V8;
}

// ---------------------------------------------------------------- literals

// Byte histogram with 64-bit counts. Four partial histograms keep repeated
// bytes from serialising on one counter.
huffman::Counts literal_counts(std::span<const uint8_t> lit) {
    // Short inputs take the single loop. Longer ones count in 32-bit parts and sum them into the
    // 64-bit counts. For 4101 bytes, 1025 groups of four are spread over the parts and the last
    // byte goes to part[0].
    huffman::Counts counts{};
    if (lit.size() < 4096) {
        for (uint8_t b : lit) ++counts[b];
        return counts;
    }
    std::array<std::array<uint32_t, 256>, 4> part{};
    const uint8_t* p = lit.data();
    const size_t n = lit.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++part[0][p[i]];
        ++part[1][p[i + 1]];
        ++part[2][p[i + 2]];
        ++part[3][p[i + 3]];
    }
    for (; i < n; ++i) ++part[0][p[i]];
    for (unsigned b = 0; b < 256; ++b) counts[b] = uint64_t{part[0][b]} + part[1][b] + part[2][b] + part[3][b];
    return counts;
}

// Nibbles of the version 8/9 literal table of `lengths`: one per present
// value, two per run of up to 16 absent ones.
size_t table_nibbles(const huffman::Lengths& lengths) {
    // For example, 20 absent values followed by one present value give 2 * ceil(20 / 16) = 4
    // nibbles, plus 1, for 5 in all.
    size_t nibbles = 0;
    for (unsigned b = 0; b < 256;) {
        if (lengths[b] != 0) {
            ++nibbles;
            ++b;
            continue;
        }
        unsigned run = 0;
        while (b + run < 256 && lengths[b + run] == 0) ++run;
        b += run;
        nibbles += 2 * ((run + 15) / 16);
    }
    return nibbles;
}

// Total Huffman bits of the literals: each byte value's count times its code length.
uint64_t code_bits(const huffman::Counts& counts, const huffman::Lengths& lengths) {
    uint64_t bits = 0;
    for (unsigned b = 0; b < 256; ++b) bits += counts[b] * lengths[b];
    return bits;
}

// mode 0 and reuse 0 mean raw literals, which leave the kept table as it was.
struct LiteralResult {
    uint8_t mode = 0;
    uint8_t reuse = 0;
};

// Codes the literals with the kept table, a fresh table, or raw. Returns the mode and reuse bits
// the sub-header needs.
LiteralResult encode_literals(std::span<const uint8_t> lit, Tables& tables, bool compact, Bytes& out) {
    const size_t n = lit.size();
    const huffman::Counts counts = literal_counts(lit);

    // The kept table covers the literals only if every present byte value has a nonzero length in
    // it.
    bool covers = tables.literal_lengths.has_value();
    if (covers) {
        const huffman::Lengths& kept = *tables.literal_lengths;
        for (unsigned b = 0; b < 256 && covers; ++b) covers = counts[b] == 0 || kept[b] != 0;
    }

    bool use_kept = false;
    huffman::Lengths fresh{};
    size_t table_bytes = 0;
    uint64_t bits = 0;
    // Small covered sections take the kept table without building a fresh one.
    if (covers && n < LITERAL_REUSE_WITHOUT_BUILD) {
        use_kept = true;
        bits = code_bits(counts, *tables.literal_lengths);
    } else {
        // One present value (or none) gets a 1-bit code of its own.
        fresh = huffman::build_lengths(counts);
        table_bytes = (table_nibbles(fresh) + 1) / 2;
        const uint64_t new_bits = code_bits(counts, fresh);
        bits = new_bits;
        if (covers) {
            const uint64_t old_bits = code_bits(counts, *tables.literal_lengths);
            // The kept table wins ties: its bits are set against the fresh bits plus 8 bits per
            // table byte that reuse saves.
            if (old_bits <= new_bits + 8 * uint64_t{table_bytes}) {
                use_kept = true;
                bits = old_bits;
                table_bytes = 0;
            }
        }
    }

    const bits::Layout layout = layout_of(compact, n);
    // Raw when the section is very short, or when the estimate reaches n bytes. For n = 1000, 6000
    // code bits, a 40-byte table and an overhead of 7, the estimate is 7 + 20 + 750 + 40 = 817, so
    // the section is coded.
    const bool raw = (use_kept && n < 8) || (!use_kept && n < 64) ||
                     stream_overhead(layout) + n / 50 + bits / 8 + table_bytes >= n;
    if (raw) {
        append(out, lit.data(), n);
        return {};
    }

    if (use_kept) {
        // The kept codes are built lazily from the kept lengths the first time they are used.
        if (!tables.literal_codes) {
            tables.literal_codes = Shared<huff8::Codes>::make(huff8::Codes::from_lengths(*tables.literal_lengths));
        }
        huff8::encode_with(lit, *tables.literal_codes, layout, out);
        return {v7_format::MODE_HUFFMAN_LITERALS, v7_format::REUSE_LITERALS};
    }

    // A fresh table is written ahead of the streams and replaces both the kept lengths and the
    // kept codes.
    huffman::pack_lengths_v8(fresh, out);
    auto codes = Shared<huff8::Codes>::make(huff8::Codes::from_lengths(fresh));
    huff8::encode_with(lit, *codes, layout, out);
    tables.literal_lengths = fresh;
    tables.literal_codes = std::move(codes);
    return {v7_format::MODE_HUFFMAN_LITERALS, 0};
}

// ---------------------------------------------------------------- codes

// Q16 bits of coding a histogram with `counts`; every present code must have
// a count.
uint64_t tans_cost(const Hist& h, const Counts& counts, const char* fault) {
    // The fault message is chosen by the caller, so a missing count shows which table failed to
    // cover the histogram.
    uint64_t cost = 0;
    for (size_t s = 0; s < h.size(); ++s) {
        if (h[s] == 0) continue;
        ZARN_ASSERT(s < counts.size() && counts[s] != 0, fault);
        cost += uint64_t{h[s]} * fixlog::tans_cost_q16(counts[s]);
    }
    return cost;
}

// True when every code present in `h` has a nonzero count, codes past the end of `counts`
// included.
bool covers(const Hist& h, const Counts& counts) {
    for (size_t s = 0; s < h.size(); ++s) {
        if (h[s] != 0 && (s >= counts.size() || counts[s] == 0)) return false;
    }
    return true;
}

// Bytes of the count table that write_tans_table appends for `counts`.
size_t count_table_bytes(const Counts& counts) {
    // Each count costs 4 bits plus its bit width beyond 1, and the table adds one leading byte.
    // Counts {0, 1, 5} cost 4 + 4 + 6 = 14 bits, which is 2 bytes, so 3 in all. An empty list
    // gives the single byte write_tans_table writes for it.
    uint64_t b = 0;
    for (uint16_t c : counts) {
        const unsigned w = static_cast<unsigned>(std::bit_width(c));
        b += 4 + (w > 1 ? w - 1 : 0);
    }
    return 1 + static_cast<size_t>((b + 7) / 8);
}

// The three code lists in LL, ML, OF order, each n codes long, with their histograms and alphabet
// sizes.
struct CodeLists {
    std::array<const uint8_t*, 3> codes;
    std::array<Hist, 3> hist;
    std::array<size_t, 3> alphabet;
    size_t n;
};

using CountSet = std::array<CountsPtr, 3>;

// Shared so that, once all three lists are coded with them, they can become the kept counts.
CountSet fresh_counts(const CodeLists& lists) {
    CountSet fresh;
    for (size_t k = 0; k < 3; ++k) {
        fresh[k] = CountsPtr::make(tans::normalize(lists.hist[k], lists.alphabet[k]));
    }
    return fresh;
}

// Normalised counts must build a table; a failure trips the assertion instead of returning.
tans::EncodeTable build_table(const Counts& counts) {
    auto t = tans::EncodeTable::build(counts, counts.size());
    ZARN_ASSERT(t.has_value(), kCountsSum);
    return std::move(*t);
}

// `mode` gets bit MODE_TANS_LL << k for each list k coded with tANS; `sizes` are the section
// lengths in bytes, raw or coded.
struct CodeResult {
    uint8_t mode = 0;
    std::array<size_t, 3> sizes{};
};

// Codes the three lists with `counts`: from the kept tables when `reusing`
// (no count tables written), else with the fresh ones.
CodeResult encode_code_lists(const CodeLists& lists, const CountSet& counts, bool reusing, Tables& tables,
                             EncScratch& scratch, bool compact, Bytes& out) {
    // One section per list, chosen per list: raw when the estimate reaches n bytes (one byte per
    // code). cost >> 19 turns Q16 bits into bytes. Example: 1000 codes at 2 bits cost 2000 << 16
    // in Q16, which is 250 bytes; with a 10-byte table, 20 and an overhead of 7 the estimate is
    // 287, so the list is tANS coded.
    CodeResult r;
    const size_t n = lists.n;
    const bits::Layout layout = layout_of(compact, n);
    for (size_t k = 0; k < 3; ++k) {
        const size_t start = out.size();
        const Counts& c = *counts[k];
        const uint64_t cost = tans_cost(lists.hist[k], c, kTableCovers);
        const size_t table_bytes = reusing ? 0 : count_table_bytes(c);
        const uint64_t estimate = table_bytes + n / 50 + (cost >> 19) + stream_overhead(layout);
        if (estimate >= n) {
            append(out, lists.codes[k], n);
        } else {
            if (reusing) {
                // Reuse codes with the kept encode tables, which seq_enc builds lazily; no count
                // table is written.
                tans::encode8_into(lists.codes[k], n, tables.seq_enc()[k], scratch.tans_work, layout, out);
            } else {
                // A fresh table is built for this call only; encode_codes resets the cached encode
                // tables when it keeps these counts.
                write_tans_table(c, c.size(), out);
                const tans::EncodeTable t = build_table(c);
                tans::encode8_into(lists.codes[k], n, t, scratch.tans_work, layout, out);
            }
            r.mode |= static_cast<uint8_t>(v7_format::MODE_TANS_LL << k);
        }
        r.sizes[k] = out.size() - start;
    }
    return r;
}

struct CodesOutcome {
    CodeResult result;
    bool reused = false;
};

// The three code sections; the rows are read from `scratch`, whose tANS
// work array is used.
CodesOutcome encode_codes(Tables& tables, EncScratch& scratch, bool compact, Bytes& out) {
    // The OF alphabet depends on whether the header is compact.
    CodeLists lists;
    lists.n = scratch.rows();
    lists.codes = {scratch.ll_codes.data(), scratch.ml_codes.data(), scratch.of_codes.data()};
    lists.alphabet = {LL_ALPHABET, ML_ALPHABET, compact ? OF_ALPHABET : OF_ALPHABET_V8};
    hist8(lists.hist[0], scratch.ll_codes);
    hist8(lists.hist[1], scratch.ml_codes);
    hist8(lists.hist[2], scratch.of_codes);

    const CountSet kept = {tables.ll_counts, tables.ml_counts, tables.of_counts};
    // Reuse needs kept counts that cover all three histograms.
    bool candidate = tables.has_counts();
    for (size_t k = 0; k < 3 && candidate; ++k) candidate = covers(lists.hist[k], *kept[k]);

    CountSet fresh;
    bool reuse = false;
    if (candidate) {
        // For few codes the kept counts are taken without normalising fresh ones to compare
        // against.
        if (lists.n < CODES_REUSE_WITHOUT_BUILD) {
            reuse = true;
        } else {
            fresh = fresh_counts(lists);
            uint64_t kept_cost = 0, fresh_cost = 0;
            for (size_t k = 0; k < 3; ++k) {
                kept_cost += tans_cost(lists.hist[k], *kept[k], kTableCovers);
                fresh_cost += tans_cost(lists.hist[k], *fresh[k], kFreshTableCovers) +
                              Q16_BYTE * count_table_bytes(*fresh[k]);
            }
            reuse = kept_cost <= fresh_cost;
        }
    } else {
        fresh = fresh_counts(lists);
    }

    const size_t start = out.size();
    CodesOutcome o;
    if (reuse) {
        o.result = encode_code_lists(lists, kept, true, tables, scratch, compact, out);
        if (o.result.mode == v7_format::MODE_TANS_ALL) {
            o.reused = true;
            return o;
        }
        // The decoder forgets its tANS tables after a block with a raw code
        // section, so reuse must cover all three lists or none.
        out.resize(start);
        // fresh is still empty when the small-list shortcut skipped normalising.
        if (!fresh[0]) fresh = fresh_counts(lists);
    }
    o.result = encode_code_lists(lists, fresh, false, tables, scratch, compact, out);
    // Fresh counts are kept only when all three lists came out tANS. Resetting encode_tables makes
    // seq_enc rebuild from them; otherwise the kept counts are dropped.
    if (o.result.mode == v7_format::MODE_TANS_ALL) {
        tables.ll_counts = fresh[0];
        tables.ml_counts = fresh[1];
        tables.of_counts = fresh[2];
        tables.encode_tables.reset();
    } else {
        tables.drop_counts();
    }
    return o;
}

// ---------------------------------------------------------------- extras

// Packs the words of one stream (words[first], words[first + stride], ...
// below `end`) at the end of `out`; returns the stream's length. The bits go
// in with 8-byte stores; two words that fit one store together share it.
size_t pack_extras(const uint64_t* words, size_t first, size_t end, size_t stride, Bytes& out) {
    // Each word holds its bits below EXTRA_COUNT_SHIFT and its bit count above it; m counts this
    // stream's words. The output first grows by the worst case plus the writer slack, so the
    // 8-byte stores stay inside it, and it is trimmed at the end.
    const size_t m = first < end ? (end - first + stride - 1) / stride : 0;
    const size_t at = out.size();
    out.resize(at + MAX_EXTRA_BITS * m / 8 + bits::WRITER_SLACK);
    uint8_t* const base = out.data() + at;
    uint8_t* p = base;
    uint64_t acc = 0;
    unsigned nacc = 0;  // pending bits, below 8 between words
    for (size_t i = first; i < end; i += stride) {
        uint64_t v = words[i] & EXTRA_BITS_MASK;
        unsigned t = static_cast<unsigned>(words[i] >> EXTRA_COUNT_SHIFT);
        if (i + stride < end) {
            const uint64_t w2 = words[i + stride];
            const unsigned t2 = static_cast<unsigned>(w2 >> EXTRA_COUNT_SHIFT);
            // A pair whose combined count stays below MAX_EXTRA_BITS goes in one store, and i
            // skips the second word. Counts of 5 and 6 become one 11-bit value.
            if (t + t2 < MAX_EXTRA_BITS) {
                v |= (w2 & EXTRA_BITS_MASK) << t;
                t += t2;
                i += stride;
            }
        }
        acc |= v << nacc;
        nacc += t;
        store_u64le(p, acc);
        // After an 11-bit value from an empty accumulator, whole is 1, p advances one byte, and 3
        // bits stay pending.
        const unsigned whole = nacc >> 3;
        p += whole;
        // Shifting a 64-bit value by 64 is undefined in C++, so a full 8-byte advance clears acc
        // instead.
        acc = whole == 8 ? 0 : acc >> (8 * whole);
        nacc &= 7;
    }
    // The last store already put the partial byte in place, zero above.
    const size_t len = static_cast<size_t>(p - base) + (nacc ? 1 : 0);
    out.resize(at + len);
    return len;
}

// Spreads the extra-bit words over streams: word i goes to stream i mod bits::STREAMS, or all go
// to one stream in the single layout.
void encode_extras(const std::vector<uint64_t>& words, bool compact, Bytes& out) {
    const size_t n = words.size();
    const bits::Layout layout = layout_of(compact, n);
    const size_t start = out.size();
    if (layout == bits::LAYOUT_V9_SINGLE) {
        pack_extras(words.data(), 0, n, 1, out);
        return;
    }
    // Version 8 reserves a 3-byte little-endian length for every stream but the last, fills each
    // once its stream is packed, and ends with bits::PAD zero bytes.
    if (layout == bits::LAYOUT_V8) out.resize(start + 3 * (bits::STREAMS - 1), 0);
    std::array<size_t, bits::STREAMS> lens{};
    for (size_t k = 0; k < bits::STREAMS; ++k) {
        lens[k] = pack_extras(words.data(), k, n, bits::STREAMS, out);
        if (layout == bits::LAYOUT_V8 && k < bits::STREAMS - 1) {
            ZARN_ASSERT(lens[k] < (size_t{1} << 24), bits::kOver16MB);
            uint8_t* t = out.data() + start + 3 * k;
            t[0] = static_cast<uint8_t>(lens[k]);
            t[1] = static_cast<uint8_t>(lens[k] >> 8);
            t[2] = static_cast<uint8_t>(lens[k] >> 16);
        }
    }
    if (layout == bits::LAYOUT_V8) {
        out.resize(out.size() + bits::PAD, 0);
    } else {
        // The compact layout's stream lengths are written by bits::write_streams_compact from
        // `start`.
        bits::write_streams_compact(out, start, lens);
    }
}

// Section sizes go into 32-bit sub-header fields; larger ones trip the assertion.
uint32_t size32(size_t v) {
    ZARN_ASSERT(v <= UINT32_MAX, "payload section past 4 GiB");
    return static_cast<uint32_t>(v);
}

}  // namespace

// Capacity grows by a quarter of the block plus 2 past the current rows; a 1000-byte block adds
// room for 252 rows in each list.
void EncScratch::reserve_for(size_t block_len) {
    const size_t more = block_len / 4 + 2;
    ll_codes.reserve(ll_codes.size() + more);
    ml_codes.reserve(ml_codes.size() + more);
    of_codes.reserve(of_codes.size() + more);
    extras.reserve(extras.size() + more);
}

// The encode tables are built from the kept counts on first use and cached until encode_codes
// resets them; without kept counts this asserts.
const SeqEncodeTables& Tables::seq_enc() {
    ZARN_ASSERT(has_counts(), "tANS encode tables without counts");
    if (!encode_tables) {
        encode_tables = Shared<SeqEncodeTables>::make(
            SeqEncodeTables{build_table(*ll_counts), build_table(*ml_counts), build_table(*of_counts)});
    }
    return *encode_tables;
}

// Short lists use one histogram. Longer ones use eight, filled in groups of eight with the tail
// spread by i & 7, so runs of one code do not all hit one counter.
void hist8(std::array<uint32_t, 64>& counts, std::span<const uint8_t> codes) {
    // Counted over all 256 byte values, so that a stray byte shows up in the
    // upper counters instead of landing outside the array.
    const uint8_t* p = codes.data();
    const size_t n = codes.size();
    if (n < 2048) {
        std::array<uint32_t, 256> h{};
        for (size_t i = 0; i < n; ++i) ++h[p[i]];
        for (size_t s = 64; s < 256; ++s) ZARN_ASSERT(h[s] == 0, "code byte above the alphabets");
        std::copy_n(h.begin(), 64, counts.begin());
        return;
    }
    std::array<std::array<uint32_t, 256>, 8> part{};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t j = 0; j < 8; ++j) ++part[j][p[i + j]];
    }
    for (; i < n; ++i) ++part[i & 7][p[i]];
    for (size_t s = 0; s < 256; ++s) {
        uint32_t sum = 0;
        for (size_t j = 0; j < 8; ++j) sum += part[j][s];
        if (s < 64) {
            counts[s] = sum;
        } else {
            ZARN_ASSERT(sum == 0, "code byte above the alphabets");
        }
    }
}

// An empty count list is written as a single zero byte, the one byte count_table_bytes charges for
// it.
void write_tans_table(std::span<const uint16_t> counts, size_t n, Bytes& out) {
    if (n == 0) {
        out.push_back(0);
        return;
    }
    tans::write_counts(counts, n, out);
}

// All four row lists must have the same length. The sections are written in a fixed order
// (literals, LL, ML, OF, extras) after the sub-header's room, and the sub-header is written last
// because it holds their sizes.
void encode_block_coded(std::span<const uint8_t> literals, uint32_t tag, Tables& tables, EncScratch& scratch,
                        bool compact, Bytes& payload) {
    const size_t n = scratch.rows();
    ZARN_ASSERT(scratch.ml_codes.size() == n && scratch.of_codes.size() == n && scratch.extras.size() == n,
                "row lists of different lengths");

    const size_t base = payload.size();
    const size_t room = compact ? COMPACT_ROOM : FIXED_ROOM;
    // The room is zero-filled so that the section offsets are known before the header's length is.
    payload.resize(base + room, 0);

    v7_format::SubHeader h;
    h.tag = tag;

    size_t at = payload.size();
    const LiteralResult lit = encode_literals(literals, tables, compact, payload);
    h.literals_size = size32(payload.size() - at);

    const CodesOutcome codes = encode_codes(tables, scratch, compact, payload);
    h.ll_size = size32(codes.result.sizes[0]);
    h.ml_size = size32(codes.result.sizes[1]);
    h.of_size = size32(codes.result.sizes[2]);

    at = payload.size();
    encode_extras(scratch.extras, compact, payload);
    h.rest = size32(payload.size() - at);

    h.mode = static_cast<uint8_t>(lit.mode | codes.result.mode);
    h.reuse = static_cast<uint8_t>(lit.reuse | (codes.reused ? v7_format::REUSE_CODES : 0));

    Bytes head;
    if (compact) {
        h.write_compact(head);
        ZARN_ASSERT(head.size() <= room, "compact sub-header longer than its room");
        // The compact header is usually shorter than its room, so the sections move down to meet
        // it. memmove is needed because source and destination overlap.
        const size_t sections = payload.size() - base - room;
        uint8_t* p = payload.data() + base;
        std::memmove(p + head.size(), p + room, sections);
        std::memcpy(p, head.data(), head.size());
        payload.resize(base + head.size() + sections);
    } else {
        h.write(head);
        ZARN_ASSERT(head.size() == room, "fixed sub-header of a wrong length");
        std::memcpy(payload.data() + base, head.data(), room);
    }
}

// The repeat offsets restart from FIRST_REPS on each call, and make_row updates them sequence by
// sequence.
void encode_block_with(std::span<const Sequence> sequences, std::span<const uint8_t> literals, uint32_t tag,
                       Tables& tables, EncScratch& scratch, bool compact, Bytes& payload) {
    scratch.clear_rows();
    const size_t n = sequences.size();
    scratch.ll_codes.resize(n);
    scratch.ml_codes.resize(n);
    scratch.of_codes.resize(n);
    scratch.extras.resize(n);
    Reps reps = FIRST_REPS;
    uint64_t widest = 0;
    for (size_t i = 0; i < n; ++i) {
        const Sequence& s = sequences[i];
        const Row r = make_row(s.ll, s.ml, s.off, reps);
        scratch.ll_codes[i] = r.ll;
        scratch.ml_codes[i] = r.ml;
        scratch.of_codes[i] = r.of;
        scratch.extras[i] = r.extras;
        // The widest extra-bit count of any row is tracked so that one assertion covers the whole
        // block.
        widest = std::max(widest, r.extras >> EXTRA_COUNT_SHIFT);
    }
    ZARN_ASSERT(widest <= MAX_EXTRA_BITS, kSequenceBound);
    encode_block_coded(literals, tag, tables, scratch, compact, payload);
}

}  // namespace zarn::v7_encode

// ------------------------------------------------------------ double hash

namespace zarn::v7_encode {

namespace {

// Multiplying all 8 loaded bytes lets each of them reach the top bits the index is taken from.
constexpr uint64_t LONG_MUL = 0x9E3779B97F4A7C15ull;
// The low 24 bits are zero, so only the first 5 bytes reach the hash.
constexpr uint64_t SHORT_MUL = 0xCF1BBCDCBB000000ull;
// Entries hold a position's low 24 bits, with an 8-bit tag above them.
constexpr uint32_t POS_MASK = 0xFFFFFF;
// The long-match source of a short match's successor must agree this far.
constexpr size_t LONG_CHECK = 8;
// Positions this close to a block's end are never visited.
constexpr size_t END_MARGIN = 9;
// A far match this distant is cut to this length unless it repeats an offset.
constexpr uint32_t FAR_CAP_DISTANCE = 0x800000;
// Far matches that are not a repeat offset are cut to this many bytes.
constexpr uint32_t FAR_CAP_LEN = 130;

struct Key {
    uint32_t index;
    uint32_t entry;  // what p stores at `index`
};

// The index is the top `bits` bits of the product, and the tag is the 8 bits below them. With bits
// = 16, the index is v >> 48 and the tag is (v >> 40) & 0xFF.
inline Key key_of(uint64_t v, uint32_t bits, size_t p) {
    const uint32_t index = static_cast<uint32_t>(v >> (64 - bits));
    const uint32_t tag = static_cast<uint32_t>(v >> (56 - bits)) & 0xFF;
    return {index, (static_cast<uint32_t>(p) & POS_MASK) | tag << 24};
}

inline Key long_key(const uint8_t* src, size_t p, uint32_t bits) {
    return key_of(load_u64le(src + p) * LONG_MUL, bits, p);
}

inline Key short_key(const uint8_t* src, size_t p, uint32_t bits) {
    return key_of(load_u64le(src + p) * SHORT_MUL, bits, p);
}

// Distance of stored entry `e` from p when it is a candidate for p (same tag
// as p's own entry, within reach), else 0.
inline uint64_t candidate(uint32_t e, uint32_t mine, size_t p) {
    // Distances are taken modulo 2^24. A zero distance, or one reaching past the input start or
    // past MAX_DISTANCE, rejects the entry, and len_at then checks the bytes themselves.
    if ((e ^ mine) >> 24) return 0;
    const uint64_t d = (static_cast<uint32_t>(p) - e) & POS_MASK;
    if (d == 0 || d > std::min<uint64_t>(p, DfastTables::MAX_DISTANCE)) return 0;
    return d;
}

// A match chosen at one search position.
struct Found {
    size_t q = 0;      // start
    size_t len = 0;    // 0: nothing found
    uint64_t off = 0;
    bool short_match = false;
};

}  // namespace

// Both tables get one bit more than n's bit width, clamped to their bounds: n = 1000 has width 10,
// so 11 bits, 2048 entries when the bounds allow it. Only that prefix is cleared, and later calls
// use lb and sb, so prepare must run first.
void DfastTables::prepare(size_t n) {
    const uint32_t b = static_cast<uint32_t>(std::bit_width(std::max<size_t>(n, 1)));
    lb = std::min(std::max(b + 1, MIN_BITS), MAX_LONG_BITS);
    sb = std::min(std::max(b + 1, MIN_BITS), MAX_SHORT_BITS);
    ZARN_ASSERT(long_tab.size() >= (size_t{1} << lb) && short_tab.size() >= (size_t{1} << sb),
                "assertion failed: t.long.len() >= 1 << lb && t.short.len() >= 1 << sb");
    std::fill_n(long_tab.begin(), size_t{1} << lb, 0u);
    std::fill_n(short_tab.begin(), size_t{1} << sb, 0u);
}

// Positions are entered in order, so a later position overwrites an earlier one on the same index.
// A range shorter than 8 bytes enters nothing, since each key loads 8 bytes.
void DfastTables::seed_range(const uint8_t* src, size_t len, size_t start, size_t end) {
    ZARN_ASSERT(start <= end && end <= len, "seed range past the input");
    if (end - start < 8) return;
    for (size_t p = start; p + 8 <= end; ++p) {
        const Key l = long_key(src, p, lb);
        long_tab[l.index] = l.entry;
        const Key s = short_key(src, p, sb);
        short_tab[s.index] = s.entry;
    }
}

namespace {

// The search loop, with or without far matches.
template <bool kFar>
void dfast_search(const uint8_t* src, size_t from, size_t end, DfastTables& t, std::span<const ldm::Far> far,
                  Reps& reps, uint8_t* lit_out, size_t& lit_len, EncScratch& scratch) {
    // Searches [from, limit); the bytes from limit to end are left for the final literal run.
    uint32_t* const lt = t.long_tab.data();
    uint32_t* const st = t.short_tab.data();
    const uint32_t lb = t.lb, sb = t.sb;
    const size_t limit = std::max(end >= END_MARGIN ? end - END_MARGIN : 0, from);

    size_t cursor = 0;
    bool far_on = kFar;
    if constexpr (kFar) {
        // First record that ends past the block start.
        cursor = static_cast<size_t>(
            std::partition_point(far.begin(), far.end(),
                                 [&](const ldm::Far& f) { return uint64_t{f.pos} + f.len <= from; }) -
            far.begin());
        far_on = cursor < far.size();
    }

    // Extends a match at q with distance d whose first `known` bytes already agree, counting no
    // further than `end`.
    auto len_at = [&](size_t q, uint64_t d, size_t known) {
        return known + common_prefix(src + q + known, src + q - d + known, end - q - known);
    };
    auto emit_literals = [&](size_t a, size_t q) {
        const size_t ll = q - a;
        uint8_t* o = lit_out + lit_len;
        // Two overlapping 8-byte stores cover runs of 8 to 16 bytes; the
        // buffer keeps 16 bytes of slack behind the block's literals.
        if (ll >= 8 && ll <= 16) {
            std::memcpy(o, src + a, 8);
            std::memcpy(o + ll - 8, src + q - 8, 8);
        } else if (ll) {
            std::memcpy(o, src + a, ll);
        }
        lit_len += ll;
    };

    size_t anchor = from;
    while (anchor < limit) {
        size_t p = anchor;
        // c / 256 is the step: the first 256 misses step one byte, the next 256 step two, and so
        // on, so the search speeds up over data without matches.
        uint32_t c = 256;
        Found m;
        // p + 1's long key and the candidate read there, carried to the next
        // position after a one-byte step.
        bool have_next = false;
        Key next_long{};
        uint32_t next_cand = 0;
        Key l1{};
        uint32_t cand_l1 = 0;
        while (p < limit) {
            const Key lk = have_next ? next_long : long_key(src, p, lb);
            // Each position's old entries are read before its own are stored; the long candidate
            // for p + 1 is fetched now and reused after a one-byte step.
            const uint32_t cand_l = have_next ? next_cand : lt[lk.index];
            lt[lk.index] = lk.entry;
            const Key sk = short_key(src, p, sb);
            const uint32_t cand_s = st[sk.index];
            st[sk.index] = sk.entry;

            l1 = long_key(src, p + 1, lb);
            cand_l1 = lt[l1.index];

            m = Found{};
            // Order of preference: repeat 0 at p + 1, then repeats 1 and 2 at p (each needing 4
            // equal bytes), then the long candidate, then the short one, each needing 4 bytes.
            if (p + 1 >= reps[0] && load_u32le(src + p + 1) == load_u32le(src + p + 1 - reps[0])) {
                m = {p + 1, len_at(p + 1, reps[0], 4), reps[0], false};
            } else if (p >= reps[1] && load_u32le(src + p) == load_u32le(src + p - reps[1])) {
                m = {p, len_at(p, reps[1], 4), reps[1], false};
            } else if (p >= reps[2] && load_u32le(src + p) == load_u32le(src + p - reps[2])) {
                m = {p, len_at(p, reps[2], 4), reps[2], false};
            } else {
                const uint64_t dl = candidate(cand_l, lk.entry, p);
                size_t l = dl ? len_at(p, dl, 0) : 0;
                if (l >= 4) {
                    m = {p, l, dl, false};
                } else {
                    const uint64_t ds = candidate(cand_s, sk.entry, p);
                    l = ds ? len_at(p, ds, 0) : 0;
                    if (l >= 4) m = {p, l, ds, true};
                }
            }

            if constexpr (kFar) {
                if (far_on) {
                    // Far records are checked at the chosen match start, or at p when nothing was
                    // found. Records ending at or before it are skipped, and when none are left
                    // the far check turns off for the rest of the block.
                    const size_t q = m.len ? m.q : p;
                    if (q >= far[cursor].pos) {
                        while (cursor < far.size() && uint64_t{far[cursor].pos} + far[cursor].len <= q) ++cursor;
                        if (cursor == far.size()) {
                            far_on = false;
                        } else {
                            const ldm::Far& f = far[cursor];
                            if (f.pos <= q) {
                                // A far record covering q offers its remaining length, clipped to
                                // the block end, and replaces the match only when that length is
                                // at least 4 and longer.
                                const size_t lf = std::min<size_t>(end, uint64_t{f.pos} + f.len) - q;
                                if (lf >= 4 && lf > m.len) m = {q, lf, f.dist, false};
                            }
                        }
                    }
                }
            }

            if (m.len) break;
            const size_t step = c >> 8;
            ++c;
            p += step;
            have_next = step == 1;
            if (have_next) {
                next_long = l1;
                next_cand = cand_l1;
            }
        }
        if (!m.len) break;

        // A match: p + 1 enters both tables.
        {
            // p + 1 enters both tables even when the match starts at p.
            lt[l1.index] = l1.entry;
            const Key s1 = short_key(src, p + 1, sb);
            st[s1.index] = s1.entry;
        }
        if (m.short_match) {
            // A short-table match gives way to a long candidate at p + 1 whose first 8 bytes agree
            // and whose length is at least 2 more.
            const uint64_t d1 = candidate(cand_l1, l1.entry, p + 1);
            if (d1 && load_u64le(src + p + 1) == load_u64le(src + p + 1 - d1)) {
                const size_t len1 = len_at(p + 1, d1, LONG_CHECK);
                if (len1 >= m.len + 2) m = {p + 1, len1, d1, false};
            }
        }
        size_t q = m.q, len = m.len;
        const uint64_t d = m.off;
        // Extends the match backward over equal bytes, but not before the anchor or the input
        // start.
        while (q > anchor && q - d > 0 && src[q - 1] == src[q - d - 1]) {
            --q;
            ++len;
        }
        const uint32_t off = static_cast<uint32_t>(d);
        // A non-repeat offset of 0x800000 or more is cut to FAR_CAP_LEN bytes; for example, a
        // 500-byte match at that distance keeps 130.
        if (off != reps[0] && off != reps[1] && off != reps[2] && off >= FAR_CAP_DISTANCE)
            len = std::min<size_t>(len, FAR_CAP_LEN);

        emit_literals(anchor, q);
        // make_row takes the final offset and may move it into the repeat set.
        scratch.push(make_row(static_cast<uint32_t>(q - anchor), static_cast<uint32_t>(len), off, reps));

        anchor = q + len;
        if (anchor >= limit) break;
        // Positions inside the match and near its end are entered, so later matches can find them.
        const Key a = long_key(src, q + 2, lb);
        lt[a.index] = a.entry;
        const Key b = short_key(src, q + 2, sb);
        st[b.index] = b.entry;
        const Key e = long_key(src, anchor - 2, lb);
        lt[e.index] = e.entry;
        const Key f = short_key(src, anchor - 1, sb);
        st[f.index] = f.entry;
    }

    // Each search ends with a row of the remaining literals and no match, even when no match was
    // found.
    emit_literals(anchor, end);
    scratch.push(make_row(static_cast<uint32_t>(end - anchor), 0, 0, reps));
}

}  // namespace

// Matches may reach back before `from` into src, so the tables may hold positions from earlier
// blocks. prepare must have sized lb and sb; the asserted table sizes check this.
void find_sequences_dfast_far(const uint8_t* src, size_t n, size_t from, size_t block_len, DfastTables& tables,
                              std::span<const ldm::Far> far, Reps& reps, Bytes& literals, EncScratch& scratch) {
    ZARN_ASSERT(block_len <= 0x40000, "the extras packing relies on block_len <= MAX_BLOCK_SIZE");
    ZARN_ASSERT(from <= n && block_len <= n - from, "block past the input");
    ZARN_ASSERT(tables.long_tab.size() >= (size_t{1} << tables.lb) && tables.short_tab.size() >= (size_t{1} << tables.sb),
                "assertion failed: t.long.len() >= 1 << lb && t.short.len() >= 1 << sb");
    scratch.clear_rows();
    scratch.reserve_for(block_len);
    const size_t base = literals.size();
    // The literals get the full block plus 16 bytes of slack for emit_literals' wide stores, then
    // shrink to the bytes written.
    literals.resize(base + block_len + 16);
    size_t lit_len = 0;
    // Far-free blocks take the instance without the far check.
    if (far.empty()) {
        dfast_search<false>(src, from, from + block_len, tables, far, reps, literals.data() + base, lit_len, scratch);
    } else {
        dfast_search<true>(src, from, from + block_len, tables, far, reps, literals.data() + base, lit_len, scratch);
    }
    literals.resize(base + lit_len);
}

}  // namespace zarn::v7_encode
