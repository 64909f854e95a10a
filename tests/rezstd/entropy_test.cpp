// zstd's entropy encoders and literal Huffman tables: re-emitting the literal sections and sequence table descriptions of real libzstd blocks, read-back through the own decoder, and the edge cases.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "rezstd/block.h"
#include "rezstd/decode.h"
#include "rezstd/fse.h"
#include "rezstd/huf.h"
#include "rezstd/inputs.h"
#include "support.h"

namespace zarn {
namespace {

using test::Buf;
using namespace rezstd;

// Compresses in with libzstd at the given level into a buffer sized by ZSTD_compressBound, so any
// input fits; on an error the failure is recorded and the result is shrunk to zero bytes.
Buf zstd_frame(const Buf& in, int level) {
    Buf out(ZSTD_compressBound(in.size()));
    size_t r = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
    EXPECT_FALSE(ZSTD_isError(r));
    out.resize(ZSTD_isError(r) ? 0 : r);
    return out;
}

// The compressed blocks of a frame, in order.
std::vector<Buf> compressed_blocks(const Buf& f) {
    std::vector<Buf> blocks;
    // Byte 4 is the frame header descriptor, after the four-byte magic number; bit 0x20 marks a
    // single-segment frame, which has no window descriptor byte, hence the extra 1 when the bit is
    // clear.
    const unsigned fhd = f[4];
    size_t pos = 5 + ((fhd & 0x20) ? 0 : 1);
    // The top two descriptor bits select the content-size field: 0 gives one byte in
    // single-segment frames and none otherwise, 1 gives 2, 2 gives 4 and 3 gives 8 bytes. A
    // single-segment frame with fcs 0 has its first block header at 5 + 0 + 1 = 6.
    const unsigned fcs = fhd >> 6;
    pos += fcs == 0 ? ((fhd & 0x20) ? 1 : 0) : fcs == 1 ? 2 : fcs == 2 ? 4 : 8;
    for (;;) {
        // Each block header is three little-endian bytes: bit 0 flags the last block, bits 1-2 the
        // type and the rest the size. For example bh = 0x000321 is the last block, raw, 100 bytes
        // long.
        const uint32_t bh = f[pos] | (f[pos + 1] << 8) | (static_cast<uint32_t>(f[pos + 2]) << 16);
        pos += 3;
        const size_t size = bh >> 3, type = (bh >> 1) & 3;
        // Only compressed blocks (type 2) are collected; raw and RLE blocks are stepped over.
        if (type == 2) blocks.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(pos),
                                           f.begin() + static_cast<std::ptrdiff_t>(pos + size));
        // An RLE block (type 1) carries one byte whatever its size field says, while raw and
        // compressed blocks carry size bytes.
        pos += type == 1 ? 1 : size;
        // The loop ends after the block with the last-block bit, so bytes after it are never read
        // as a block header.
        if (bh & 1) break;
    }
    return blocks;
}

// The pieces of one literals section: its header bytes, the Huffman table description, the coded
// streams with the six-byte jump table when there are four, and the literals they decode to.
struct Section {
    Buf header, description, streams, literals;
    // four is set for every size format other than 0, the only single-stream one.
    bool four = false;
    size_t end = 0;  // where the sequences section starts
};

// A compressed literals section with its own table (type 2), taken apart.
std::optional<Section> huffman_section(const Buf& b) {
    // The low two bits give the literals block type and bits 2-3 the size format; formats 0 and 1
    // use a 3-byte header with 10-bit sizes, 2 a 4-byte header with 14-bit sizes, 3 a 5-byte
    // header with 18-bit sizes.
    if ((b[0] & 3) != 2) return std::nullopt;
    const unsigned sf = (b[0] >> 2) & 3;
    const size_t h = sf < 2 ? 3 : sf + 2;
    uint64_t hv = 0;
    for (size_t k = 0; k < h; ++k) hv |= static_cast<uint64_t>(b[k]) << (8 * k);
    const unsigned bits = sf < 2 ? 10 : sf == 2 ? 14 : 18;
    // The regenerated size follows the 4 type and format bits and the compressed size comes right
    // after it. With format 2 (h = 4, bits = 14), regen takes header bits 4-17 and csize bits
    // 18-31.
    const size_t regen = (hv >> 4) & ((1u << bits) - 1), csize = (hv >> (4 + bits)) & ((1u << bits) - 1);
    Section s;
    s.four = sf != 0;
    s.header.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(h));
    size_t used = 0;
    // The compressed size covers both the table description and the streams; read_huf_table
    // reports in used how many of those bytes the description took, which splits the two.
    auto table = decode::read_huf_table(b.data() + h, csize, used);
    EXPECT_TRUE(table.has_value());
    if (!table) return std::nullopt;
    s.description.assign(b.begin() + static_cast<std::ptrdiff_t>(h), b.begin() + static_cast<std::ptrdiff_t>(h + used));
    s.streams.assign(b.begin() + static_cast<std::ptrdiff_t>(h + used), b.begin() + static_cast<std::ptrdiff_t>(h + csize));
    s.literals.resize(regen);
    const uint8_t* p = s.streams.data();
    if (!s.four) {
        EXPECT_TRUE(decode::huf_decode(p, s.streams.size(), regen, *table, s.literals.data()));
    } else {
        // The jump table holds the sizes of the first three streams as 16-bit little-endian
        // values; the fourth stream gets whatever remains after the six table bytes.
        size_t sizes[4] = {load_u16le(p), load_u16le(p + 2), load_u16le(p + 4), 0};
        sizes[3] = s.streams.size() - 6 - sizes[0] - sizes[1] - sizes[2];
        // Each of the first three streams decodes (regen + 3) / 4 literals and the last the rest:
        // 1000 literals give 250 each, 1001 give 251, 251, 251 and 248.
        const size_t seg = (regen + 3) / 4;
        const uint8_t* q = p + 6;
        for (int k = 0; k < 4; ++k) {
            EXPECT_TRUE(decode::huf_decode(q, sizes[k], k < 3 ? seg : regen - 3 * seg, *table,
                                           s.literals.data() + k * seg));
            q += sizes[k];
        }
    }
    // end is the first byte after the literals section, where the sequences section begins.
    s.end = h + csize;
    return s;
}

