/*
 * Tests the byte-literal Huffman coder end to end: reversed canonical codes, the bytes each bit
 * layout writes, the 11-bit decode table and what it refuses, reading both table forms, and round
 * trips through decode_section for versions 7, 8 and 9. make_section builds a table plus streams,
 * adding 8 readable padding bytes in version 9, and decode runs decode_section on an exact-size
 * copy so that any read past the readable bytes is caught. A decode can fill `saved`, and a later
 * decode with reuse set takes its table from there instead of reading one. Damaged sections must
 * fail with specific error texts, and decode_with is checked against a slow bit-by-bit model on
 * random streams.
 */
#include "huff8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support.h"

namespace zarn::huff8 {
namespace {

using test::Buf;
using test::from_hex;

// Values not listed get length 0, meaning absent; if a value is listed twice, the later entry
// wins.
Lengths lengths_of(std::initializer_list<std::pair<uint8_t, uint8_t>> entries) {
    Lengths l{};
    for (auto [b, len] : entries) l[b] = len;
    return l;
}

// Counts how often each byte value occurs; an empty buffer gives all-zero counts.
huffman::Counts histogram(const Buf& data) {
    huffman::Counts c{};
    for (uint8_t b : data) ++c[b];
    return c;
}

// A Huffman literal section as a block of `version` carries it, with the
// bytes a decoder may read behind it: 8 bytes of padding in version 9 (the
// payload's), nothing in versions 7 and 8.
struct Section {
    Buf bytes;  // section, then the readable bytes behind it
    // The section's own length; bytes from here up to readable() are padding the decoder may read
    // but must not treat as section data.
    size_t size = 0;
    size_t readable() const { return bytes.size(); }
};

void append_v7_table(const Lengths& l, Buf& out) {
    // Packs two lengths per byte, value 2k in the low nibble and 2k+1 in the high one, so each
    // length must fit in 4 bits.
    for (size_t k = 0; k < V7_TABLE_LEN; ++k) out.push_back(static_cast<uint8_t>(l[2 * k] | l[2 * k + 1] << 4));
}

// Version 7 streams carry their own padding behind a table of eight u32
// lengths; each stream equals the single stream of its share of literals.
void append_v7_streams(const Buf& lits, const Codes& codes, Buf& out) {
    Buf streams[8];
    for (size_t k = 0; k < 8; ++k) {
        Buf share;
        // Stream k takes literals k, k+8, k+16 and so on; with 3 literals, streams 3 to 7 get
        // empty shares.
        for (size_t i = k; i < lits.size(); i += 8) share.push_back(lits[i]);
        encode_with(share, codes, bits::LAYOUT_V9_SINGLE, streams[k]);
        // The 8 zero bytes count toward the stream's length, so the u32 written next includes
        // them.
        streams[k].resize(streams[k].size() + 8, 0);
        append_u32le(out, static_cast<uint32_t>(streams[k].size()));
    }
    // All eight lengths come before any stream data.
    for (const Buf& s : streams) out.insert(out.end(), s.begin(), s.end());
}

// with_table false leaves out the table, as a block coded with reused codes needs; pad fills
// version 9's 8 trailing bytes so round trips can show that their value does not matter.
Section make_section(const Buf& lits, unsigned version, bool with_table = true, uint8_t pad = 0) {
    Lengths l = huffman::build_lengths(histogram(lits));
    if (lits.empty()) l[0] = 1;  // a table needs a code; nothing uses it
    Codes codes = Codes::from_lengths(l);
    Section s;
    if (with_table) {
        // Version 7 uses the fixed nibble table; versions 8 and 9 use pack_lengths_v8.
        if (version == 7) append_v7_table(l, s.bytes);
        else huffman::pack_lengths_v8(l, s.bytes);
    }
    if (version == 7) append_v7_streams(lits, codes, s.bytes);
    else encode_with(lits, codes, layout_for(version, lits.size()), s.bytes);
    // The size is recorded before padding, so the padding counts as readable but not as part of
    // the section.
    s.size = s.bytes.size();
    if (version == 9) s.bytes.resize(s.size + 8, pad);
    return s;
}

Result<Buf> decode(const Section& s, unsigned version, size_t n, std::optional<Table>& saved, bool reuse = false) {
    Buf out(n);
    // An exact-size copy, so that a read past the readable bytes is caught.
    Buf in(s.bytes);
    // in.size() is the readable length and s.size is the section length; they differ only by
    // version 9's padding.
    ZARN_CHECK(decode_section(in.data(), in.size(), s.size, version, reuse, saved, n, out));
    return out;
}

// Uses a fresh, empty saved table with no reuse.
Result<Buf> decode(const Section& s, unsigned version, size_t n) {
    std::optional<Table> saved;
    return decode(s, version, n, saved);
}

// ------------------------------------------------------------ golden bytes

TEST(Huff8Codes, ReversedCanonicalCodes) {
    // Lengths 1, 2, 2 give the canonical codes 0, 10 and 11; each stored code has its first bit in
    // bit 0, so 10 is stored as 01.
    Codes c = Codes::from_lengths(lengths_of({{'a', 1}, {'b', 2}, {'c', 2}}));
    EXPECT_EQ(c.code['a'], 0b0u);
    EXPECT_EQ(c.code['b'], 0b01u);  // canonical 10, first bit in bit 0
    EXPECT_EQ(c.code['c'], 0b11u);
    EXPECT_EQ(c.len['b'], 2u);
    // An absent value has length 0.
    EXPECT_EQ(c.len['d'], 0u);

    Lengths l{};
    l[7] = 11;
    l[8] = 11;
    l[9] = 10;
    l[10] = 1;
    // Lengths 1, 10, 11 and 11 check that codes are assigned by length and then by value, and that
    // 10- and 11-bit codes are reversed.
    c = Codes::from_lengths(l);
    // Canonical: 10 -> 0, 9 -> 1000000000, 7 -> 10000000010, 8 -> 10000000011.
    EXPECT_EQ(c.code[10], 0u);
    EXPECT_EQ(c.code[9], 0b0000000001u);
    // 10000000010 read from its last bit to its first is 01000000001.
    EXPECT_EQ(c.code[7], 0b01000000001u);
    EXPECT_EQ(c.code[8], 0b11000000001u);
}

TEST(Huff8Encode, LayoutBytes) {
    const Codes abc = Codes::from_lengths(lengths_of({{'a', 1}, {'b', 2}, {'c', 2}}));
    const Buf lits = test::from_string("abc");
    struct Case {
        bits::Layout layout;
        std::string hex;
    } cases[] = {
        // Codes 0, 10, 11 first bit first: 0 1 0 1 1 -> 0x1A.
        {bits::LAYOUT_V9_SINGLE, "1A"},
        // Streams 0-2 hold one literal each; 3-7 are empty.
        {bits::LAYOUT_V8, "010000010000010000000000000000000000000000" "000103" "0000000000000000"},
        {bits::LAYOUT_V9, "01010100000000" "000103"},
    };
    for (const auto& c : cases) {
        // The leading 0xEE checks that encode_with appends and leaves earlier bytes alone.
        Buf out = {0xEE};
        encode_with(lits, abc, c.layout, out);
        EXPECT_EQ(out, from_hex("EE" + c.hex)) << int(c.layout);
    }
}

TEST(Huff8Encode, OneRepeatedValueIsAllZeroBits) {
    Buf lits(5000, 'x');
    // With one value present, it gets length 1 and code 0, so every literal is a single 0 bit.
    const Lengths l = huffman::build_lengths(histogram(lits));
    EXPECT_EQ(l['x'], 1);
    Codes codes = Codes::from_lengths(l);
    EXPECT_EQ(codes.code['x'], 0u);
    Buf out;
    encode_with(lits, codes, bits::LAYOUT_V9, out);
    // 625 bits a stream: 79 bytes each behind seven one-byte lengths.
    ASSERT_EQ(out.size(), 7 + 8 * 79u);
    // Only seven one-byte lengths come before the eight streams, so the last stream's size is not
    // written.
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(out[i], 79);
    for (size_t i = 7; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
}

// ------------------------------------------------------------ decode table

TEST(Huff8Table, Entries) {
    auto t = Table::build(lengths_of({{'a', 1}, {'b', 2}, {'c', 2}}));
    ASSERT_TRUE(t);
    for (size_t i = 0; i < TABLE_SIZE; ++i) {
        // Each entry is value | length << 8, indexed by the next 11 bits with the first bit in bit
        // 0. 'a' (code 0) fills every even index, 'b' (stored 01) fills indices ending in 01, and
        // 'c' fills those ending in 11; for example, index 6 gives 'a', 5 gives 'b' and 7 gives
        // 'c'.
        const uint16_t want = (i & 1) == 0 ? ('a' | 1 << 8) : (i & 3) == 1 ? ('b' | 2 << 8) : ('c' | 2 << 8);
        ASSERT_EQ((*t)[i], want) << i;
    }

    // An incomplete code leaves holes of 0.
    auto single = Table::build(lengths_of({{'z', 1}}));
    ASSERT_TRUE(single);
    // A lone 1-bit code 0 fills the even indices only; the odd ones stay 0.
    EXPECT_EQ((*single)[0], 'z' | 1 << 8);
    EXPECT_EQ((*single)[1], 0);
    EXPECT_EQ((*single)[2046], 'z' | 1 << 8);
    EXPECT_EQ((*single)[2047], 0);

    // Full 11-bit code: 2048 values would be needed; 256 of length 8 fill it.
    Lengths flat;
    flat.fill(8);
    auto full = Table::build(flat);
    ASSERT_TRUE(full);
    // 256 codes of 8 bits each fill 2048 / 256 = 8 entries, so every entry is filled and has
    // length 8.
    for (size_t i = 0; i < TABLE_SIZE; ++i) ASSERT_EQ((*full)[i] >> 8, 8) << i;

    Lengths none{};
    auto empty = Table::build(none);
    ASSERT_TRUE(empty);
    // With no codes at all, the table still builds and every entry is 0.
    EXPECT_EQ((*empty)[5], 0);
}

TEST(Huff8Table, Refusals) {
    // Three 1-bit codes need 3/2 of the code space.
    EXPECT_FALSE(Table::build(lengths_of({{'a', 1}, {'b', 1}, {'c', 1}})));
    // Lengths above 11 are refused even when the code space would allow them.
    EXPECT_FALSE(Table::build(lengths_of({{'a', 12}})));
    EXPECT_FALSE(Table::build(lengths_of({{'a', 15}, {'b', 1}})));
    Lengths over;
    over.fill(7);  // 256 codes of 7 bits need twice the space
    EXPECT_FALSE(Table::build(over));
    Lengths exact{};
    for (unsigned b = 0; b < 128; ++b) exact[b] = 7;
    // 128 codes of 7 bits fill exactly 128 * 16 = 2048 entries.
    EXPECT_TRUE(Table::build(exact));
    exact[200] = 11;
    // One more 11-bit code goes past the full space by one entry.
    EXPECT_FALSE(Table::build(exact));
}

// ------------------------------------------------------------ table reading

TEST(Huff8ReadTable, BothForms) {
    Lengths l{};
    l[0] = 3;
    l[17] = 11;
    l[255] = 1;
    for (bool v8 : {false, true}) {
        Buf b;
        if (v8) huffman::pack_lengths_v8(l, b);
        else append_v7_table(l, b);
        const size_t table_len = b.size();
        // The extra byte shows that the second result is the table's own length, not the buffer
        // size.
        b.push_back(0x5A);  // the streams begin here
        auto r = read_lengths(b.data(), b.size(), v8);
        ASSERT_TRUE(r.ok()) << v8;
        EXPECT_EQ(r->first, l);
        EXPECT_EQ(r->second, table_len);
    }
    // Value 0 absent (0 0), values 1-254 of length 9, value 255 of length 9
    // in a low nibble: 257 nibbles, the last high nibble never read.
    Buf odd = {0x00};
    odd.insert(odd.end(), 127, 0x99);
    odd.push_back(0x10);  // instead: a run of 2 from value 255
    auto bad = read_lengths(odd.data(), odd.size(), true);
    ASSERT_FALSE(bad.ok());
    EXPECT_STREQ(bad.error().text(), kV8TableTruncated);
    // Its low nibble 9 gives value 255 length 9; the high nibble lies past the 256th value and is
    // not read.
    odd.back() = 0xE9;
    // This byte stays outside the table: the length read is 1 + 127 + 1 = 129.
    odd.push_back(0x77);
    auto good = read_lengths(odd.data(), odd.size(), true);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->second, 129u);
    EXPECT_EQ(good->first[0], 0);
    EXPECT_EQ(good->first[1], 9);
    EXPECT_EQ(good->first[255], 9);
}

// ------------------------------------------------------------ round trips

Buf skewed(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    // A geometric law with p = 0.08, clipped to 255, makes small values common with a long tail,
    // giving skewed histograms and long codes.
    std::geometric_distribution<int> g(0.08);
    Buf b(n);
    for (auto& c : b) c = static_cast<uint8_t>(std::min(g(rng), 255));
    return b;
}

TEST(Huff8RoundTrip, EveryVersionAndSize) {
    // Sizes sit on either side of powers of two, including the 1024/1025 step where version 9 goes
    // from one stream to eight.
    const size_t sizes[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 1023, 1024, 1025, 4095, 4096, 40001, 262144};
    for (unsigned version : {7u, 8u, 9u}) {
        for (size_t n : sizes) {
            // Three kinds of input are used: one repeated value (a single 1-bit code), uniform
            // noise, and skewed data.
            const Buf inputs[] = {Buf(n, 0xA5), test::random_bytes(n, n + version), skewed(n, n)};
            for (const Buf& lits : inputs) {
                for (uint8_t pad : {0x00, 0xFF}) {
                    Section s = make_section(lits, version, true, pad);
                    auto r = decode(s, version, n);
                    ASSERT_TRUE(r.ok()) << version << " " << n << " " << r.error().message();
                    ASSERT_EQ(*r, lits) << version << " " << n;
                    // Padding exists only in version 9, so other versions run once, with pad 0.
                    if (version != 9) break;
                }
            }
        }
    }
}

TEST(Huff8RoundTrip, ThirdStreamShapes) {
    // 1024 literals make one stream with no table; 1025 make eight.
    for (size_t n : {1024u, 1025u}) {
        Buf lits = skewed(n, 3);
        Section s = make_section(lits, 9);
        // The table is read to learn its length and lengths, so the streams can be rebuilt on
        // their own.
        auto l = read_lengths(s.bytes.data(), s.size, true);
        ASSERT_TRUE(l.ok());
        Bytes single;
        encode_with(lits, Codes::from_lengths(l->first), bits::LAYOUT_V9_SINGLE, single);
        // The streams after the table equal a single-stream encoding only at 1024 literals.
        EXPECT_EQ(s.size - l->second == single.size(), n == 1024) << n;
    }
}

TEST(Huff8RoundTrip, RealText) {
    const Buf text = test::corpus("/usr/include", size_t{4} << 20);
    if (text.empty()) GTEST_SKIP() << "no /usr/include";
    // Chunks are 262144 bytes, the largest size used above; version 7 is not run on real text.
    for (size_t at = 0; at + 1 < text.size(); at += 262144) {
        Buf lits(text.begin() + static_cast<ptrdiff_t>(at),
                 text.begin() + static_cast<ptrdiff_t>(std::min(text.size(), at + 262144)));
        for (unsigned version : {8u, 9u}) {
            Section s = make_section(lits, version);
            auto r = decode(s, version, lits.size());
            ASSERT_TRUE(r.ok()) << r.error().message();
            ASSERT_EQ(*r, lits);
        }
    }
}

TEST(Huff8RoundTrip, ReusedTable) {
    const Buf first = skewed(3000, 1);
    Buf second = skewed(500, 2);
    std::optional<Table> saved;
    // A decode that reads a table stores it in saved.
    auto a = decode(make_section(first, 9), 9, first.size(), saved);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(saved);
    // The second block is coded with the first block's codes and no table.
    Lengths l = huffman::build_lengths(histogram(first));
    // Values absent from the first block have no code, so they are replaced by first[0], which has
    // one.
    for (auto& c : second)
        if (l[c] == 0) c = first[0];
    Section s;
    // 500 literals stay below the 1025 that switch version 9 to eight streams, so one stream and
    // no table is the shape to code.
    encode_with(second, Codes::from_lengths(l), bits::LAYOUT_V9_SINGLE, s.bytes);
    s.size = s.bytes.size();
    s.bytes.resize(s.size + 8);
    // reuse set means the decoder takes its table from saved instead of reading one.
    auto b = decode(s, 9, second.size(), saved, true);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(*b, second);
}

// ------------------------------------------------------------ refusals

std::string repeat(const std::string& s, size_t n) {
    std::string r;
    while (n--) r += s;
    return r;
}

TEST(Huff8Decode, Refusals) {
    // These lengths are packed without going through Table::build, so only the decoder can refuse
    // them.
    Lengths overfull = lengths_of({{'a', 1}, {'b', 1}, {'c', 1}});
    Buf overfull_v8;
    huffman::pack_lengths_v8(overfull, overfull_v8);
    Buf overfull_v7;
    append_v7_table(overfull, overfull_v7);
    Buf long_v8;
    huffman::pack_lengths_v8(lengths_of({{'a', 12}}), long_v8);

    // One stream whose recorded length lacks its last byte.
    Buf lits = skewed(900, 4);
    // 900 literals stay in version 9's single-stream layout.
    Section short_stream = make_section(lits, 9);
    // The dropped byte stays readable as padding, so only the check against the recorded length
    // can catch the overrun.
    short_stream.size -= 1;

    struct Case {
        const char* what;
        unsigned version;
        Buf section;
        size_t n;
        bool reuse;
        const char* text;
    } cases[] = {
        {"v7 table of 127 bytes", 7, Buf(127, 0x11), 1, false, kV7TableTruncated},
        {"v8 empty section", 8, {}, 1, false, kV8TableTruncated},
        {"v9 table cut after a run", 9, from_hex("00"), 1, false, kV8TableTruncated},
        {"run beyond value 255", 8, from_hex(repeat("F0", 15) + "F1F0"), 1, false, kV8TableTruncated},
        {"run cut before its count", 8, from_hex(repeat("F0", 15) + "01"), 1, false, kV8TableTruncated},
        {"v8 over-full code", 8, overfull_v8, 1, false, kCodeLengths},
        {"v7 over-full code", 7, overfull_v7, 1, false, kCodeLengths},
        {"v9 length 12", 9, long_v8, 1, false, kCodeLengths},
        {"reuse without a table", 9, {}, 1, true, kReuseWithoutTable},
        {"v8 section of 28 bytes", 8, [] {
             Buf b;
             // A one-code table followed by 28 zero bytes, too few for version 8's stream table.
             huffman::pack_lengths_v8(lengths_of({{'a', 1}}), b);
             b.resize(b.size() + 28);
             return b;
         }(),
         1, false, bits::kV8Table},
        {"v7 streams table truncated", 7, [] {
             // 128 table bytes in which 0x11 gives values 0 and 1 length 1, then 31 bytes: one
             // short of eight u32 stream lengths.
             Buf b(128 + 31, 0);
             b[0] = 0x11;
             return b;
         }(),
         1, false, bits::kV7TableTruncated},
        {"v9 streams past the section", 9, [] {
             Buf b;
             huffman::pack_lengths_v8(lengths_of({{'a', 1}}), b);
             // Seven one-byte stream lengths after the table; with n = 5000, version 9 expects
             // eight streams, and these lengths name bytes past the section.
             append(b, from_hex("7F000000000000").data(), 7);
             b.resize(b.size() + 100);
             return b;
         }(),
         5000, false, bits::kV9Table},
    };
    for (const auto& c : cases) {
        Section s;
        s.bytes = c.section;
        s.size = s.bytes.size();
        // Like make_section, a version 9 section gets 8 readable zero bytes.
        if (c.version == 9) s.bytes.resize(s.size + 8);
        std::optional<Table> saved;
        auto r = decode(s, c.version, c.n, saved, c.reuse);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind(), CodecError::Kind::CorruptedBitstream) << c.what;
        EXPECT_STREQ(r.error().text(), c.text) << c.what;
    }

