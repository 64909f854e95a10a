// A writer of coded blocks in all three payload versions, for tests only.
//
// The library writes version 9 alone; versions 7 and 8 are still read, so
// the tests need real blocks of them. This writer takes a block's sequence
// list and raw bytes and writes every section in the chosen form: raw or
// tANS code sections, raw or Huffman literals, fresh or reused tables. It
// keeps the tables of the previous block as a decoder does, so runs of
// blocks may reuse them. Unlike the library's encoder it takes no decisions
// of its own and accepts sequences whose extra bits exceed one 64-bit load.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "bits.h"
#include "bytes.h"
#include "format/block_header.h"
#include "format/checksum.h"
#include "huff8.h"
#include "huffman.h"
#include "tans.h"
#include "v7_format.h"

namespace zarn::test {

struct Seq {
    uint32_t ll = 0;
    uint32_t ml = 0;
    uint32_t off = 0;
    bool operator==(const Seq&) const = default;
};

// How one block is written.
struct BlockForm {
    unsigned version = 9;
    uint8_t tans = 7;         // code sections tANS-coded: bit 0 LL, bit 1 ML, bit 2 OF
    bool huffman = true;      // Huffman literal section, else raw
    bool reuse_codes = false; // take the previous block's tANS counts
    bool reuse_literals = false;
    bool rotation = true;     // repeat-rotation flag
    bool stream_start = false;
    bool repeats = true;      // use repeat codes where they fit
};

// The tables a run of blocks may share, kept as the decoder keeps them.
struct WriterTables {
    std::optional<std::array<std::vector<uint16_t>, 3>> counts;
    std::optional<huffman::Lengths> literals;
};

// One sequence in codes and extra bits.
struct SeqCode {
    uint8_t code[3];      // LL, ML, OF
    uint32_t extra[3];    // extra-bit values
    uint8_t bits[3];      // extra-bit counts
};

namespace v7w {

inline unsigned floor_log2(uint32_t v) { return 31u - static_cast<unsigned>(std::countl_zero(v)); }

inline uint8_t ll_code(unsigned version, uint32_t ll) {
    if (version >= 8) return v7_format::ll_code(ll);
    return static_cast<uint8_t>(ll < 16 ? ll : 12 + floor_log2(ll));
}

inline uint8_t ml_code(unsigned version, uint32_t ml) {
    if (version >= 8) return v7_format::ml_code(ml);
    const uint32_t m = ml - 3;
    return static_cast<uint8_t>(m < 16 ? m : 12 + floor_log2(m));
}

inline void fill(SeqCode& c, size_t k, const v7_format::CodeTable& t, uint8_t code, uint32_t value) {
    ZARN_ASSERT(code < t.size, "test writer: value past the version's codes");
    c.code[k] = code;
    c.bits[k] = t.codes[code].extra;
    c.extra[k] = value - t.codes[code].baseline;
    ZARN_ASSERT(c.bits[k] == 32 || c.extra[k] < (uint64_t{1} << c.bits[k]), "test writer: extra value");
}

// The codes of a sequence list under the repeat rules of the block.
inline std::vector<SeqCode> to_codes(std::span<const Seq> seqs, const BlockForm& f) {
    using namespace v7_format;
    const CodeTable lt = ll_table(f.version), mt = ml_table(f.version), ot = of_table(f.version);
    Repeats reps;
    std::vector<SeqCode> out;
    for (size_t i = 0; i < seqs.size(); ++i) {
        const Seq& s = seqs[i];
        SeqCode c{};
        fill(c, 0, lt, ll_code(f.version, s.ll), s.ll);
        if (s.ml == 0) {
            ZARN_ASSERT(i + 1 == seqs.size() && s.off == 0, "test writer: literals-only sequence not last");
            out.push_back(c);
            continue;
        }
        fill(c, 1, mt, ml_code(f.version, s.ml), s.ml);
        bool done = false;
        for (uint8_t rc = 0; rc < 3 && f.repeats && !done; ++rc) {
            Repeats r = reps;
            if (r.resolve(rc, 0, s.ll, f.rotation) == s.off) {
                reps = r;
                c.code[2] = rc;
                done = true;
            }
        }
        if (!done) {
            fill(c, 2, ot, of_code(s.off), s.off);
            reps.resolve(c.code[2], c.extra[2], s.ll, f.rotation);
        }
        out.push_back(c);
    }
    return out;
}

// The section of a version 8 layout re-framed as version 7: eight u32
// lengths, then every stream followed by its own 8 padding bytes.
inline Bytes reframe_v7(const Bytes& v8) {
    auto st = bits::Stream::split(v8.data(), v8.size());
    ZARN_ASSERT(st.has_value(), "test writer: version 8 section");
    Bytes out;
    for (const auto& s : *st) append_u32le(out, static_cast<uint32_t>(s.len + bits::PAD));
    for (const auto& s : *st) {
        append(out, s.data, s.len);
        out.insert(out.end(), bits::PAD, 0);
    }
    return out;
}

inline bits::Layout layout(unsigned version, size_t symbols) {
    return version >= 9 ? bits::compact_layout(symbols) : bits::LAYOUT_V8;
}

inline Bytes code_section(const std::vector<uint8_t>& codes, size_t alphabet, const BlockForm& f, bool tans,
                          std::vector<uint16_t>& counts) {
    if (!tans) return Bytes(codes.begin(), codes.end());
    Bytes out;
    if (!f.reuse_codes) {
        std::vector<uint32_t> hist(alphabet, 0);
        for (uint8_t c : codes) ++hist[c];
        counts = tans::normalize(hist, alphabet);
        if (f.version >= 8) {
            tans::write_counts(counts, alphabet, out);
        } else {
            out.push_back(static_cast<uint8_t>(alphabet));
            for (uint16_t c : counts) append_u16le(out, c);
        }
    }
    for (uint8_t c : codes) ZARN_ASSERT(c < counts.size() && counts[c] != 0, "test writer: reused counts miss a code");
    auto table = tans::EncodeTable::build(counts, alphabet);
    ZARN_ASSERT(table.has_value(), "test writer: counts");
    std::vector<uint32_t> work;
    Bytes streams;
    tans::encode8_into(codes.data(), codes.size(), *table, work, layout(f.version, codes.size()), streams);
    if (f.version == 7) streams = reframe_v7(streams);
    append(out, streams.data(), streams.size());
    return out;
}

inline Bytes extras_section(const std::vector<SeqCode>& codes, unsigned version) {
    const size_t n = codes.size();
    const bits::Layout lay = layout(version, n);
    const size_t streams = lay == bits::LAYOUT_V9_SINGLE ? 1 : bits::STREAMS;
    Bytes out;
    bits::SectionWriter sw(out, lay);
    for (size_t k = 0; k < streams; ++k) {
        size_t total = 0;
        for (size_t i = k; i < n; i += streams) total += codes[i].bits[0] + codes[i].bits[1] + codes[i].bits[2];
        bits::Writer& w = sw.begin((total + 7) / 8);
        for (size_t i = k; i < n; i += streams) {
            for (size_t f = 0; f < 3; ++f) w.put(codes[i].extra[f], codes[i].bits[f]);
        }
        sw.end();
    }
    sw.finish();
    if (version == 7) out = reframe_v7(out);
    return out;
}

inline Bytes literal_section(const std::vector<uint8_t>& lits, const BlockForm& f, WriterTables& t) {
    if (!f.huffman) return Bytes(lits.begin(), lits.end());
    Bytes out;
    huffman::Lengths lengths{};
    if (f.reuse_literals) {
        ZARN_ASSERT(t.literals.has_value(), "test writer: no literal table to reuse");
        lengths = *t.literals;
    } else {
        huffman::Counts counts{};
        for (uint8_t b : lits) ++counts[b];
        lengths = huffman::build_lengths(counts);
        if (f.version >= 8) {
            huffman::pack_lengths_v8(lengths, out);
        } else {
            for (size_t k = 0; k < 128; ++k)
                out.push_back(static_cast<uint8_t>(lengths[2 * k] | lengths[2 * k + 1] << 4));
        }
        t.literals = lengths;
    }
    Bytes streams;
    huff8::encode_with(lits, huff8::Codes::from_lengths(lengths), layout(f.version, lits.size()), streams);
    if (f.version == 7) streams = reframe_v7(streams);
    append(out, streams.data(), streams.size());
    return out;
}

}  // namespace v7w

// A written block: its payload and the header fields that go with it.
struct CodedBlock {
    Bytes payload;
    uint32_t sequences = 0;
    uint32_t literals = 0;
    uint32_t raw_len = 0;
    uint16_t flags = 0;
    uint32_t checksum = 0;
    unsigned version = 9;