// The literal sections with a new table in libzstd blocks at levels 1 and 3
// come out of the own encoder byte for byte from the same literals.
TEST(RezstdEntropy, LiteralSectionsOfLibraryBlocks) {
    // The sizes run from 64 bytes to 1 MiB, so the larger inputs span several blocks and each
    // compressed block with a fresh Huffman table is checked on its own.
    std::vector<test::rezstd::Input> corpus;
    for (size_t n : {size_t{64}, size_t{100}, size_t{1000}, size_t{5000}, size_t{20000}, size_t{65536}, size_t{131072},
                     size_t{600000}, size_t{1} << 20})
        for (auto& in : test::rezstd::inputs_of_size(n)) corpus.push_back(std::move(in));
    size_t sections = 0, equal_tables = 0, equal_sections = 0;
    for (int level : {1, 3}) {
        for (const auto& in : corpus) {
            for (const Buf& b : compressed_blocks(zstd_frame(in.bytes, level))) {
                auto s = huffman_section(b);
                // Blocks whose literals are raw, RLE or reuse an earlier table are skipped; only
                // sections carrying their own description can be compared.
                if (!s) continue;
                ++sections;
                // The histogram is rebuilt from the decoded literals alone, so the own encoder
                // sees exactly what libzstd coded; max_symbol is the largest byte value present.
                std::array<uint32_t, 256> counts{};
                unsigned max_symbol = 0;
                for (uint8_t c : s->literals) {
                    ++counts[c];
                    max_symbol = std::max<unsigned>(max_symbol, c);
                }
                const huf::CodeTable t = huf::build_table(counts.data(), s->literals.size(), max_symbol);
                // The third argument bounds the description's size; 1 << 17 is far above what a
                // Huffman description needs.
                auto desc = huf::describe(t, max_symbol, 1 << 17);
                ASSERT_TRUE(desc.has_value());
                // A differing description is recorded as a failure, but the streams are still
                // coded and compared so both counts stay meaningful.
                const bool same_table = *desc == s->description;
                EXPECT_TRUE(same_table) << in.name << " level " << level << " block of " << s->literals.size();
                equal_tables += same_table;
                // The result is the description followed by the streams, jump table included for
                // four streams, so the whole coded part of the section is compared with libzstd's
                // bytes.
                auto all = huf::compress_streams(*desc, 1 << 18, s->literals.data(), s->literals.size(), s->four, t);
                ASSERT_TRUE(all.has_value());
                const bool same = *all == test::concat({s->description, s->streams});
                EXPECT_TRUE(same) << in.name << " level " << level;
                equal_sections += same;
            }
        }
    }
    // The totals are printed so a run shows how many sections were examined next to how many
    // agreed.
    std::printf("literal sections: %zu, equal descriptions %zu, equal sections %zu\n", sections, equal_tables,
                equal_sections);
    // Requiring more than 20 sections keeps the check from passing vacuously if the corpus stops
    // producing Huffman sections.
    EXPECT_GT(sections, 20u);
}

