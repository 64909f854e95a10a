/*
 * Exercises the v7 container format: sub-header encoding in a fixed form and a compact varint
 * form, the placement of the payload sections behind the header, sub-stream splitting, the
 * literal-length, match-length and offset code tables for versions 7, 8 and 9, and repeat-offset
 * resolution. Each test builds bytes with from_hex or a SubHeader writer, hands them to a parser,
 * and checks fields, lengths or the exact CodecError text. The expected hex strings fix the byte
 * layouts. The fixed form is mode, reuse, then the tag and five sizes as little-endian 32-bit
 * words. The compact form is a flags byte, an optional tag, and LEB128-style varints.
 */
#include "v7_format.h"

#include <gtest/gtest.h>

#include "support.h"

namespace zarn::v7_format {
namespace {

using test::from_hex;

// Sizes are chosen so that 300 and 70000 need multi-byte varints and ml_size 0 is a zero field.
SubHeader sample() {
    SubHeader h;
    h.tag = 0;
    h.literals_size = 300;
    h.ll_size = 5;
    h.ml_size = 0;
    h.of_size = 70000;
    h.rest = 9;
    h.mode = MODE_HUFFMAN_LITERALS | MODE_TANS_OF;
    h.reuse = REUSE_LITERALS;
    return h;
}

// Compares every field the tests set, so a round trip can be checked in one expression.
bool same(const SubHeader& a, const SubHeader& b) {
    return a.tag == b.tag && a.literals_size == b.literals_size && a.ll_size == b.ll_size && a.ml_size == b.ml_size &&
           a.of_size == b.of_size && a.rest == b.rest && a.mode == b.mode && a.reuse == b.reuse;
}

// ---------------------------------------------------------------- sub-headers

TEST(V7SubHeader, FixedForm) {
    SubHeader h = sample();
    h.tag = 0x01020304;
    Bytes out;
    h.write(out);
    // Mode 0x09 and reuse 0x01 come first, then the tag, 300 as 2C010000, 5, 0, 70000 as 70110100
    // and rest 9, for 26 bytes in all.
    EXPECT_EQ(out, from_hex("09 01 04030201 2C010000 05000000 00000000 70110100 09000000"));
    // The payload after the header is sized to exactly the five sizes, with no padding in this
    // form.
    out.resize(out.size() + 300 + 5 + 70000 + 9, 0);
    auto back = SubHeader::parse_fixed(out.data(), out.size());
    ASSERT_TRUE(back);
    EXPECT_TRUE(same(*back, h));
    // Bits the readers ignore are kept as read; users mask them.
    EXPECT_FALSE(SubHeader::parse_fixed(out.data(), out.size() - 1));
    EXPECT_FALSE(SubHeader::parse_fixed(out.data(), 25));
}

TEST(V7SubHeader, CompactForm) {
    const SubHeader h = sample();
    Bytes out;
    h.write_compact(out);
    // The flags byte 0x19 holds mode 9 in the low nibble and reuse 1 in bits 4-5. The varints
    // follow: 300 as AC02, 5, 0, and 70000 as F0A204 (0x70, 0x22, 4 in 7-bit groups); rest is not
    // written.
    EXPECT_EQ(out, from_hex("19 AC02 05 00 F0A204"));
    const size_t header = out.size();
    // The parser derives rest as the bytes left after the header, the four sizes and PAD, which is
    // 9 here.
    out.resize(header + 300 + 5 + 70000 + 9 + PAD, 0);
    auto back = SubHeader::parse_compact(out.data(), out.size(), PAD);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->second, header);
    EXPECT_TRUE(same(back->first, h));

