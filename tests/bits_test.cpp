/*
 * Checks the bit-stream code from both ends: Stream's clamped loads and overrun test, Writer
 * fields read back through Reader, SectionWriter's byte layouts for LAYOUT_V8, LAYOUT_V9 and
 * LAYOUT_V9_SINGLE, and the three splitters that cut a section back into its eight streams. The
 * writing tests feed their output to the splitters, so each side checks the other. A stream's len
 * counts its own bytes, while avail also counts the readable bytes behind them. The splitters
 * require PAD spare bytes there, so tests append PAD zeros where the layout does not carry them.
 */
#include "bits.h"

#include <gtest/gtest.h>

#include <random>

#include "record/varint.h"
#include "support.h"

namespace zarn::bits {
namespace {

using test::from_hex;

// ---------------------------------------------------------------- reading

TEST(BitsStream, LoadClampsToTheReadableBytes) {
    // Stream fields are data, avail, len: 12 readable bytes, of which the stream's own are the
    // first 4.
    const Bytes buf = test::random_bytes(20, 3);
    const Stream s{buf.data(), 12, 4};
    for (size_t pos = 0; pos < 24; ++pos) {
        uint64_t want = 0;
        for (size_t i = 0; i < 8; ++i) {
            // load(pos) takes 8 bytes little-endian from pos, reading any byte at or past avail as
            // zero. For pos 10 that is buf[10] | buf[11] << 8, since bytes 12 and up are not
            // readable.
            if (pos + i < s.avail) want |= uint64_t{buf[pos + i]} << (8 * i);
        }
        EXPECT_EQ(s.load(pos), want) << pos;
    }
    EXPECT_EQ(s.fast_limit(), 4u);
    // Bit 91 lies in byte 11 at bit 3, and byte 12 is outside the readable bytes, so only buf[11]
    // >> 3 remains.
    EXPECT_EQ(s.peek(8 * 11 + 3), uint64_t{buf[11]} >> 3);
    // Overrun is judged against len, not avail: 32 bits fill the 4 bytes exactly, and the 33rd bit
    // is past them.
    EXPECT_FALSE(s.overrun(32));
    EXPECT_TRUE(s.overrun(33));
}

TEST(BitsWriter, RandomFieldsReadBack) {
    std::mt19937_64 rng(1);
    for (int it = 0; it < 200; ++it) {
        // Up to 299 fields of 0 to 14 bits each. begin() reserves (fields * 14 + 7) / 8 bytes, the
        // most they can take.
        const size_t fields = rng() % 300;
        std::vector<std::pair<uint64_t, unsigned>> f;
        Bytes out = {0xAB};  // the stream starts behind earlier bytes
        Writer w;
        w.begin(out, (fields * 14 + 7) / 8);
        size_t total = 0;
        unsigned since_flush = 0;
        for (size_t i = 0; i < fields; ++i) {
            unsigned n = static_cast<unsigned>(rng() % 15);
            // Flushes before the pending bits would pass 56, so add never holds more than 56
            // unflushed bits.
            if (since_flush + n > 56) {
                w.flush();
                since_flush = 0;
            }
            uint64_t v = n ? rng() & ((uint64_t{1} << n) - 1) : 0;
            w.add(v, n);
            since_flush += n;
            total += n;
            f.push_back({v, n});
        }
        // Bits round up to whole bytes, e.g. 13 bits give 2. The bits above the last field must be
        // zero.
        EXPECT_EQ(w.size(), (total + 7) / 8);
        const size_t len = w.finish();
        ASSERT_EQ(len, (total + 7) / 8);
        ASSERT_EQ(out.size(), 1 + len);
        ASSERT_EQ(out[0], 0xAB);
        if (total % 8) {
            ASSERT_EQ(out.back() >> (total % 8), 0) << "bits above the last one are zero";
        }
        // Reader needs PAD readable bytes past the stream, so zeros are appended. The stream
        // starts after the 0xAB byte, which must be left untouched.
        out.resize(out.size() + PAD, 0);
        Reader r(Stream{out.data() + 1, len + PAD, len});
        for (auto [v, n] : f) ASSERT_EQ(r.take(n), v);
        EXPECT_FALSE(r.overrun());
        // Skips the unused bits of the last byte plus one bit, which ends just past len bytes, so
        // only then is overrun reported.
        r.skip(8 * len - total + 1);
        EXPECT_TRUE(r.overrun());
    }
}

// ---------------------------------------------------------------- writing sections

// Writes stream k as k + 1 bytes of value 0x10 + k through a SectionWriter.
Bytes section(Layout layout) {
    // The leading 0xEE shows that a section is appended after existing bytes. LAYOUT_V9_SINGLE
    // writes only stream 0.
    Bytes out = {0xEE};
    SectionWriter sw(out, layout);
    const size_t n = layout == LAYOUT_V9_SINGLE ? 1 : STREAMS;
    for (size_t k = 0; k < n; ++k) {
        Writer& w = sw.begin(k + 1);
        for (size_t i = 0; i <= k; ++i) w.put(0x10 + k, 8);
        sw.end();
    }
    sw.finish();
    return out;
}

TEST(BitsSection, LayoutBytes) {
    // Single needs no length table, only stream 0's byte. V9 has seven one-byte lengths, 1 to 7,
    // with stream 7's length left out. V8 has seven 3-byte little-endian lengths, and after the
    // data eight zero bytes that V9 lacks.
    EXPECT_EQ(section(LAYOUT_V9_SINGLE), from_hex("EE10"));
    EXPECT_EQ(section(LAYOUT_V9), from_hex("EE 01020304050607"
                                           "10 1111 121212 13131313 1414141414 151515151515 16161616161616"
                                           "1717171717171717"));
    EXPECT_EQ(section(LAYOUT_V8), from_hex("EE 010000 020000 030000 040000 050000 060000 070000"
                                           "10 1111 121212 13131313 1414141414 151515151515 16161616161616"
                                           "1717171717171717 0000000000000000"));
}

// The leading byte is dropped so each section is split on its own. V8 carries its trailing bytes,
// while the V9 layouts get PAD zeros from the caller. Every stream's avail runs to the buffer's
// end and covers its len plus PAD.
TEST(BitsSection, WrittenLayoutsSplitBack) {
    for (Layout layout : {LAYOUT_V8, LAYOUT_V9, LAYOUT_V9_SINGLE}) {
        Bytes out = section(layout);
        out.erase(out.begin());
        const size_t size = out.size();
        std::optional<Streams> st;
        if (layout == LAYOUT_V8) {
            st = Stream::split(out.data(), size);
        } else {
            out.resize(size + PAD, 0);
            st = Stream::split_compact(out.data(), out.size(), size, layout == LAYOUT_V9_SINGLE);
        }
        ASSERT_TRUE(st) << int(layout);
        const size_t n = layout == LAYOUT_V9_SINGLE ? 1 : STREAMS;
        for (size_t k = 0; k < STREAMS; ++k) {
            const Stream& s = (*st)[k];
            ASSERT_EQ(s.len, k < n ? k + 1 : 0) << k;
            ASSERT_GE(s.avail, s.len + PAD);
            ASSERT_EQ(s.data + s.avail, out.data() + out.size());
            for (size_t i = 0; i < s.len; ++i) ASSERT_EQ(s.data[i], 0x10 + k);
        }
    }
}

// With one stream no table is written. With eight, seven varint lengths go in at offset 1, before
// the existing 2 and 3, and the eighth length (9999) is not written at all.
TEST(BitsSection, CompactTableWithOneStreamIsNothing) {
    Bytes out = {1, 2, 3};
    const size_t one[] = {3};
    write_streams_compact(out, 0, one);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
    const size_t eight[] = {300, 0, 1, 2, 3, 4, 5, 9999};
    write_streams_compact(out, 1, eight);
    EXPECT_EQ(out, from_hex("01 AC02 00 01 02 03 04 05 0203"));
}

// A V8 length has 3 bytes, so a stream of 2^24 bytes cannot be recorded and end() aborts.
TEST(BitsSectionDeathTest, V8StreamOver16MB) {
    EXPECT_DEATH(
        {
            Bytes out;
            SectionWriter sw(out, LAYOUT_V8);
            Writer& w = sw.begin(size_t{1} << 24);
            for (size_t i = 0; i < (size_t{1} << 24); ++i) w.put(0, 8);
            sw.end();
        },
        "sub-stream over 16 MB");
}

// ---------------------------------------------------------------- splitting

TEST(BitsSplit, V8) {
    // 29 bytes, all lengths 0: eight empty streams; stream 7 takes the rest.
    Bytes z(29, 0);
    // 21 table bytes and 8 more: every stream starts at 21 with 8 readable bytes. With 28 bytes
    // there are not 8 left, so the split fails.
    auto st = Stream::split(z.data(), z.size());
    ASSERT_TRUE(st);
    for (const Stream& s : *st) {
        EXPECT_EQ(s.data, z.data() + 21);
        EXPECT_EQ(s.len, 0u);
        EXPECT_EQ(s.avail, 8u);
    }
    EXPECT_FALSE(Stream::split(z.data(), 28));

    struct Case {
        const char* hex;
        bool ok;
    } cases[] = {
        {"010000 000000 000000 000000 000000 000000 000000 AA 0000000000000000", true},
        {"020000 000000 000000 000000 000000 000000 000000 AA 0000000000000000", false},  // L0 past the data
        {"000000 000000 000000 000000 000000 000000 010000 AA 0000000000000000", true},
        {"000000 000000 000000 000000 000000 010000 010000 AA 0000000000000000", false},  // L5 + L6 too long
        {"000000 000000 000000 000000 000000 000000 000000 AABBCC 0000000000000000", true},
    };
    for (const auto& c : cases) {
        Bytes b = from_hex(c.hex);
        EXPECT_EQ(Stream::split(b.data(), b.size()).has_value(), c.ok) << c.hex;
    }
    // With L0 = L6 = 1 in 32 bytes, stream 7 gets 32 - 21 - 2 - 8 = 1 byte, at offset 23. The
    // trailing 8 bytes count in its avail (9), not its len.
    Bytes b = from_hex("010000 000000 000000 000000 000000 000000 010000 AA BB CC 0000000000000000");
    st = Stream::split(b.data(), b.size());
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)[0].len, 1u);
    EXPECT_EQ((*st)[0].avail, b.size() - 21);
    EXPECT_EQ((*st)[6].data, b.data() + 22);
    EXPECT_EQ((*st)[6].len, 1u);
    EXPECT_EQ((*st)[7].data, b.data() + 23);
    EXPECT_EQ((*st)[7].len, 1u);
    EXPECT_EQ((*st)[7].avail, 9u);
}