// Sequence table descriptions (FSE-compressed mode) of libzstd blocks come out
// of build_ctable from the same codes.
TEST(RezstdEntropy, SequenceTablesOfLibraryBlocks) {
    size_t tables = 0, equal = 0;
    for (int level : {1, 3}) {
        for (size_t n : {size_t{5000}, size_t{131072}, size_t{600000}}) {
            for (const auto& in : test::rezstd::inputs_of_size(n)) {
                for (const Buf& b : compressed_blocks(zstd_frame(in.bytes, level))) {
                    // Skip the literals section.
                    size_t pos;
                    // For raw (0) and RLE (1) literals, size formats 0 and 2 use a 1-byte header
                    // with a 5-bit size, format 1 a 2-byte header with 12 bits, format 3 a 3-byte
                    // header with 20 bits. For b[0] = 0x50: type 0, format 0, size 10, so the
                    // sequences start at 1 + 10 = 11.
                    const unsigned type = b[0] & 3, sf = (b[0] >> 2) & 3;
                    if (type < 2) {
                        const size_t h = sf == 1 ? 2 : sf == 3 ? 3 : 1;
                        size_t size = sf == 1   ? (load_u16le(b.data()) >> 4)
                                      : sf == 3 ? ((b[0] | (b[1] << 8) | (b[2] << 16)) >> 4)
                                                : (b[0] >> 3);
                        // A raw section stores size bytes of literals, an RLE section only the one
                        // repeated byte.
                        pos = h + (type == 0 ? size : 1);
                    } else {
                        // Compressed and treeless sections share the header layout read in
                        // huffman_section; the sequences start right after the compressed size.
                        const size_t h = sf < 2 ? 3 : sf + 2;
                        uint64_t hv = 0;
                        for (size_t k = 0; k < h; ++k) hv |= static_cast<uint64_t>(b[k]) << (8 * k);
                        const unsigned bits = sf < 2 ? 10 : sf == 2 ? 14 : 18;
                        pos = h + ((hv >> (4 + bits)) & ((1u << bits) - 1));
                    }
                    // The sequence count takes one byte below 128, two bytes up to 254 and three
                    // after a 255 marker. For bytes 0x81, 0x10 the count is (1 << 8) + 16 = 272; a
                    // count of 0 leaves no tables to check.
                    size_t nseq = b[pos];
                    if (nseq == 0) continue;
                    if (nseq < 128) {
                        pos += 1;
                    } else if (nseq < 255) {
                        nseq = ((nseq - 128) << 8) + b[pos + 1];
                        pos += 2;
                    } else {
                        nseq = b[pos + 1] + (b[pos + 2] << 8) + 0x7F00;
                        pos += 3;
                    }
                    // The mode byte gives two bits per table: literal lengths in bits 6-7, offsets
                    // in 4-5, match lengths in 2-3; 0 is the predefined distribution, 1 RLE, 2
                    // FSE-compressed, 3 repeat.
                    const unsigned modes = b[pos++];
                    // Read the three tables, keeping the descriptions of
                    // FSE-compressed ones, then decode the codes.
                    struct Kind {
                        // Per table: the largest code read_ncount accepts (35, 31, 52), the
                        // maximum accuracy log passed to build_ctable, and the predefined
                        // distribution with its largest symbol and log.
                        unsigned mode, max_sym, max_log;
                        const int16_t* def;
                        unsigned def_max, def_log;
                        Buf desc;
                        decode::FseDTable dt;
                        std::vector<uint8_t> codes;
                    };
                    Kind kinds[3] = {
                        {modes >> 6, 35, 9, block::LL_DEFAULT_NORM.data(), 35, 6, {}, {}, {}},
                        {(modes >> 4) & 3, 31, 8, block::OF_DEFAULT_NORM.data(), 28, 5, {}, {}, {}},
                        {(modes >> 2) & 3, 52, 9, block::ML_DEFAULT_NORM.data(), 52, 6, {}, {}, {}},
                    };
                    bool usable = true;
                    // The descriptions follow the mode byte in the order literal lengths, offsets,
                    // match lengths, the order of kinds, so pos advances through them in step.
                    for (Kind& k : kinds) {
                        if (k.mode == 0) {
                            k.dt = *decode::FseDTable::build(k.def, k.def_max, k.def_log);
                        } else if (k.mode == 1) {
                            k.dt = decode::FseDTable::rle(b[pos++]);
                        } else if (k.mode == 2) {
                            auto nc = decode::read_ncount(b.data() + pos, b.size() - pos, k.max_sym);
                            ASSERT_TRUE(nc.has_value());
                            // The exact bytes read_ncount consumed become the reference
                            // description.
                            k.desc.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                                          b.begin() + static_cast<std::ptrdiff_t>(pos + nc->bytes));
                            k.dt = *decode::FseDTable::build(nc->counts.data(), nc->max_symbol, nc->log);
                            pos += nc->bytes;
                        } else {
                            usable = false;  // the previous block's table
                        }
                    }
                    // A repeat-mode table depends on an earlier block's state, which this walk
                    // does not keep, so such blocks are skipped.
                    if (!usable) continue;
                    auto br = decode::BitReader::make(b.data() + pos, b.size() - pos);
                    ASSERT_TRUE(br.has_value());
                    uint32_t st[3];
                    // The initial states are read in the order literal length, offset, match
                    // length, each with its own table's log bits.
                    for (int k = 0; k < 3; ++k) st[k] = static_cast<uint32_t>(br->read(kinds[k].dt.log));
                    // Each step records the three codes, then consumes the extra bits in the order
                    // offset, match length, literal length; an offset code is its own extra-bit
                    // count. The values are discarded, as only the codes feed the histograms.
                    for (size_t i = 0; i < nseq; ++i) {
                        const auto cl = kinds[0].dt.cells[st[0]], co = kinds[1].dt.cells[st[1]],
                                   cm = kinds[2].dt.cells[st[2]];
                        kinds[0].codes.push_back(cl.symbol);
                        kinds[1].codes.push_back(co.symbol);
                        kinds[2].codes.push_back(cm.symbol);
                        br->read(co.symbol);
                        br->read(block::ML_BITS[cm.symbol]);
                        br->read(block::LL_BITS[cl.symbol]);
                        // States advance in the order literal length, match length, offset, and
                        // not after the last sequence, where the stream must end.
                        if (i + 1 < nseq) {
                            st[0] = cl.baseline + static_cast<uint32_t>(br->read(cl.nb_bits));
                            st[2] = cm.baseline + static_cast<uint32_t>(br->read(cm.nb_bits));
                            st[1] = co.baseline + static_cast<uint32_t>(br->read(co.nb_bits));
                        }
                    }
                    // Ending exactly at the stream's end shows the walk consumed every bit as the
                    // block was coded.
                    ASSERT_TRUE(br->finished());
                    // Only FSE-compressed tables carry a description to compare; predefined and
                    // RLE tables have none.
                    for (const Kind& k : kinds) {
                        if (k.mode != 2) continue;
                        // 53 entries cover match-length codes up to 52, the largest of the three
                        // kinds.
                        std::array<uint32_t, 53> counts{};
                        unsigned max_symbol = 0;
                        for (uint8_t c : k.codes) {
                            ++counts[c];
                            max_symbol = std::max<unsigned>(max_symbol, c);
                        }
                        Bytes out;
                        fse::CTable t, prev;
                        // build_ctable gets the same codes and histogram libzstd coded; the
                        // description it writes to out must equal the recorded bytes.
                        ASSERT_FALSE(block::build_ctable(out, 1 << 16, t, k.max_log, 2, counts.data(), max_symbol,
                                                         k.codes.data(), k.codes.size(), k.def, k.def_max, k.def_log,
                                                         prev));
                        ++tables;
                        equal += out == k.desc;
                        EXPECT_EQ(out, k.desc) << in.name << " level " << level;
                    }
                }
            }
        }
    }
    std::printf("sequence table descriptions: %zu, equal %zu\n", tables, equal);
    // As with literals, more than 20 compared tables keep the check from passing on an empty set.
    EXPECT_GT(tables, 20u);
}