    SubHeader t = h;
    t.tag = 7;
    out.clear();
    t.write_compact(out);
    // A nonzero tag sets bit 7 (0x19 | 0x80 = 0x99) and puts the tag as a little-endian word right
    // after the flags byte.
    EXPECT_EQ(out, from_hex("99 07000000 AC02 05 00 F0A204"));
}

// Every accepted case ends in eight zero padding bytes, and len is the header length alone. For
// "8080808010" the five-byte varint's only set bit is 2^32, which falls off to 0; len 9 is the
// flags byte plus 5 plus three one-byte varints. "00 00 00 00" holds only three of the four
// varints.
TEST(V7SubHeader, CompactReads) {
    struct Case {
        const char* hex;
        bool ok;
        uint32_t tag = 0, rest = 0;
        uint8_t mode = 0, reuse = 0;
        size_t len = 0;
    } cases[] = {
        {"", false},
        {"0F 00 00 00 00 0000000000000000", true, 0, 0, 0x0F, 0, 5},
        {"4F 00 00 00 00 0000000000000000", true, 0, 0, 0x0F, 0, 5},            // bit 6 is ignored
        {"3A 00 00 00 00 AABB 0000000000000000", true, 0, 2, 0x0A, 3, 5},       // rest from the length
        {"80 01000000 00 00 00 00 0000000000000000", true, 1, 0, 0, 0, 9},
        {"80 010000", false},                                                 // tag cut short
        {"00 01 00 00 00 0000000000000000", false},                           // sizes exceed: rest < 0
        {"00 8080808010 00 00 00 0000000000000000", true, 0, 0, 0, 0, 9},     // bits past 32 fall off
        {"00 8080808080 00 00 00 0000000000000000", false},                   // fifth byte with its top bit
        {"00 00 00 00", false},                                               // runs out before a varint
        {"00 00 00 00 80", false},                                            // a varint runs past the end
        {"00 00 00 00 00 00000000000000", false},                              // padding missing a byte
    };
    for (const auto& c : cases) {
        Bytes b = from_hex(c.hex);
        auto r = SubHeader::parse_compact(b.data(), b.size(), PAD);
        ASSERT_EQ(r.has_value(), c.ok) << c.hex;
        // For a rejected input only the absence of a result is checked.
        if (!c.ok) continue;
        EXPECT_EQ(r->first.tag, c.tag) << c.hex;
        EXPECT_EQ(r->first.rest, c.rest) << c.hex;
        EXPECT_EQ(r->first.mode, c.mode) << c.hex;
        EXPECT_EQ(r->first.reuse, c.reuse) << c.hex;
        EXPECT_EQ(r->second, c.len) << c.hex;
    }
}

// ---------------------------------------------------------------- sections

TEST(V7Sections, PlacedInOrder) {
    // Version 9: readable bytes run to the end of the padded payload.
    Bytes p = from_hex("00 02 01 03 00 AAAA BB CCCCCC DDDD 0000000000000000");
    // The compact header gives literals 2, ll 1, ml 3 and of 0, so rest is the two DD bytes before
    // the eight padding bytes.
    auto s = place_sections(p.data(), p.size(), 9);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->header_len, 5u);
    EXPECT_EQ(s->literals.data, p.data() + 5);
    EXPECT_EQ(s->literals.size, 2u);
    EXPECT_EQ(s->literals.readable, p.size() - 5);
    EXPECT_EQ(s->ll.data, p.data() + 7);
    EXPECT_EQ(s->ml.data, p.data() + 8);
    EXPECT_EQ(s->of.size, 0u);
    EXPECT_EQ(s->of.data, p.data() + 11);
    // An empty offset section takes no bytes, so extras begins at the same address.
    EXPECT_EQ(s->extras.data, p.data() + 11);
    EXPECT_EQ(s->extras.size, 2u);
    // 10 is the two extras bytes plus the eight padding bytes.
    EXPECT_EQ(s->extras.readable, 10u);

    // Versions 7 and 8: each section's readable bytes are its own.
    SubHeader h;
    h.literals_size = 2;
    h.ll_size = 1;
    h.rest = 3;
    Bytes q;
    h.write(q);
    // Six bytes are exactly 2 + 1 + 3 for the literals, ll and extras, with no padding.
    q.resize(q.size() + 6, 0x55);
    for (unsigned v : {7u, 8u}) {
        s = place_sections(q.data(), q.size(), v);
        ASSERT_TRUE(s.ok());
        // The 26-byte fixed header plus 2 literal bytes puts ll at offset 28.
        EXPECT_EQ(s->ll.data, q.data() + 28);
        EXPECT_EQ(s->ll.readable, 1u);
        EXPECT_EQ(s->extras.data, q.data() + 29);
        EXPECT_EQ(s->extras.readable, 3u);
    }
}