TEST(BitsSplit, V9) {
    // One stream: the whole section; the others empty at its end.
    Bytes b(16, 0);
    // Arguments are buffer, readable bytes, section size and the single flag. Size 8 in 16 bytes
    // leaves 8 spare and passes; size 9 leaves 7, which is refused, as is a 7-byte buffer of size
    // 0.
    auto st = Stream::split_compact(b.data(), 16, 8, true);
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)[0].len, 8u);
    EXPECT_EQ((*st)[0].avail, 16u);
    for (size_t k = 1; k < STREAMS; ++k) {
        EXPECT_EQ((*st)[k].data, b.data() + 8);
        EXPECT_EQ((*st)[k].avail, 8u);
        EXPECT_EQ((*st)[k].len, 0u);
    }
    EXPECT_FALSE(Stream::split_compact(b.data(), 16, 9, true));  // no room for the padding
    EXPECT_FALSE(Stream::split_compact(b.data(), 7, 0, true));

    struct Case {
        const char* hex;  // section, then padding
        size_t size;
        bool ok;
    } cases[] = {
        {"00000000000000 0000000000000000", 7, true},           // eight empty streams
        {"01000000000000 AA 0000000000000000", 8, true},        //
        {"02000000000000 AA 0000000000000000", 8, false},       // the streams overrun the section
        {"00000000000000 AA 0000000000000000", 8, true},        // stream 7 is the rest
        {"000000000000 0000000000000000", 6, false},            // table read into the padding: longer than S
        {"8080808010 000000000000 0000000000000000", 11, true}, // a five-byte zero
        {"8080808080 000000000000 0000000000000000", 11, false},// fifth byte with its top bit
        {"FFFFFFFF0F 000000000000 0000000000000000", 11, false},// 2^32 - 1: past the section
    };
    for (const auto& c : cases) {
        Bytes s = from_hex(c.hex);
        EXPECT_EQ(Stream::split_compact(s.data(), s.size(), c.size, false).has_value(), c.ok) << c.hex;
    }
    // The varint table may run into the padding only to fail on the sum: a
    // table that ends at the padding's last byte is read, then refused.
    Bytes s = from_hex("80 0000000000000000");
    EXPECT_FALSE(Stream::split_compact(s.data(), s.size(), 1, false));
}