// Random histograms: what the encoders write reads back through the decoder.
TEST(RezstdEntropy, RandomHistogramsReadBack) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        // FSE: normalise, describe, read the description back.
        const unsigned max_symbol = 1 + rng() % 52;
        std::array<uint32_t, 53> counts{};
        uint64_t total = 0;
        const unsigned skew = 1 + rng() % 1000;
        for (unsigned s = 0; s <= max_symbol; ++s) {
            counts[s] = rng() % 3 == 0 ? 0 : 1 + rng() % skew * (rng() % 5 == 0 ? 50 : 1);
            total += counts[s];
        }
        // Forcing the last symbol present makes max_symbol the real largest symbol.
        if (counts[max_symbol] == 0) counts[max_symbol] = 1, ++total;
        // The table log is the bit length of total clamped to 5..9: total 300 has 9 bits and gives
        // 9, total 20 gives 5, total 3000 has 12 bits and is clamped to 9.
        const unsigned tl = std::max(5u, std::min(9u, 64u - static_cast<unsigned>(__builtin_clzll(total))));
        std::array<int16_t, 53> norm{};
        // A refused normalisation skips the round.
        if (!fse::normalize_count(norm.data(), tl, counts.data(), total, max_symbol, total >= 2048)) continue;
        int32_t sum = 0;
        // A -1 entry marks a low-probability symbol that still takes one cell, so the cells must
        // sum to exactly 1 << tl.
        for (unsigned s = 0; s <= max_symbol; ++s) sum += norm[s] < 0 ? 1 : norm[s];
        ASSERT_EQ(sum, 1 << tl);
        auto desc = fse::write_ncount(512, norm.data(), max_symbol, tl);
        ASSERT_TRUE(desc.has_value());
        // Reading back with the largest bound 52 checks the consumed byte count, the log and every
        // normalised count, -1 entries included.
        auto nc = decode::read_ncount(desc->data(), desc->size(), 52);
        ASSERT_TRUE(nc.has_value());
        EXPECT_EQ(nc->bytes, desc->size());
        EXPECT_EQ(nc->log, tl);
        for (unsigned s = 0; s <= nc->max_symbol; ++s) EXPECT_EQ(nc->counts[s], norm[s]) << s;

        // Huffman: table, description, streams, decoded back.
        const unsigned hmax = 1 + rng() % 255;
        // hmax lies in 1..255 and n in 64..20063; the geometric draws have p between 0.02 and 0.51
        // and are clamped to hmax.
        const size_t n = 64 + rng() % 20000;
        std::vector<uint8_t> lits(n);
        std::geometric_distribution<int> geo(0.02 + (rng() % 50) / 100.0);
        for (auto& c : lits) c = static_cast<uint8_t>(std::min<unsigned>(hmax, static_cast<unsigned>(geo(rng))));
        // The last and first literals put symbols hmax and 0 into the histogram, so hmax is the
        // real largest symbol.
        lits[n - 1] = static_cast<uint8_t>(hmax);
        lits[0] = 0;
        std::array<uint32_t, 256> hc{};
        for (uint8_t c : lits) ++hc[c];
        const huf::CodeTable t = huf::build_table(hc.data(), n, hmax);
        // Code lengths must stay within 11 bits.
        EXPECT_LE(t.max_bits, 11u);
        auto d = huf::describe(t, hmax, 1 << 17);
        // A refused description is accepted only when hmax exceeds 128.
        if (!d) {
            EXPECT_GT(hmax, 128u);
            continue;
        }
        size_t used = 0;
        auto dt = decode::read_huf_table(d->data(), d->size(), used);
        ASSERT_TRUE(dt.has_value());
        ASSERT_EQ(used, d->size());
        EXPECT_EQ(dt->max_bits, t.max_bits);
        // Four streams are used from 256 literals up, one stream below.
        const bool four = n >= 256;
        auto section = huf::compress_streams(*d, 1 << 18, lits.data(), n, four, t);
        if (!section) continue;  // not worth coding
        std::vector<uint8_t> back(n);
        // The section begins with the description, used bytes long; the streams after it are split
        // as in huffman_section.
        const uint8_t* p = section->data() + used;
        const size_t rest = section->size() - used;
        if (!four) {
            ASSERT_TRUE(decode::huf_decode(p, rest, n, *dt, back.data()));
        } else {
            size_t sizes[4] = {load_u16le(p), load_u16le(p + 2), load_u16le(p + 4), 0};
            sizes[3] = rest - 6 - sizes[0] - sizes[1] - sizes[2];
            const size_t seg = (n + 3) / 4;
            const uint8_t* q = p + 6;
            for (int k = 0; k < 4; ++k) {
                ASSERT_TRUE(decode::huf_decode(q, sizes[k], k < 3 ? seg : n - 3 * seg, *dt, back.data() + k * seg));
                q += sizes[k];
            }
        }
        EXPECT_EQ(back, lits);
    }
}