// Each failure reports the same error. In the second case the 2 real bytes plus padding would hold
// 5, so padding does not count toward sizes. In the last case the sizes total 4·(2^32−1)+4, which
// is 0 modulo 2^32 and would match the empty payload, so the sums are not taken in 32 bits.
TEST(V7Sections, LayoutErrors) {
    struct Case {
        const char* hex;
        unsigned version;
    } cases[] = {
        {"", 9},
        {"00 05 00 00 00 AAAA 0000000000000000", 9},  // literals past the payload
        {"80 00", 9},                                 // tag cut short
        {"", 7},
        {"00 00 00000000 00000000 00000000 00000000 00000000", 8},           // 25 bytes
        {"00 00 00000000 01000000 00000000 00000000 00000000 00000000", 8},  // literals past the end
        {"00 00 00000000 00000000 00000000 00000000 00000000 01000000", 7},  // extras past the end
        {"00 00 00000000 00000000 00000000 00000000 00000000 00000000 AA", 8},  // a byte left over
        {"00 00 00000000 FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF 04000000", 7},     // sums wrap in 32 bits
    };
    for (const auto& c : cases) {
        Bytes b = from_hex(c.hex);
        auto s = place_sections(b.data(), b.size(), c.version);
        ASSERT_FALSE(s.ok()) << c.hex;
        EXPECT_EQ(s.error(), CodecError::corrupted("v7: payload layout")) << c.hex;
    }
}

TEST(V7Sections, SubstreamsByVersion) {
    // Version 9 picks one stream up to 1024 symbols, eight beyond.
    Bytes b(64, 0);
    for (size_t symbols : {0, 1024}) {
        // The section here is 20 bytes out of 64, and at 0 and at 1024 symbols a single stream
        // covers all 20.
        auto r = v7_decode::substreams(b.data(), 64, 20, true, true, symbols);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->one_stream);
        EXPECT_EQ(r->streams[0].len, 20u);
    }
    auto r = v7_decode::substreams(b.data(), 64, 20, true, true, 1025);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->one_stream);
    // Past 1024 symbols the section splits into eight streams, and the eighth is left with 13 of
    // the 20 bytes.
    EXPECT_EQ(r->streams[7].len, 13u);

    struct Case {
        size_t size;
        bool v8, v9;
        const char* error;
    } cases[] = {
        {57, true, true, "v9: sub-stream table"},  // leaves no padding
        {28, true, false, "v8: sub-stream table"},
        {31, false, false, "v7: sub-stream table truncated"},
        {32, false, false, "v7: sub-stream out of section"},
    };
    for (const auto& c : cases) {
        // Every case passes 2000 symbols, so version 9 takes the eight-stream path. Size 57 leaves
        // 7 of the 64 bytes after the section.
        auto e = v7_decode::substreams(b.data(), 64, c.size, c.v8, c.v9, 2000);
        ASSERT_FALSE(e.ok()) << c.error;
        EXPECT_EQ(e.error(), CodecError::corrupted(c.error));
    }
}

// ---------------------------------------------------------------- codes

TEST(V7Codes, Alphabets) {
    struct Case {
        unsigned version;
        uint32_t ll, ml, of;
    } cases[] = {{7, 32, 32, 24}, {8, 38, 54, 26}, {9, 38, 54, 30}};
    for (const auto& c : cases) {
        EXPECT_EQ(ll_table(c.version).size, c.ll);
        EXPECT_EQ(ml_table(c.version).size, c.ml);
        EXPECT_EQ(of_table(c.version).size, c.of);
    }
}

// In version 9, literal-length codes 0-15 stand for their own values, and from code 16 the extra
// bits grow. Match-length code 0 is 3, so codes 0-31 give 3-34. Offset code 3 is the first real
// offset, with baseline 1.
TEST(V7Codes, TellingRows) {
    struct Case {
        CodeTable t;
        uint32_t code, baseline, extra;
    } cases[] = {
        {ll_table(9), 15, 15, 0},      {ll_table(9), 16, 16, 1},     {ll_table(9), 35, 65536, 16},
        {ll_table(9), 36, 131072, 17}, {ll_table(9), 37, 262144, 18}, {ml_table(9), 0, 3, 0},
        {ml_table(9), 31, 34, 0},      {ml_table(9), 52, 65539, 16}, {ml_table(9), 53, 131075, 17},
        {ll_table(7), 16, 16, 4},      {ll_table(7), 31, 524288, 19}, {ml_table(7), 15, 18, 0},
        {ml_table(7), 16, 19, 4},      {of_table(9), 3, 1, 0},        {of_table(9), 4, 2, 1},
        {of_table(9), 29, 1u << 26, 26}, {of_table(7), 23, 1u << 20, 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.t.codes[c.code].baseline, c.baseline) << c.code;
        EXPECT_EQ(c.t.codes[c.code].extra, c.extra) << c.code;
    }
    // Offset codes 0-2 carry no extra bits, because they select repeat offsets, as V7Repeats
    // shows.
    for (unsigned code = 0; code < 3; ++code) EXPECT_EQ(of_table(9).codes[code].extra, 0);
}