    // The short stream: the same bytes are readable, but the codes run past
    // the recorded length.
    auto r = decode(short_stream, 9, lits.size());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text(), kStreamOverrun);
    // Spare zero bytes after the last code are fine.
    Section spare = make_section(lits, 9);
    // The three zero bytes go inside the section, at its end, and are counted in its size.
    spare.bytes.insert(spare.bytes.begin() + static_cast<ptrdiff_t>(spare.size), 3, 0);
    spare.size += 3;
    auto ok = decode(spare, 9, lits.size());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, lits);
    // In version 8, shortening stream 0 by a byte overruns it.
    Section v8 = make_section(skewed(4000, 5), 8);
    const size_t t = read_lengths(v8.bytes.data(), v8.size, true)->second;
    // Stream 0's length is the first byte after the table; it must be above 0 so that decrementing
    // it does not wrap.
    ASSERT_GT(v8.bytes[t], 0);
    --v8.bytes[t];
    auto r8 = decode(v8, 8, 4000);
    ASSERT_FALSE(r8.ok());
    EXPECT_STREQ(r8.error().text(), kStreamOverrun);
}

// ------------------------------------------------------------ against a model

// Bit by bit through the canonical codes; bits past the readable bytes are
// zero, and a bit string no code starts gives value 0 and consumes nothing.
struct Model {
    Lengths lengths;
    huffman::CanonicalCodes codes;