    format::BlockHeader header() const {
        format::BlockHeader h;
        h.version = static_cast<uint16_t>(version);
        h.flags = flags;
        h.checksum = checksum;
        h.raw_len = raw_len;
        h.item_count = sequences;
        h.section_len = static_cast<uint32_t>(payload.size());
        h.literals_len = literals;
        return h;
    }

    // Appends header and payload: the compact header for version 9, the
    // 36-byte one for the older versions.
    void append_to(Bytes& stream) const {
        const format::BlockHeader h = header();
        if (version >= 9) h.write_compact(stream);
        else h.write(stream);
        append(stream, payload.data(), payload.size());
    }
};

// Writes the block whose bytes are raw[0, raw_len) as the sequence list says
// (each match reaching back at most into the bytes before `raw`, which the
// caller vouches for).
inline CodedBlock write_coded(const uint8_t* raw, size_t raw_len, std::span<const Seq> seqs, const BlockForm& f,
                              WriterTables& t) {
    using namespace v7_format;
    if (f.stream_start) t = WriterTables{};
    std::vector<uint8_t> lits;
    size_t pos = 0;
    for (const Seq& s : seqs) {
        ZARN_ASSERT(pos + s.ll + s.ml <= raw_len, "test writer: sequences past the block");
        lits.insert(lits.end(), raw + pos, raw + pos + s.ll);
        pos += size_t{s.ll} + s.ml;
    }
    ZARN_ASSERT(pos == raw_len, "test writer: sequences do not cover the block");

    const std::vector<SeqCode> codes = v7w::to_codes(seqs, f);
    std::array<std::vector<uint8_t>, 3> lists;
    for (const SeqCode& c : codes) {
        for (size_t k = 0; k < 3; ++k) lists[k].push_back(c.code[k]);
    }
    const size_t alphabets[3] = {ll_table(f.version).size, ml_table(f.version).size, of_table(f.version).size};

    std::array<std::vector<uint16_t>, 3> counts;
    if (f.reuse_codes) {
        ZARN_ASSERT(t.counts.has_value(), "test writer: no code tables to reuse");
        counts = *t.counts;
    }
    Bytes sections[5];
    sections[0] = v7w::literal_section(lits, f, t);
    for (size_t k = 0; k < 3; ++k)
        sections[1 + k] = v7w::code_section(lists[k], alphabets[k], f, (f.tans >> k) & 1, counts[k]);
    sections[4] = v7w::extras_section(codes, f.version);
    if (f.tans == 7) t.counts = counts;
    else t.counts.reset();

    SubHeader h;
    h.literals_size = static_cast<uint32_t>(sections[0].size());
    h.ll_size = static_cast<uint32_t>(sections[1].size());
    h.ml_size = static_cast<uint32_t>(sections[2].size());
    h.of_size = static_cast<uint32_t>(sections[3].size());
    h.rest = static_cast<uint32_t>(sections[4].size());
    h.mode = static_cast<uint8_t>((f.huffman ? MODE_HUFFMAN_LITERALS : 0) | (f.tans & 7) << 1);
    h.reuse = static_cast<uint8_t>((f.reuse_literals ? REUSE_LITERALS : 0) | (f.reuse_codes ? REUSE_CODES : 0));

    CodedBlock b;
    if (f.version >= 9) h.write_compact(b.payload);
    else h.write(b.payload);
    for (const Bytes& s : sections) append(b.payload, s.data(), s.size());
    b.sequences = static_cast<uint32_t>(seqs.size());
    b.literals = static_cast<uint32_t>(lits.size());
    b.raw_len = static_cast<uint32_t>(raw_len);
    b.flags = static_cast<uint16_t>(format::FLAG_CRC32C | (f.rotation ? format::FLAG_REPEAT_ROTATION : 0) |
                                    (f.stream_start ? format::FLAG_STREAM_START : 0));
    b.checksum = format::crc32c(raw, raw_len);
    b.version = f.version;
    return b;
}

// Sets the reuse flags of `f` where the kept tables cover the block: the
// tANS counts give every code of the block a nonzero count (and the block
// codes all three sections with tANS), the literal table has a code for
// every literal (and the block's literals are Huffman-coded).
inline void allow_reuse(BlockForm& f, const uint8_t* raw, std::span<const Seq> seqs, const WriterTables& t) {
    f.reuse_codes = false;
    f.reuse_literals = false;
    if (f.stream_start) return;
    if (t.counts && f.tans == 7) {
        bool covered = true;
        for (const SeqCode& c : v7w::to_codes(seqs, f)) {
            for (size_t k = 0; k < 3; ++k) covered &= c.code[k] < (*t.counts)[k].size() && (*t.counts)[k][c.code[k]] != 0;
        }
        f.reuse_codes = covered;
    }
    if (t.literals && f.huffman) {
        bool covered = true;
        size_t pos = 0;
        for (const Seq& s : seqs) {
            for (size_t i = 0; i < s.ll; ++i) covered &= (*t.literals)[raw[pos + i]] != 0;
            pos += size_t{s.ll} + s.ml;
        }
        f.reuse_literals = covered;
    }
}

// A payload taken apart into its sub-header and five sections, to be
// changed and put together again (the sizes follow the sections).
struct PayloadParts {
    unsigned version = 9;
    v7_format::SubHeader header;
    std::array<Bytes, 5> sections;  // literals, LL, ML, OF, extras