// Every code's range ends where the next code begins: a value has one code.
TEST(V7Codes, RangesAreContiguous) {
    for (unsigned v : {7u, 8u, 9u}) {
        for (CodeTable t : {ll_table(v), ml_table(v), of_table(v)}) {
            // Offset tables are told apart by their codes pointer; codes 0-2 are skipped because
            // repeats have no value range.
            const uint32_t first = t.codes == of_table(v).codes ? 3 : 0;
            for (uint32_t c = first; c + 1 < t.size; ++c) {
                // The sum is formed in 64 bits so it cannot wrap.
                ASSERT_EQ(t.codes[c].baseline + (uint64_t{1} << t.codes[c].extra), t.codes[c + 1].baseline)
                    << v << " " << c;
            }
        }
    }
}

TEST(V7Codes, WriterCodesCoverTheirValues) {
    auto check = [](CodeTable t, uint32_t code, uint32_t v) {
        ASSERT_LT(code, t.size) << v;
        ASSERT_GE(v, t.codes[code].baseline) << v;
        ASSERT_LT(v - t.codes[code].baseline, uint64_t{1} << t.codes[code].extra) << v;
    };
    // 2^19 is where ll code 37 ends: baseline 262144 plus 2^18.
    for (uint32_t ll = 0; ll < (1u << 19); ++ll) check(ll_table(9), ll_code(ll), ll);
    // 131075 + 2^17 is the end of ml code 53's range.
    for (uint32_t ml = 3; ml < 131075 + (1u << 17); ++ml) check(ml_table(9), ml_code(ml), ml);
    // (1 << 27) - 1 is the top of offset code 29: baseline 2^26 plus 26 extra bits.
    for (uint32_t off : {1u, 2u, 3u, 4u, 1000u, (1u << 26) - 1, 1u << 26, (1u << 27) - 1}) {
        check(of_table(9), of_code(off), off);
    }
    EXPECT_EQ(of_code(1), 3);
    // Code 4 has baseline 2 and one extra bit, so it covers 2 and 3.
    EXPECT_EQ(of_code(3), 4);
    EXPECT_EQ(ll_code(262144), 37);  // a block of literals only
}

// ---------------------------------------------------------------- repeat offsets

TEST(V7Repeats, Rules) {
    // Steps run in order on one Repeats, and each case starts from rep0 1, rep1 4, rep2 8.
    struct Step {
        uint32_t code, extra, ll;
        uint32_t off, r0, r1, r2;
    };
    struct Case {
        const char* name;
        bool rotation;
        std::vector<Step> steps;
    } cases[] = {
        {"code 0 keeps", false, {{0, 0, 5, 1, 1, 4, 8}}},
        {"code 0 ignores ll without rotation", false, {{0, 0, 0, 1, 1, 4, 8}}},
        {"code 1 swaps", false, {{1, 0, 5, 4, 4, 1, 8}}},
        {"code 2 rotates", false, {{2, 0, 5, 8, 8, 1, 4}}},
        {"new offset", false, {{5, 3, 5, 7, 7, 1, 4}, {3, 0, 0, 1, 1, 7, 1}}},
        {"rotation after literals is plain", true, {{0, 0, 1, 1, 1, 4, 8}}},
        {"rotation, ll 0: code 0 is rep1", true, {{0, 0, 0, 4, 4, 1, 8}}},
        {"rotation, ll 0: code 1 is rep2", true, {{1, 0, 0, 8, 8, 1, 4}}},
        {"rotation, ll 0: code 2 is rep0", true, {{2, 0, 0, 1, 1, 4, 8}}},
        {"rotation leaves new offsets", true, {{29, 5, 0, (1u << 26) + 5, (1u << 26) + 5, 1, 4}}},
    };
    // In "new offset", code 5 has baseline 4 and two extra bits, so extra 3 gives 7, which is
    // pushed to the front. Code 3 then gives 1 and is pushed even though 1 is already rep1,
    // leaving 1, 7, 1. With rotation, the repeat codes shift only when ll is 0.
    for (const auto& c : cases) {
        Repeats r;
        for (const auto& s : c.steps) {
            EXPECT_EQ(r.resolve(s.code, s.extra, s.ll, c.rotation), s.off) << c.name;
            EXPECT_EQ(r.rep0, s.r0) << c.name;
            EXPECT_EQ(r.rep1, s.r1) << c.name;
            EXPECT_EQ(r.rep2, s.r2) << c.name;
        }
    }
}

}  // namespace
}  // namespace zarn::v7_format
