#include "v7_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "bits.h"
#include "format/block_header.h"
#include "huff8.h"
#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "support.h"
#include "tans.h"
#include "v7_format.h"

namespace zarn::v7_encode {
namespace {

using test::Buf;
using test::from_hex;

// ---------------------------------------------------------------- helpers

// A reader of payloads built from the format modules' own decoding pieces.
// It keeps the tables a block may pass to the next one the way a decoder
// must (literal table: replaced by fresh tables, kept across raw sections;
// tANS tables: kept only while all three code sections are tANS-coded), so
// a run of payloads read in order checks the encoder's reuse decisions too.
struct Reader {
    unsigned version = 9;
    std::optional<huff8::Table> literal_table;
    std::shared_ptr<std::array<tans::DecodeTable, 3>> code_tables;

    struct Block {
        std::vector<Sequence> sequences;
        Bytes literals;
        v7_format::SubHeader header;
        size_t header_len = 0;
    };

    void read(const Bytes& payload, size_t n, size_t literal_count, Block& out) {
        const bool v9 = version >= 9;
        Bytes buf = payload;
        if (v9) buf.resize(buf.size() + bits::PAD, 0);
        auto placed = v7_format::place_sections(buf.data(), buf.size(), version);
        ASSERT_TRUE(placed.ok()) << placed.error().message();
        const v7_format::Sections& s = *placed;
        out.header = s.header;
        out.header_len = s.header_len;
        const uint8_t mode = s.header.mode;

        out.literals.assign(literal_count, 0);
        if (mode & v7_format::MODE_HUFFMAN_LITERALS) {
            auto r = huff8::decode_section(s.literals.data, s.literals.readable, s.literals.size, version,
                                           (s.header.reuse & v7_format::REUSE_LITERALS) != 0, literal_table,
                                           literal_count, out.literals);
            ASSERT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_EQ(s.literals.size, literal_count);
            std::copy_n(s.literals.data, literal_count, out.literals.begin());
        }

        const v7_format::Section* secs[3] = {&s.ll, &s.ml, &s.of};
        const size_t alphabet[3] = {LL_ALPHABET, ML_ALPHABET, v9 ? OF_ALPHABET : OF_ALPHABET_V8};
        const bool reuse = (s.header.reuse & v7_format::REUSE_CODES) != 0;
        if (reuse) {
            ASSERT_TRUE(code_tables) << "code table reuse without tables";
        }
        auto fresh = std::make_shared<std::array<tans::DecodeTable, 3>>();
        std::array<std::vector<uint8_t>, 3> codes;
        for (size_t k = 0; k < 3; ++k) {
            const v7_format::Section& sec = *secs[k];
            codes[k].assign(n, 0);
            if (!(mode & (v7_format::MODE_TANS_LL << k))) {
                ASSERT_EQ(sec.size, n);
                std::copy_n(sec.data, n, codes[k].begin());
                continue;
            }
            size_t used = 0;
            const tans::DecodeTable* t = nullptr;
            if (reuse) {
                t = &(*code_tables)[k];
            } else {
                std::array<uint16_t, tans::MAX_SYMBOLS> c{};
                auto r = v7_decode::tans_counts(sec.data, sec.size, true, alphabet[k], c);
                ASSERT_TRUE(r.ok()) << r.error().message();
                used = *r;
                ASSERT_TRUE(tans::DecodeTable::rebuild((*fresh)[k], c, alphabet[k]));
                t = &(*fresh)[k];
            }
            auto st = v7_decode::substreams(sec.data + used, sec.readable - used, sec.size - used, true, v9, n);
            ASSERT_TRUE(st.ok()) << st.error().message();
            std::vector<uint8_t> rows(n + 8);
            ASSERT_FALSE(tans::decode8_rows_with(*t, st->streams, n, 8, st->one_stream, rows.data(), rows.size()));
            std::copy_n(rows.begin(), n, codes[k].begin());
        }
        if ((mode & v7_format::MODE_TANS_ALL) != v7_format::MODE_TANS_ALL) {
            code_tables.reset();
        } else if (!reuse) {
            code_tables = fresh;
        }

        auto st = v7_decode::substreams(s.extras.data, s.extras.readable, s.extras.size, true, v9, n);
        ASSERT_TRUE(st.ok()) << st.error().message();
        std::vector<bits::Reader> extras;
        for (const bits::Stream& x : st->streams) extras.emplace_back(x);
        const v7_format::CodeTable llt = v7_format::ll_table(version), mlt = v7_format::ml_table(version);
        v7_format::Repeats reps;
        out.sequences.clear();
        for (size_t i = 0; i < n; ++i) {
            bits::Reader& r = extras[st->one_stream ? 0 : i % bits::STREAMS];
            const uint8_t lc = codes[0][i], mc = codes[1][i], oc = codes[2][i];
            ASSERT_LT(lc, alphabet[0]);
            ASSERT_LT(mc, alphabet[1]);
            ASSERT_LT(oc, alphabet[2]);
            Sequence q;
            q.ll = llt.codes[lc].baseline + static_cast<uint32_t>(r.take(llt.codes[lc].extra));
            if (i + 1 == n && mc == 0) {
                out.sequences.push_back(q);
                continue;
            }
            q.ml = mlt.codes[mc].baseline + static_cast<uint32_t>(r.take(mlt.codes[mc].extra));
            const uint32_t x = oc >= 3 ? static_cast<uint32_t>(r.take(oc - 3)) : 0;
            q.off = reps.resolve(oc, x, q.ll, true);
            out.sequences.push_back(q);
        }
        for (const bits::Reader& r : extras) EXPECT_FALSE(r.overrun());
    }
};

size_t literal_total(const std::vector<Sequence>& seqs) {
    size_t t = 0;
    for (const Sequence& s : seqs) t += s.ll;
    return t;
}

// Encodes one block and reads it back with `reader`; gives the payload.
Bytes encode_and_check(const std::vector<Sequence>& seqs, const Bytes& lits, Tables& tables, EncScratch& scratch,
                       Reader& reader, bool compact = true) {
    Bytes payload;
    encode_block_with(seqs, lits, 0, tables, scratch, compact, payload);
    Reader::Block back;
    reader.read(payload, seqs.size(), lits.size(), back);
    EXPECT_EQ(back.literals, lits);
    EXPECT_TRUE(back.sequences == seqs);
    return payload;
}

// A block's sub-header as the payload carries it.
v7_format::SubHeader header_of(const Bytes& payload) {
    Bytes buf = payload;
    buf.resize(buf.size() + bits::PAD, 0);
    auto h = v7_format::SubHeader::parse_compact(buf.data(), buf.size(), bits::PAD);
    EXPECT_TRUE(h.has_value());
    return h ? h->first : v7_format::SubHeader{};
}

// `count` matches (0, 3, 1): LL and ML lists of one code each, and a closing
// sequence.
std::vector<Sequence> short_repeats(size_t count) {
    std::vector<Sequence> s(count, Sequence{0, 3, 1});
    s.push_back({0, 0, 0});
    return s;
}

// Values around every code boundary of a code table (baseline, baseline - 1
// and the code's largest value), below `limit`.
std::vector<uint32_t> boundaries(v7_format::CodeTable t, uint32_t limit) {
    std::vector<uint32_t> v;
    for (uint32_t c = 0; c < t.size; ++c) {
        const uint32_t b = t.codes[c].baseline;
        const uint32_t top = b + ((uint32_t{1} << t.codes[c].extra) - 1);
        for (uint32_t x : {b - 1, b, b + 1, top}) {
            if (x < limit) v.push_back(x);
        }
    }
    return v;
}

// Extra bits of a sequence when its offset is coded as a new one.
unsigned worst_extra_bits(const Sequence& s) {
    unsigned bits = v7_format::ll_table(9).codes[v7_format::ll_code(s.ll)].extra;
    if (s.ml) bits += v7_format::ml_table(9).codes[v7_format::ml_code(s.ml)].extra;
    if (s.off) bits += static_cast<unsigned>(std::bit_width(s.off)) - 1;
    return bits;
}

// A valid sequence list of about `count` matches for a block of at most
// 256 KiB, with lengths often at code boundaries and offsets of every width
// (repeats included); no data behind it.
std::vector<Sequence> random_parse(std::mt19937_64& rng, size_t count, uint32_t max_off) {
    static const std::vector<uint32_t> ll_edges = boundaries(v7_format::ll_table(9), MAX_BLOCK_SIZE + 1);
    static const std::vector<uint32_t> ml_edges = boundaries(v7_format::ml_table(9), MAX_BLOCK_SIZE + 1);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    uint32_t budget = MAX_BLOCK_SIZE;
    std::vector<uint32_t> recent = {1, 4, 8};
    std::vector<Sequence> seqs;
    for (size_t i = 0; i < count && budget >= 3; ++i) {
        Sequence s;
        const size_t r = pick(20);
        s.ll = r == 0 ? ll_edges[pick(ll_edges.size())] : r < 8 ? 0 : static_cast<uint32_t>(pick(20));
        s.ll = std::min(s.ll, budget - 3);
        s.ml = pick(10) == 0 ? ml_edges[pick(ml_edges.size())] : static_cast<uint32_t>(3 + pick(30));
        s.ml = std::clamp<uint32_t>(s.ml, 3, budget - s.ll);
        if (pick(3) == 0) {
            s.off = recent[pick(std::min<size_t>(recent.size(), 4))];
        } else {
            const unsigned w = static_cast<unsigned>(pick(std::bit_width(max_off)));
            s.off = std::min<uint32_t>(max_off, (uint32_t{1} << w) + static_cast<uint32_t>(rng() & ((1u << w) - 1)));
        }
        while (worst_extra_bits(s) > MAX_EXTRA_BITS) s.off >>= 1;
        if (s.off == 0) s.off = 1;
        recent.insert(recent.begin(), s.off);
        budget -= s.ll + s.ml;
        seqs.push_back(s);
    }
    seqs.push_back({std::min<uint32_t>(budget, static_cast<uint32_t>(pick(100))), 0, 0});
    return seqs;
}

// Literal bytes: from a small skewed alphabet, or uniform.
Bytes random_literals(std::mt19937_64& rng, size_t n) {
    Bytes out(n);
    const unsigned shape = static_cast<unsigned>(rng() % 4);
    std::geometric_distribution<int> geo(shape == 0 ? 0.05 : 0.3);
    const uint8_t base = static_cast<uint8_t>(rng());
    for (auto& b : out) {
        b = shape == 3 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(base + std::min(geo(rng), 255));
    }
    return out;
}

// Decompresses a block stream; none when this build cannot decode coded
// blocks yet.
std::optional<Bytes> restore(const Bytes& stream) {
    auto r = decompress(stream.data(), stream.size());
    if (!r.ok() && r.error().text() &&
        std::string(r.error().text()) == "coded blocks are not supported by this build") {
        return std::nullopt;
    }
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::optional<Bytes>(std::move(*r)) : std::optional<Bytes>(Bytes{});
}

// A greedy LZ parse of d[from, to) with 4-byte hashing over everything
// before it; appends the literals.
std::vector<Sequence> greedy_parse(const Buf& d, size_t from, size_t to, std::vector<uint32_t>& head, Bytes& lits) {
    std::vector<Sequence> seqs;
    size_t anchor = from, p = from;
    while (p + 4 <= to) {
        uint32_t v;
        std::memcpy(&v, d.data() + p, 4);
        const uint32_t h = (v * 2654435761u) >> 16;
        const size_t cand = head[h];
        head[h] = static_cast<uint32_t>(p + 1);
        if (cand && p + 1 - cand < (size_t{1} << 24) && std::memcmp(d.data() + cand - 1, d.data() + p, 4) == 0) {
            const size_t q = cand - 1;
            size_t len = 4;
            while (p + len < to && d[q + len] == d[p + len]) ++len;
            seqs.push_back(
                {static_cast<uint32_t>(p - anchor), static_cast<uint32_t>(len), static_cast<uint32_t>(p - q)});
            lits.insert(lits.end(), d.begin() + static_cast<std::ptrdiff_t>(anchor),
                        d.begin() + static_cast<std::ptrdiff_t>(p));
            p += len;
            anchor = p;
        } else {
            ++p;
        }
    }
    seqs.push_back({static_cast<uint32_t>(to - anchor), 0, 0});
    lits.insert(lits.end(), d.begin() + static_cast<std::ptrdiff_t>(anchor),
                d.begin() + static_cast<std::ptrdiff_t>(to));
    return seqs;
}

// ---------------------------------------------------------------- rows

TEST(V7EncodeRows, RepeatOffsetsAtTheBlockStart) {
    struct Case {
        uint32_t ll, off;
        uint8_t of;
        Reps after;
    };
    const Case cases[] = {
        {0, 1, 2, {1, 4, 8}},  // rep0 after no literals is written as code 2
        {0, 4, 0, {4, 1, 8}},  // rep1 -> code 0
        {0, 8, 1, {8, 1, 4}},  // rep2 -> code 1
        {3, 1, 0, {1, 4, 8}},
        {3, 4, 1, {4, 1, 8}},
        {3, 8, 2, {8, 1, 4}},
        {3, 5, 5, {5, 1, 4}},
    };
    for (const Case& c : cases) {
        Reps reps = FIRST_REPS;
        const Row r = make_row(c.ll, 10, c.off, reps);
        EXPECT_EQ(r.of, c.of) << c.ll << " " << c.off;
        EXPECT_EQ(reps, c.after) << c.ll << " " << c.off;
    }
    // A new offset of 1 once no repeat is 1: code 3 without extra bits.
    Reps reps = {9, 4, 8};
    const Row r = make_row(2, 3, 1, reps);
    EXPECT_EQ(r.of, 3);
    EXPECT_EQ(r.extra_bits(), 0u);
    EXPECT_EQ(reps, (Reps{1, 9, 4}));
}

TEST(V7EncodeRows, CodesAndExtras) {
    struct Case {
        uint32_t ll, ml, off;
        Row row;
    };
    const Case cases[] = {
        {5, 0, 0, {5, 0, 0, 0}},
        {100, 0, 0, {25, 0, 0, 36 | uint64_t{6} << 57}},
        {0, 131, 1, {0, 43, 2, uint64_t{7} << 57}},
        {0, 130, 1, {0, 42, 2, 31 | uint64_t{5} << 57}},
        {16, 3, 1, {16, 0, 0, uint64_t{1} << 57}},
        {17, 35, 1, {16, 32, 0, 1 | uint64_t{2} << 57}},
        {262144, 0, 0, {37, 0, 0, uint64_t{18} << 57}},
        {63, 262144, 1000, {24, 53, 12, 15 | (262141 - 131072) << 4 | uint64_t{1000 - 512} << 21 |
                                             uint64_t{4 + 17 + 9} << 57}},
        {0, 34, (1u << 27) - 1, {0, 31, 29, ((uint64_t{1} << 26) - 1) | uint64_t{26} << 57}},
    };
    for (const Case& c : cases) {
        Reps reps = FIRST_REPS;
        EXPECT_EQ(make_row(c.ll, c.ml, c.off, reps), c.row) << c.ll << " " << c.ml << " " << c.off;
    }
}

TEST(V7EncodeRows, RowsMatchTheCodeTables) {
    // Every literal and match length against the format's own code lookup.
    const v7_format::CodeTable llt = v7_format::ll_table(9), mlt = v7_format::ml_table(9);
    for (uint32_t v = 3; v <= MAX_BLOCK_SIZE; ++v) {
        Reps reps = FIRST_REPS;
        const Row r = make_row(v, v, 1, reps);
        ASSERT_EQ(r.ll, v7_format::ll_code(v)) << v;
        ASSERT_EQ(r.ml, v7_format::ml_code(v)) << v;
        const unsigned lb = llt.codes[r.ll].extra, mb = mlt.codes[r.ml].extra;
        ASSERT_EQ(r.extra_bits(), lb + mb);
        ASSERT_EQ(r.extras & ((uint64_t{1} << lb) - 1), v - llt.codes[r.ll].baseline);
        ASSERT_EQ((r.extras >> lb) & ((uint64_t{1} << mb) - 1), v - mlt.codes[r.ml].baseline);
    }
}

TEST(V7EncodeDeathTest, SequenceBeyondTheBlockBound) {
    // 17 + 16 + 26 extra bits.
    const std::vector<Sequence> seqs = {{131072, 131072, 1u << 26}, {0, 0, 0}};
    Bytes lits(131072, 0);
    Tables tables;
    EncScratch scratch;
    Bytes payload;
    EXPECT_DEATH(encode_block_with(seqs, lits, 0, tables, scratch, true, payload), kSequenceBound);
}

// ---------------------------------------------------------------- helpers of the Part

TEST(V7EncodeHelpers, Hist8BothPaths) {
    for (size_t n : {0, 1, 2047, 2048, 2049, 10007}) {
        std::mt19937_64 rng(n);
        std::vector<uint8_t> codes(n);
        for (auto& c : codes) c = static_cast<uint8_t>(rng() % 64);
        std::array<uint32_t, 64> want{}, got;
        got.fill(77);
        for (uint8_t c : codes) ++want[c];
        hist8(got, codes);
        EXPECT_EQ(got, want) << n;
    }
}

TEST(V7EncodeDeathTest, Hist8RefusesBytesPastTheAlphabets) {
    std::array<uint32_t, 64> h;
    for (size_t n : {10, 5000}) {
        std::vector<uint8_t> codes(n, 3);
        codes[n / 2] = 64;
        EXPECT_DEATH(hist8(h, codes), "");
    }
}

TEST(V7EncodeHelpers, CountTable) {
    const std::vector<uint16_t> one = {1024, 0, 0};
    Bytes out;
    write_tans_table(one, 3, out);
    EXPECT_EQ(out, from_hex("03 0B 00 00"));
    out.clear();
    write_tans_table({}, 0, out);
    EXPECT_EQ(out, from_hex("00"));
    // Read back by the decoder's table reader.
    const std::vector<uint16_t> mixed = {616, 204, 0, 1, 2, 3, 198};
    out.clear();
    write_tans_table(mixed, mixed.size(), out);
    std::array<uint16_t, tans::MAX_SYMBOLS> back{};
    auto used = v7_decode::tans_counts(out.data(), out.size(), true, mixed.size(), back);
    ASSERT_TRUE(used.ok());
    EXPECT_EQ(*used, out.size());
    EXPECT_TRUE(std::equal(mixed.begin(), mixed.end(), back.begin()));
}

TEST(V7EncodeHelpers, ReserveFor) {
    EncScratch s;
    s.reserve_for(1000);
    EXPECT_GE(s.ll_codes.capacity(), 252u);
    EXPECT_GE(s.extras.capacity(), 252u);
}

TEST(V7EncodeHelpers, SeqEncBuildsOnceAndCaches) {
    Tables t;
    std::vector<uint16_t> c(38, 0);
    c[0] = 1024;
    t.ll_counts = Shared<std::vector<uint16_t>>::make(c);
    c.resize(54);
    t.ml_counts = Shared<std::vector<uint16_t>>::make(c);
    c.resize(30);
    t.of_counts = Shared<std::vector<uint16_t>>::make(c);
    const SeqEncodeTables* first = &t.seq_enc();
    EXPECT_EQ(first, &t.seq_enc());
    EXPECT_EQ(first->at(1).state.size(), tans::L);
}

// ---------------------------------------------------------------- exact payloads

TEST(V7EncodePayload, AllRawBlock) {
    // "abc" then a 6-byte match at a new offset 3: every section raw, one
    // extra bit (the offset's).
    Tables tables;
    EncScratch scratch;
    Bytes payload;
    const std::vector<Sequence> seqs = {{3, 6, 3}, {0, 0, 0}};
    encode_block_with(seqs, from_hex("616263"), 0, tables, scratch, true, payload);
    EXPECT_EQ(payload, from_hex("00 03 02 02 02  616263  0300 0300 0400  01"));
    EXPECT_FALSE(tables.literal_lengths.has_value());
    EXPECT_FALSE(tables.has_counts());
}

TEST(V7EncodePayload, OneRepeatedLiteral) {
    // 64 copies of 'a': a Huffman table giving 'a' a 1-bit code (runs of
    // absent values around it), and 64 zero bits.
    Tables tables;
    EncScratch scratch;
    Bytes payload;
    const std::vector<Sequence> seqs = {{64, 0, 0}};
    encode_block_with(seqs, Bytes(64, 'a'), 0, tables, scratch, true, payload);
    EXPECT_EQ(payload, from_hex("01 1A 01 01 01"
                                "F0F0F0F0F0F0 00 01 0F0F0F0F0F0F0F0F0F 0D"
                                "0000000000000000"
                                "19 00 00"
                                "00"));
    ASSERT_TRUE(tables.literal_lengths.has_value());
    EXPECT_EQ((*tables.literal_lengths)['a'], 1);
    EXPECT_TRUE(tables.literal_codes);
}

TEST(V7EncodePayload, DictionaryTagAndVersion8Form) {
    const std::vector<Sequence> seqs = {{3, 6, 3}, {0, 0, 0}};
    Tables tables;
    EncScratch scratch;
    Bytes payload;
    encode_block_with(seqs, from_hex("616263"), 0x01020304, tables, scratch, true, payload);
    EXPECT_EQ(payload, from_hex("80 04030201 03 02 02 02  616263  0300 0300 0400  01"));

    // Version 8: 26-byte sub-header, extras as 7 three-byte lengths, eight
    // streams and 8 zero bytes.
    payload.clear();
    encode_block_with(seqs, from_hex("616263"), 0, tables, scratch, false, payload);
    EXPECT_EQ(payload, from_hex("00 00 00000000 03000000 02000000 02000000 02000000 1E000000"
                                "616263 0300 0300 0400"
                                "010000 000000 000000 000000 000000 000000 000000"
                                "01 0000000000000000"));
}

TEST(V7EncodePayload, EmptyParts) {
    Tables tables;
    EncScratch scratch;
    Bytes payload = {0xAA};  // appended behind what is there
    encode_block_with({}, {}, 0, tables, scratch, true, payload);
    EXPECT_EQ(payload, from_hex("AA 00 00 00 00 00"));

    // One literals-only sequence: 1-byte raw code sections, extras only the
    // literal length's.
    payload.clear();
    const Bytes lits = test::random_bytes(300, 5);
    encode_block_with(std::vector<Sequence>{{300, 0, 0}}, lits, 0, tables, scratch, true, payload);
    const v7_format::SubHeader h = header_of(payload);
    EXPECT_EQ(h.mode, 0);
    EXPECT_EQ(h.literals_size, 300u);
    EXPECT_EQ(h.ll_size + h.ml_size + h.of_size, 3u);
    EXPECT_EQ(h.rest, 1u);  // 300 = 256 + 44 in 8 bits
    EXPECT_EQ(payload.back(), 44);
}

// ---------------------------------------------------------------- literal decisions

TEST(V7EncodeLiterals, ShortSectionsAreRaw) {
    // Without a kept table 63 literals are raw whatever they are; 64 are weighed.
    for (size_t n : {63, 64}) {
        Tables tables;
        EncScratch scratch;
        Reader reader;
        const Bytes payload =
            encode_and_check({{static_cast<uint32_t>(n), 0, 0}}, Bytes(n, 'x'), tables, scratch, reader);
        EXPECT_EQ(header_of(payload).mode & 1, n == 64 ? 1 : 0) << n;
    }
    // A covering kept table is taken from 8 literals on.
    for (size_t n : {7, 8}) {
        Tables tables;
        EncScratch scratch;
        Reader reader;
        encode_and_check({{200, 0, 0}}, Bytes(200, 'x'), tables, scratch, reader);
        const Bytes payload =
            encode_and_check({{static_cast<uint32_t>(n), 0, 0}}, Bytes(n, 'x'), tables, scratch, reader);
        const v7_format::SubHeader h = header_of(payload);
        EXPECT_EQ(h.mode & 1, n == 8 ? 1 : 0) << n;
        EXPECT_EQ(h.reuse & 1, n == 8 ? 1 : 0) << n;
    }
}

TEST(V7EncodeLiterals, KeptTableSurvivesRawSections) {
    Tables tables;
    EncScratch scratch;
    Reader reader;
    std::mt19937_64 rng(3);
    Bytes text(3000);
    for (auto& b : text) b = static_cast<uint8_t>('a' + rng() % 6);
    encode_and_check({{3000, 0, 0}}, text, tables, scratch, reader);
    const auto kept = tables.literal_codes;
    ASSERT_TRUE(kept);
    // Uniform bytes do not pay: raw, and the kept table stays.
    const Bytes noise = test::random_bytes(3000, 1);
    EXPECT_EQ(header_of(encode_and_check({{3000, 0, 0}}, noise, tables, scratch, reader)).mode & 1, 0);
    EXPECT_EQ(tables.literal_codes, kept);
    // A later block still reuses it.
    Bytes more(100);
    for (auto& b : more) b = static_cast<uint8_t>('a' + rng() % 6);
    const v7_format::SubHeader h = header_of(encode_and_check({{100, 0, 0}}, more, tables, scratch, reader));
    EXPECT_EQ(h.mode & 1, 1);
    EXPECT_EQ(h.reuse & 1, 1);
    EXPECT_EQ(tables.literal_codes, kept);
}

TEST(V7EncodeLiterals, KeptTableWinsTies) {
    // Kept lengths 1, 2, 2 for 'a', 'b', 'c'. Counts 1500, 1500, r with r
    // largest give new lengths 2, 2, 1: the kept table costs r - 1500 bits
    // more, and the new table takes 19 bytes (152 bits). r = 1652 is a tie,
    // which keeps the table.
    for (uint32_t r : {1652u, 1653u}) {
        Tables tables;
        EncScratch scratch;
        Reader reader;
        Bytes first;
        first.insert(first.end(), 64, 'a');
        first.insert(first.end(), 32, 'b');
        first.insert(first.end(), 32, 'c');
        encode_and_check({{128, 0, 0}}, first, tables, scratch, reader);
        Bytes second;
        second.insert(second.end(), 1500, 'a');
        second.insert(second.end(), 1500, 'b');
        second.insert(second.end(), r, 'c');
        const uint32_t n = static_cast<uint32_t>(second.size());
        const v7_format::SubHeader h = header_of(encode_and_check({{n, 0, 0}}, second, tables, scratch, reader));
        EXPECT_EQ(h.mode & 1, 1);
        EXPECT_EQ(h.reuse & 1, r == 1652 ? 1 : 0) << r;
        EXPECT_EQ((*tables.literal_lengths)['c'], r == 1652 ? 2 : 1);
    }
}

// ---------------------------------------------------------------- code decisions

TEST(V7EncodeCodes, FreshTablesMustBeatRawBytes) {
    // One LL code: a count table of 1 + 21 bytes and no coded bits, so the
    // list is tANS-coded from 23 sequences on (at 22 the estimate ties). One
    // ML code: 1 + 29 bytes, from 31 on.
    for (size_t count : {21, 22, 29, 30}) {
        Tables tables;
        EncScratch scratch;
        Reader reader;
        const auto seqs = short_repeats(count);
        const v7_format::SubHeader h = header_of(encode_and_check(seqs, {}, tables, scratch, reader));
        const size_t n = count + 1;
        EXPECT_EQ((h.mode & v7_format::MODE_TANS_LL) != 0, n >= 23) << n;
        EXPECT_EQ((h.mode & v7_format::MODE_TANS_ML) != 0, n >= 31) << n;
    }
}

TEST(V7EncodeCodes, ReuseAndItsUndoing) {
    Tables tables;
    EncScratch scratch;
    Reader reader;
    // Block A: mostly (1, 3, 1), one new offset 600 (OF code 12, count 1) and
    // one repeat of 1 behind it (code 1).
    std::vector<Sequence> a(1000, Sequence{1, 3, 1});
    a.push_back({1, 3, 600});
    a.insert(a.end(), 1000, Sequence{1, 3, 1});
    a.push_back({0, 0, 0});
    Bytes lits(literal_total(a), 'z');
    v7_format::SubHeader h = header_of(encode_and_check(a, lits, tables, scratch, reader));
    EXPECT_EQ(h.mode & v7_format::MODE_TANS_ALL, v7_format::MODE_TANS_ALL);
    EXPECT_EQ(h.reuse & 2, 0);
    ASSERT_TRUE(tables.has_counts());
    EXPECT_FALSE(tables.encode_tables);
    const auto kept_ll = tables.ll_counts;

    // Block B, few sequences of the same kind: the kept counts are reused.
    std::vector<Sequence> b(100, Sequence{1, 3, 1});
    b.push_back({0, 0, 0});
    lits.assign(literal_total(b), 'z');
    h = header_of(encode_and_check(b, lits, tables, scratch, reader));
    EXPECT_EQ(h.mode & v7_format::MODE_TANS_ALL, v7_format::MODE_TANS_ALL);
    EXPECT_EQ(h.reuse & 2, 2);
    EXPECT_EQ(tables.ll_counts, kept_ll);
    EXPECT_TRUE(tables.encode_tables);  // built on first reuse

    // Block C: every offset is new with OF code 12, which the kept counts
    // give 10 bits; under reuse that list comes out raw, so the block is
    // coded again with fresh counts, all lists raw at this size.
    std::vector<Sequence> c;
    for (uint32_t i = 0; i < 10; ++i) c.push_back({1, 3, 600 + i});
    c.push_back({0, 0, 0});
    lits.assign(literal_total(c), 'z');
    h = header_of(encode_and_check(c, lits, tables, scratch, reader));
    EXPECT_EQ(h.mode & v7_format::MODE_TANS_ALL, 0);
    EXPECT_EQ(h.reuse & 2, 0);
    EXPECT_FALSE(tables.has_counts());
    EXPECT_FALSE(tables.encode_tables);

    // Block D, like B: nothing to reuse any more.
    lits.assign(literal_total(b), 'z');
    h = header_of(encode_and_check(b, lits, tables, scratch, reader));
    EXPECT_EQ(h.reuse & 2, 0);
}

TEST(V7EncodeCodes, LongListsWeighKeptAgainstFreshCounts) {
    Tables tables;
    EncScratch scratch;
    Reader reader;
    std::mt19937_64 rng(11);
    // Same statistics twice: the kept counts win (no table to pay for).
    auto parse = [&](double p_new) {
        std::vector<Sequence> s;
        for (int i = 0; i < 3000; ++i) {
            const bool fresh = std::bernoulli_distribution(p_new)(rng);
            s.push_back({static_cast<uint32_t>(rng() % 8), static_cast<uint32_t>(3 + rng() % 12),
                         fresh ? static_cast<uint32_t>(16 + rng() % 4000) : 1});
        }
        s.push_back({0, 0, 0});
        return s;
    };
    auto first = parse(0.5);
    Bytes lits(literal_total(first), 'q');
    encode_and_check(first, lits, tables, scratch, reader);
    ASSERT_TRUE(tables.has_counts());
    auto same = parse(0.5);
    lits.assign(literal_total(same), 'q');
    EXPECT_EQ(header_of(encode_and_check(same, lits, tables, scratch, reader)).reuse & 2, 2);
    // Very different statistics (still covered): fresh counts pay.
    auto other = parse(0.02);
    lits.assign(literal_total(other), 'q');
    const auto before = tables.ll_counts;
    EXPECT_EQ(header_of(encode_and_check(other, lits, tables, scratch, reader)).reuse & 2, 0);
    EXPECT_NE(tables.ll_counts, before);
}

// ---------------------------------------------------------------- round trips

TEST(V7EncodeRoundTrip, StreamLayoutBoundaries) {
    // 1024 symbols make one stream, 1025 eight with a table, for literals
    // and for the code and extras sections.
    for (size_t n : {1023, 1024, 1025, 1026}) {
        Tables tables;
        EncScratch scratch;
        Reader reader;
        std::mt19937_64 rng(n);
        Bytes lits(n);
        for (auto& b : lits) b = static_cast<uint8_t>('a' + rng() % 9);
        encode_and_check({{static_cast<uint32_t>(n), 0, 0}}, lits, tables, scratch, reader);

        std::vector<Sequence> seqs;
        for (size_t i = 0; i + 1 < n; ++i) {
            seqs.push_back({static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>(3 + rng() % 40),
                            static_cast<uint32_t>(1 + rng() % 5000)});
        }
        seqs.push_back({5, 0, 0});
        Bytes l2(literal_total(seqs), 'k');
        encode_and_check(seqs, l2, tables, scratch, reader);
    }
}

TEST(V7EncodeRoundTrip, RandomParsesInRuns) {
    // Runs of blocks sharing tables; every form of every section, at every
    // code boundary and with offsets up to the largest code. Both payload
    // forms.
    for (bool compact : {true, false}) {
        std::mt19937_64 rng(compact ? 1 : 2);
        for (int run = 0; run < 12; ++run) {
            Tables tables;
            EncScratch scratch;
            Reader reader;
            reader.version = compact ? 9 : 8;
            const uint32_t max_off = compact ? (1u << 27) - 1 : (1u << 23) - 1;
            for (int block = 0; block < 6; ++block) {
                const size_t count = std::array<size_t, 6>{0, 5, 100, 600, 1100, 4000}[rng() % 6];
                const auto seqs = random_parse(rng, count, max_off);
                const Bytes lits = random_literals(rng, literal_total(seqs));
                encode_and_check(seqs, lits, tables, scratch, reader, compact);
                if (HasFailure()) return;
            }
        }
    }
}

TEST(V7EncodeRoundTrip, RowsFromAFinderGiveTheSamePayload) {
    // Rows pushed one by one (as a finder writes them) against the sequence
    // entry point.
    std::mt19937_64 rng(5);
    const auto seqs = random_parse(rng, 2000, 1u << 20);
    const Bytes lits = random_literals(rng, literal_total(seqs));
    Tables t1, t2;
    EncScratch s1, s2;
    Bytes p1, p2;
    encode_block_with(seqs, lits, 0, t1, s1, true, p1);
    s2.clear_rows();
    s2.reserve_for(MAX_BLOCK_SIZE);
    Reps reps = FIRST_REPS;
    for (const Sequence& s : seqs) s2.push(make_row(s.ll, s.ml, s.off, reps));
    encode_block_coded(lits, 0, t2, s2, true, p2);
    EXPECT_EQ(p1, p2);
}

// Blocks with data behind them, written as a block stream and restored by the
// library's decompressor (when this build has the coded-block decoder).
TEST(V7EncodeRoundTrip, DecompressRandomRuns) {
    std::mt19937_64 rng(9);
    Bytes stream;
    Buf data;
    Tables tables;
    EncScratch scratch;
    Reader reader;
    // A first block of literals gives the matches something to copy.
    const Bytes seed = random_literals(rng, 1000);
    data = seed;
    write_coded_block(data.data(), data.size(), 1, 1000, format::FLAG_STREAM_START,
                      encode_and_check({{1000, 0, 0}}, seed, tables, scratch, reader), stream);
    for (int block = 0; block < 10; ++block) {
        // The data follow the parse: literals drawn, matches copied from
        // anywhere before them in the stream.
        const size_t start = data.size();
        auto seqs = random_parse(rng, std::array<size_t, 4>{3, 300, 1500, 3000}[block % 4], 1u << 20);
        const Bytes lits = random_literals(rng, literal_total(seqs));
        size_t li = 0;
        for (Sequence& s : seqs) {
            data.insert(data.end(), lits.begin() + static_cast<std::ptrdiff_t>(li),
                        lits.begin() + static_cast<std::ptrdiff_t>(li + s.ll));
            li += s.ll;
            if (s.ml == 0) continue;
            if (s.off > data.size()) s.off = static_cast<uint32_t>(1 + rng() % data.size());
            for (uint32_t k = 0; k < s.ml; ++k) data.push_back(data[data.size() - s.off]);
        }
        ASSERT_LE(data.size() - start, MAX_BLOCK_SIZE);
        Bytes payload = encode_and_check(seqs, lits, tables, scratch, reader);
        write_coded_block(data.data() + start, data.size() - start, static_cast<uint32_t>(seqs.size()),
                          static_cast<uint32_t>(lits.size()), 0, payload, stream);
    }
    auto back = restore(stream);
    if (!back) GTEST_SKIP() << "no coded-block decoder in this build";
    EXPECT_TRUE(*back == data);
}

TEST(V7EncodeRoundTrip, RealFiles) {
    struct Source {
        const char* dir;
        size_t limit;
        double ratio;  // the coded size stays below this share
    };
    bool decoded_any = false;
    for (const Source& src : {Source{"/usr/include", 3 << 20, 0.5}, Source{"/usr/bin", 2 << 20, 0.8}}) {
        const Buf d = test::corpus(src.dir, src.limit);
        if (d.empty()) continue;
        std::vector<uint32_t> head(1 << 16, 0);
        Tables tables;
        EncScratch scratch;
        Reader reader;
        Bytes stream;
        std::mt19937_64 rng(d.size());
        size_t coded = 0;
        for (size_t p = 0; p < d.size();) {
            // Full blocks mostly, some short ones.
            const size_t len = std::min<size_t>(d.size() - p, rng() % 4 == 0 ? 1 + rng() % 70000 : MAX_BLOCK_SIZE);
            Bytes lits;
            const auto seqs = greedy_parse(d, p, p + len, head, lits);
            const Bytes payload = encode_and_check(seqs, lits, tables, scratch, reader);
            write_coded_block(d.data() + p, len, static_cast<uint32_t>(seqs.size()), static_cast<uint32_t>(lits.size()),
                              p == 0 ? format::FLAG_STREAM_START : 0, payload, stream);
            coded += payload.size();
            p += len;
            if (HasFailure()) return;
        }
        EXPECT_LT(static_cast<double>(coded), src.ratio * static_cast<double>(d.size())) << src.dir;
        auto back = restore(stream);
        if (!back) continue;
        decoded_any = true;
        EXPECT_TRUE(*back == d) << src.dir;
    }
    if (!decoded_any) GTEST_SKIP() << "no coded-block decoder in this build (payloads checked)";
}

}  // namespace
}  // namespace zarn::v7_encode