TEST(RezstdEntropy, EdgeCases) {
    // Raw literal headers of 1, 2, 2 and 3 bytes.
    for (auto [n, h] : {std::pair<size_t, size_t>{31, 1}, {32, 2}, {4095, 2}, {4096, 3}}) {
        // Up to 31 literals fit a 5-bit size in a 1-byte header, up to 4095 a 12-bit size in 2
        // bytes, and 4096 needs 3. With room for exactly n + h bytes the write fills it; one byte
        // less is refused.
        Buf lits(n, 'x');
        Bytes out;
        EXPECT_FALSE(block::raw_literals(out, n + h, lits.data(), n));
        EXPECT_EQ(out.size(), n + h) << n;
        Bytes tight;
        EXPECT_TRUE(block::raw_literals(tight, n + h - 1, lits.data(), n));
    }
    // The writer fails once the bytes reach its limit less 8.
    {
        fse::BitWriter w(12, 8);
        w.add(0x7FFFFFFF, 31);  // 31 bits and the end mark: 4 whole bytes = 12 - 8
        EXPECT_FALSE(w.close().has_value());
        fse::BitWriter v(12, 8);
        v.add(0x7FFFFFF, 27);  // 28 bits: 3 whole bytes and one partial
        auto b = v.close();
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->size(), 4u);
    }
    // A zero symbol followed by 30 more zeros: 24 as sixteen one-bits, two
    // flags of 3 and a flag of 0; and the description reads back.
    {
        std::array<int16_t, 33> norm{};  // symbol 1 is the zero symbol, 2..31 the run
        norm[0] = 16;
        norm[32] = 16;
        auto d = fse::write_ncount(64, norm.data(), 32, 5);
        ASSERT_TRUE(d.has_value());
        // log 0 (4 bits), 17 for symbol 0 (5 bits), 1 for symbol 1 (4 bits),
        // sixteen one-bits, flags 3, 3, 0, then 31 for symbol 32 (5 bits).
        EXPECT_EQ(*d, (Bytes{0x10, 0xE3, 0xFF, 0xFF, 0xF9}));
        // Read back, symbols 0 and 32 hold 16 cells each, 32 = 1 << 5 in all, and every symbol
        // between them is zero.
        auto nc = decode::read_ncount(d->data(), d->size(), 32);
        ASSERT_TRUE(nc.has_value());
        EXPECT_EQ(nc->counts[0], 16);
        EXPECT_EQ(nc->counts[32], 16);
        for (int s = 1; s < 32; ++s) EXPECT_EQ(nc->counts[s], 0);
    }
    // Four streams: 12 literals give streams of 3; 11 are refused.
    {
        std::array<uint32_t, 256> c{};
        Buf lits;
        // 64 literals with 'b' at every third index: 22 'b' and 42 'a'; 'b' is the larger byte, so
        // it is the table's max symbol. Only the first 11 or 12 are then coded.
        for (int i = 0; i < 64; ++i) lits.push_back(i % 3 ? 'a' : 'b');
        for (uint8_t x : lits) ++c[x];
        const huf::CodeTable t = huf::build_table(c.data(), lits.size(), 'b');
        // Eleven literals in four streams are refused; twelve split as 3, 3, 3, 3.
        EXPECT_FALSE(huf::compress_streams({}, 1000, lits.data(), 11, true, t).has_value());
        auto twelve = huf::compress_streams({}, 1000, lits.data(), 12, true, t);
        ASSERT_TRUE(twelve.has_value());
        EXPECT_EQ(twelve->size(), 6u + 4u);  // 3 one-bit codes and the end mark: one byte each
    }
    // Two distinct values: lengths 1, L = 1, the lower one's weight given.
    {
        std::array<uint32_t, 256> c{};
        c['a'] = 40;
        c['z'] = 60;
        const huf::CodeTable t = huf::build_table(c.data(), 100, 'z');
        EXPECT_EQ(t.max_bits, 1u);
        EXPECT_EQ(t.length['a'], 1);
        EXPECT_EQ(t.length['z'], 1);
        auto d = huf::describe(t, 'z', 1000);
        ASSERT_TRUE(d.has_value());
        EXPECT_LT((*d)[0], 128);  // 121 zero weights and one 1: the FSE form pays
        size_t used = 0;
        auto dt = decode::read_huf_table(d->data(), d->size(), used);
        ASSERT_TRUE(dt.has_value());
        EXPECT_EQ(dt->max_bits, 1u);
        // With one-bit codes the decoding table has two cells, indexed by the code bit, holding
        // 'a' and then 'z'.
        EXPECT_EQ(dt->cells[0].symbol, 'a');
        EXPECT_EQ(dt->cells[1].symbol, 'z');
    }
    // 1000 literals over 0..63 with counts 15 or 16: T = 8, every length 6.
    {
        // The counts sum to 40 * 16 + 24 * 15 = 1000 over 64 nearly equal symbols, so every code
        // gets 6 bits, as 64 = 2^6.
        std::array<uint32_t, 256> c{};
        for (int s = 0; s < 64; ++s) c[s] = s < 40 ? 16 : 15;
        const huf::CodeTable t = huf::build_table(c.data(), 40 * 16 + 24 * 15, 63);
        EXPECT_EQ(t.max_bits, 6u);
        for (int s = 0; s < 64; ++s) EXPECT_EQ(t.length[s], 6) << s;
    }
    // Skewed counts over 200 symbols: limited to T exactly, code complete;
    // with maxSym 200 the direct form is refused.
    {
        std::array<uint32_t, 256> c{};
        size_t n = 0;
        // Symbols 0..19 get counts 2^20 down to 2 and symbols 20..200 get 1 each, so n = 2^21 - 2
        // + 181 = 2097331; this skew calls for codes well beyond 11 bits before limiting.
        for (int s = 0; s <= 200; ++s) n += c[s] = s < 20 ? (1u << (20 - s)) : 1;
        const huf::CodeTable t = huf::build_table(c.data(), n, 200);
        EXPECT_EQ(t.max_bits, 11u);
        uint64_t kraft = 0;
        // Each length l contributes 2^(max_bits - l); a total of exactly 2^11 = 2048 means the
        // limited code is complete.
        for (int s = 0; s <= 200; ++s) kraft += uint64_t{1} << (t.max_bits - t.length[s]);
        EXPECT_EQ(kraft, uint64_t{1} << t.max_bits);
        // Where the FSE form does not fit, 200 weights cannot go direct.
        ASSERT_TRUE(huf::describe(t, 200, 1000).has_value());
        EXPECT_FALSE(huf::describe(t, 200, 20).has_value());
    }
    // normalize_count: the second method, and a last-code count above 1.
    {
        // With a log of 5 the three rare symbols take one cell each, leaving 29 for symbol 0.
        std::array<uint32_t, 4> c = {1000, 1, 1, 1};
        std::array<int16_t, 4> norm{};
        ASSERT_TRUE(fse::normalize_count(norm.data(), 5, c.data(), 1003, 3, true));
        EXPECT_EQ(norm[0] + 3, 32);
        Bytes out;
        fse::CTable t, prev;
        // Five codes, four 0 and one 1, with no predefined distribution; the description written
        // into out reads back with max symbol 1, log 5 and counts summing to 32.
        const uint8_t codes[] = {0, 0, 0, 1, 0};
        std::array<uint32_t, 2> k = {4, 1};
        EXPECT_FALSE(block::build_ctable(out, 100, t, 9, 2, k.data(), 1, codes, 5, nullptr, 0, 0, prev));
        auto nc = decode::read_ncount(out.data(), out.size(), 1);
        ASSERT_TRUE(nc.has_value());
        EXPECT_EQ(nc->log, 5u);
        EXPECT_EQ(nc->counts[0] + nc->counts[1], 32);
    }
}

}  // namespace
}  // namespace zarn