    // When `one` is set, every literal comes from stream 0; otherwise literal i comes from stream
    // i % 8. The result is true when any stream's position, in bits, went past its recorded len.
    bool decode(const bits::Streams& s, size_t n, bool one, uint8_t* out) const {
        size_t pos[8] = {};
        for (size_t i = 0; i < n; ++i) {
            const size_t k = one ? 0 : i % 8;
            // Bits at or past avail bytes read as 0, the same as the zero padding.
            auto bit = [&](size_t p) { return p / 8 < s[k].avail ? (s[k].data[p / 8] >> (p % 8)) & 1 : 0; };
            uint32_t code = 0;
            out[i] = 0;
            for (unsigned len = 1; len <= 11; ++len) {
                // The code is built first bit most significant, to match build_codes' canonical
                // values.
                code = code << 1 | static_cast<uint32_t>(bit(pos[k] + len - 1));
                int found = -1;
                // A linear search over all 256 values, for the one with this length and code.
                for (unsigned b = 0; b < 256; ++b)
                    if (lengths[b] == len && codes[b] == code) found = static_cast<int>(b);
                if (found >= 0) {
                    out[i] = static_cast<uint8_t>(found);
                    pos[k] += len;
                    break;
                }
            }
        }
        bool over = false;
        for (size_t k = 0; k < (one ? 1 : 8); ++k) over |= pos[k] > 8 * s[k].len;
        return over;
    }
};