TEST(BitsSplit, V7) {
    // The eight u32 lengths, then `body` bytes of streams.
    auto make = [](std::vector<uint32_t> lens, size_t body) {
        Bytes b;
        for (uint32_t l : lens) append_u32le(b, l);
        b.resize(b.size() + body, 0);
        return b;
    };
    // Each u32 is a stream's len plus 8, and its avail. Stream 0 is all padding, so stream 1
    // starts at 32 + 8 = 40. Stream 7 has 10 - 8 = 2 bytes, and the body is 8 + 9 + 5 * 8 + 10 =
    // 67.
    Bytes b = make({8, 9, 8, 8, 8, 8, 8, 10}, 67);
    auto st = Stream::split_v7(b.data(), b.size());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)[1].data, b.data() + 40);
    EXPECT_EQ((*st)[1].avail, 9u);
    EXPECT_EQ((*st)[1].len, 1u);
    EXPECT_EQ((*st)[7].len, 2u);

    struct Case {
        Bytes b;
        const char* error;
    } cases[] = {
        {Bytes(31, 0), kV7TableTruncated},
        {make({8, 8, 8, 7, 8, 8, 8, 8}, 63), kV7OutOfSection},       // shorter than its padding
        {make({8, 8, 8, 8, 8, 8, 8, 9}, 64), kV7OutOfSection},       // past the section
        {make({0xFFFFFFFF, 8, 8, 8, 8, 8, 8, 8}, 64), kV7OutOfSection},
        {make({8, 8, 8, 8, 8, 8, 8, 8}, 65), kV7TrailingBytes},
        {make({8, 8, 8, 8, 8, 8, 8, 8}, 64), nullptr},
    };
    // A case with no error must split. The others must fail with exactly the named corruption: 31
    // bytes cannot hold the table, 7 is below the padding, the lengths may not pass the section,
    // and bytes past the last stream are refused.
    for (const auto& c : cases) {
        auto r = Stream::split_v7(c.b.data(), c.b.size());
        if (!c.error) {
            EXPECT_TRUE(r.ok());
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), CodecError::corrupted(c.error));
    }
}

}  // namespace
}  // namespace zarn::bits