    static PayloadParts of(const Bytes& payload, unsigned version) {
        Bytes buf = payload;
        if (version >= 9) buf.resize(buf.size() + v7_format::PAD, 0);
        auto placed = v7_format::place_sections(buf.data(), buf.size(), version);
        ZARN_ASSERT(placed.ok(), "test writer: payload to take apart");
        PayloadParts p;
        p.version = version;
        p.header = placed->header;
        const v7_format::Section* secs[5] = {&placed->literals, &placed->ll, &placed->ml, &placed->of,
                                             &placed->extras};
        for (size_t k = 0; k < 5; ++k) p.sections[k].assign(secs[k]->data, secs[k]->data + secs[k]->size);
        return p;
    }

    Bytes write() const {
        v7_format::SubHeader h = header;
        h.literals_size = static_cast<uint32_t>(sections[0].size());
        h.ll_size = static_cast<uint32_t>(sections[1].size());
        h.ml_size = static_cast<uint32_t>(sections[2].size());
        h.of_size = static_cast<uint32_t>(sections[3].size());
        h.rest = static_cast<uint32_t>(sections[4].size());
        Bytes out;
        if (version >= 9) h.write_compact(out);
        else h.write(out);
        for (const Bytes& s : sections) append(out, s.data(), s.size());
        return out;
    }
};

// A greedy parse of data[start, end) with matches reaching back to data[0]:
// 4-byte hash matches (the longest of up to `depth` candidates of a hash
// chain), offsets below `max_offset`, match lengths up to `max_match`,
// closed by a literals-only sequence.
inline std::vector<Seq> greedy_parse(const uint8_t* data, size_t start, size_t end, uint32_t max_offset,
                                     uint32_t max_match = 65536, unsigned depth = 1) {
    constexpr unsigned HASH_BITS = 16;
    // Positions before the block (up to a window's worth) seed the chains.
    const size_t from = start > (size_t{1} << 20) ? start - (size_t{1} << 20) : 0;
    std::vector<int64_t> head(size_t{1} << HASH_BITS, -1);
    std::vector<int64_t> prev(end - from, -1);
    auto hash = [&](size_t p) { return (load_u32le(data + p) * 2654435761u) >> (32 - HASH_BITS); };
    auto insert = [&](size_t p) {
        const uint32_t h = hash(p);
        prev[p - from] = head[h];
        head[h] = static_cast<int64_t>(p);
    };
    for (size_t p = from; p + 4 <= start; ++p) insert(p);
    std::vector<Seq> seqs;
    size_t lit_start = start, p = start;
    while (p + 4 <= end) {
        size_t best_len = 0, best_off = 0;
        int64_t cand = head[hash(p)];
        for (unsigned k = 0; k < depth && cand >= 0; ++k, cand = prev[static_cast<size_t>(cand) - from]) {
            const size_t c = static_cast<size_t>(cand);
            if (p - c >= max_offset) break;
            if (load_u32le(data + c) != load_u32le(data + p)) continue;
            size_t len = 4;
            while (p + len < end && len < max_match && data[c + len] == data[p + len]) ++len;
            if (len > best_len) {
                best_len = len;
                best_off = p - c;
            }
        }
        insert(p);
        if (best_len == 0) {
            ++p;
            continue;
        }
        seqs.push_back(Seq{static_cast<uint32_t>(p - lit_start), static_cast<uint32_t>(best_len),
                           static_cast<uint32_t>(best_off)});
        for (size_t q = p + 1; q < p + best_len && q + 4 <= end; ++q) insert(q);
        p += best_len;
        lit_start = p;
    }
    seqs.push_back(Seq{static_cast<uint32_t>(end - lit_start), 0, 0});
    return seqs;
}

}  // namespace zarn::test