TEST(Huff8Decode, MatchesModelOnArbitraryStreams) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 400; ++round) {
        Lengths l{};
        const unsigned present = 1 + static_cast<unsigned>(rng() % 40);
        // Random lengths of 1 to 11; values are then dropped until the table builds, which must
        // happen because an all-absent table builds.
        for (unsigned k = 0; k < present; ++k) l[rng() % 256] = static_cast<uint8_t>(1 + rng() % 11);
        while (!Table::build(l)) l[rng() % 256] = 0;
        const Table t = *Table::build(l);
        const Model m{l, huffman::build_codes(l)};

        const bool one = rng() % 3 == 0;
        const size_t n = rng() % 3000;
        std::vector<Buf> store(8);
        bits::Streams s;
        for (size_t k = 0; k < 8; ++k) {
            // Odd rounds use short streams, so overruns are common.
            const size_t avail = 8 + rng() % (round % 2 ? 40 : 600);
            store[k] = test::random_bytes(avail, rng());
            // len ranges from 0 to avail - 8, so at least 8 readable bytes always follow the
            // recorded length.
            s[k] = bits::Stream{store[k].data(), avail, rng() % (avail - 7)};
        }
        Buf got(n), want(n);
        // decode_with fills got and returns the overrun flag that the model computes.
        const bool over = decode_with(t, s, n, one, got);
        ASSERT_EQ(over, m.decode(s, n, one, want.data())) << round;
        ASSERT_EQ(got, want) << round;
    }
}

}  // namespace
}  // namespace zarn::huff8
