/*
 * Tests the two walks over a block stream, total_uncompressed_len and scan_units, on streams made
 * by the header and block writers. fixed_block builds a 36-byte fixed header with any field
 * values, including implausible ones, and appends a chosen number of zero bytes. stored and cat
 * build valid stored blocks and join them. The tests pin the byte layout of fixed and compact
 * headers. They then check that both walks agree on totals and errors for a table of malformed
 * headers, and that each proper prefix of a two-block stream fails except at block boundaries.
 * Finally they check that units open at stream-start blocks and that only the unit scan refuses
 * dictionary streams.
 */
#include "lib/block_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "format/checksum.h"
#include "support.h"

namespace zarn {
namespace {

using format::BlockHeader;
using test::Buf;

// A 36-byte header with the given fields and `payload` zero bytes behind it.
Buf fixed_block(uint16_t version, uint16_t flags, uint32_t raw, uint32_t items, uint32_t section, uint32_t offsets,
                uint32_t extras, uint32_t literals, size_t payload) {
    BlockHeader h;
    h.version = version;
    h.flags = flags;
    h.raw_len = raw;
    h.item_count = items;
    h.section_len = section;
    h.offsets_len = offsets;
    h.extras_len = extras;
    h.literals_len = literals;
    Bytes out;
    // write emits the fixed layout the stored-abc test reads back: magic, version at 4, flags at
    // 6, checksum at 8, raw_len at 12, four count fields at 16 to 28 and literals_len at 32.
    h.write(out);
    // The payload length is independent of the header's section lengths, so a caller can claim
    // more than is present; the payload-cut case claims 10 literal bytes but appends 9.
    out.resize(out.size() + payload, 0);
    return out;
}

// Only whether start is zero matters: any nonzero value gives a block with the stream-start flag.
Buf stored(const std::string& s, uint16_t start = format::FLAG_STREAM_START) {
    return test::stored_block(s, start != 0);
}

Buf cat(std::initializer_list<Buf> parts) { return test::concat(parts); }

TEST(BlockStream, StoredAbcIs39BytesAndWalksToThree) {
    // 39 bytes are the 36-byte fixed header plus the 3 stored bytes.
    Buf s = stored("abc");
    ASSERT_EQ(s.size(), 39u);
    EXPECT_EQ(std::memcmp(s.data(), "DMIS", 4), 0);
    EXPECT_EQ(load_u16le(s.data() + 4), 6);
    // 0x23 is stored (0x01), stream start (0x02) and CRC-32C (0x20), matching the bit values
    // spelled out in the compact test.
    EXPECT_EQ(load_u16le(s.data() + 6), 0x23);
    EXPECT_EQ(load_u32le(s.data() + 8), format::crc32c(reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_EQ(load_u32le(s.data() + 12), 3u);
    EXPECT_EQ(load_u32le(s.data() + 32), 3u);  // literals_len = raw_len for stored blocks
    // Stored blocks leave the item, section, offsets and extras fields at zero.
    for (int off : {16, 20, 24, 28}) EXPECT_EQ(load_u32le(s.data() + off), 0u);

    auto total = total_uncompressed_len(s.data(), s.size());
    ASSERT_TRUE(total.ok());
    EXPECT_EQ(*total, 3u);
    // scan_units reports the same total as total_uncompressed_len, and also each block's byte
    // size.
    auto scan = scan_units(s.data(), s.size());
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(scan->total, 3u);
    ASSERT_EQ(scan->blocks.size(), 1u);
    EXPECT_EQ(scan->blocks[0].size, 39u);
}

TEST(BlockStream, TokenBlockWriterLaysOutSections) {
    const uint8_t raw[4] = {1, 2, 3, 4};
    const uint8_t tok[2] = {0x11, 0x22}, off[2] = {0x33, 0x44}, ext[1] = {0x55}, lit[3] = {0x66, 0x77, 0x88};
    Bytes out;
    // The caller passes only FLAG_DENSE_TABLE; the writer adds FLAG_CRC32C itself and counts two
    // items for the two token bytes.
    write_block(raw, 4, format::FLAG_DENSE_TABLE, 0, tok, off, ext, lit, out);
    ASSERT_EQ(out.size(), 36u + 8);
    BlockHeader h = BlockHeader::read_fixed(out.data());
    EXPECT_EQ(h.flags, format::FLAG_DENSE_TABLE | format::FLAG_CRC32C);
    EXPECT_EQ(h.item_count, 2u);
    EXPECT_EQ(h.section_len, 2u);
    EXPECT_EQ(h.offsets_len, 2u);
    EXPECT_EQ(h.extras_len, 1u);
    EXPECT_EQ(h.literals_len, 3u);
    EXPECT_EQ(h.checksum, format::crc32c(raw, 4));
    // The four sections follow the header back to back: tokens, offsets, extras, literals.
    EXPECT_EQ(Buf(out.begin() + 36, out.end()), (Buf{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

TEST(BlockStream, CompactHeaderOfCodedBlock) {
    Buf raw(1000, 'x');
    Buf payload(200, 0);
    Bytes out;
    // 50 and 300 become item_count and literals_len, and the payload's 200 bytes become
    // section_len.
    write_coded_block(raw.data(), raw.size(), 50, 300, format::FLAG_STREAM_START, payload, out);
    // 13 bytes: lead and flags, two-byte varints for 1000, 200 and 300, a one-byte varint for 50,
    // and a 4-byte checksum.
    ASSERT_EQ(out.size(), 13u + 200);
    EXPECT_EQ(out[0], 0x5A);
    // The caller asked only for stream start (0x02); the writer adds CRC-32C (0x20) and repeat
    // rotation (0x40).
    EXPECT_EQ(out[1], 0x62);  // stream start | CRC-32C | repeat rotation
    auto c = BlockHeader::read_compact(out.data(), out.size());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->second, 13u);
    EXPECT_EQ(c->first.version, 9);
    EXPECT_EQ(c->first.raw_len, 1000u);
    EXPECT_EQ(c->first.section_len, 200u);
    EXPECT_EQ(c->first.item_count, 50u);
    EXPECT_EQ(c->first.literals_len, 300u);
    EXPECT_EQ(c->first.checksum, format::crc32c(raw.data(), raw.size()));

    auto total = total_uncompressed_len(out.data(), out.size());
    ASSERT_TRUE(total.ok());
    EXPECT_EQ(*total, 1000u);
}

TEST(BlockStream, CompactStoredHeaderOmitsCounts) {
    BlockHeader h;
    h.flags = format::FLAG_STORED | format::FLAG_CRC32C;
    h.raw_len = 5;
    h.section_len = 0;
    Bytes out;
    // A stored compact header carries no item or literal counts; raw_len 5 and section_len 0 each
    // fit in one varint byte.
    h.write_compact(out);
    EXPECT_EQ(out.size(), 8u);  // lead, flags, 1 + 1 varint bytes, checksum
    // The stored payload is raw_len bytes, so 8 + 5 bytes walk to a total of 5.
    out.insert(out.end(), {'h', 'e', 'l', 'l', 'o'});
    auto total = total_uncompressed_len(out.data(), out.size());
    ASSERT_TRUE(total.ok()) << total.error().message();
    EXPECT_EQ(*total, 5u);
}

// Each input walked by both walks: expected error (or total) of each.
TEST(BlockStream, HeaderWalkErrors) {
    using E = CodecError;
    const E truncated = E::corrupted(format::kTruncatedHeader);
    const E implausible = E::corrupted(format::kImplausibleHeader);
    const E payload = E::corrupted(format::kTruncatedPayload);

    Buf dmis_short = test::from_string("DMIS");
    // 34 bytes are two short of the fixed header, so the walk reports a truncated header even
    // though the magic matches.
    dmis_short.resize(34, 0);
    // Versions 6 to 9 are accepted in these tests; 5 and 10 just outside are refused with their
    // number.
    Buf v5 = fixed_block(5, 0x21, 0, 0, 0, 0, 0, 0, 0);
    Buf v10 = fixed_block(10, 0x21, 0, 0, 0, 0, 0, 0, 0);
    // 262144 is the largest raw_len accepted; the stored block claims the same literals_len and
    // carries that many bytes.
    Buf raw_max = fixed_block(6, 0x21, 262144, 0, 0, 0, 0, 262144, 262144);
    Buf raw_over = fixed_block(6, 0x21, 262145, 0, 0, 0, 0, 262145, 262145);
    // For version 9 and raw_len 300 the item limit lies between 101 and 102.
    Buf v9_items_ok = fixed_block(9, 0x20, 300, 101, 0, 0, 0, 0, 0);
    Buf v9_items_bad = fixed_block(9, 0x20, 300, 102, 0, 0, 0, 0, 0);
    // A version 9 section may be up to 2 * raw_len + 4096 bytes: 4116 passes for raw_len 10, and
    // 4117 fails.
    Buf v9_section_max = fixed_block(9, 0x20, 10, 0, 2 * 10 + 4096, 0, 0, 0, 2 * 10 + 4096);
    Buf v9_section_over = fixed_block(9, 0x20, 10, 0, 2 * 10 + 4097, 0, 0, 0, 2 * 10 + 4097);
    // Any nonzero offsets_len is implausible in a version 9 header.
    Buf v9_offsets = fixed_block(9, 0x20, 10, 0, 0, 1, 0, 0, 0);
    // For version 6 and raw_len 10, offsets up to 20 and extras up to 30 pass, so 21 and 31 fail.
    Buf v6_offsets_max = fixed_block(6, 0x20, 10, 0, 0, 20, 30, 0, 50);
    Buf v6_offsets_over = fixed_block(6, 0x20, 10, 0, 0, 21, 0, 0, 21);
    Buf v6_extras_over = fixed_block(6, 0x20, 10, 0, 0, 0, 31, 0, 31);
    // Eleven items for ten raw bytes are refused.
    Buf v6_items_over = fixed_block(6, 0x20, 10, 11, 11, 0, 0, 0, 11);
    Buf cut_payload = fixed_block(6, 0x21, 10, 0, 0, 0, 0, 10, 9);
    Buf good = stored("hello world");
    // Leftovers of 1 to 7 bytes after a good block are reported as trailing, while the 8 zero
    // bytes in the table are read as a header and fail on the magic.
    Buf good_plus1 = cat({good, Buf{0}});
    Buf good_plus7 = cat({good, Buf(7, 0)});
    // Compact: raw_len varint whose fifth byte has bit 7 set.
    Buf compact_bad_varint = test::from_hex("5A20FFFFFFFF80000000000000");
    // Compact: the checksum is cut by the end of the input.
    Buf compact_cut_crc = test::from_hex("5A20808001010101AABBCC");

    // ok and total apply to both walks; the two error fields are compared only when ok is false,
    // since the walks report trailing bytes differently.
    struct Case {
        const char* name;
        Buf in;
        bool ok;
        uint64_t total;
        E total_err;
        E scan_err;
    } cases[] = {
        {"empty", {}, true, 0, truncated, truncated},
        {"stored raw 0", fixed_block(6, 0x23, 0, 0, 0, 0, 0, 0, 0), true, 0, truncated, truncated},
        {"1 byte", Buf{0x44}, false, 0, E::corrupted(format::kTrailingHeader), E::corrupted(format::kTrailingBlock)},
        {"7 bytes", Buf(7, 0), false, 0, E::corrupted(format::kTrailingHeader), E::corrupted(format::kTrailingBlock)},
        {"8 zero bytes", Buf(8, 0), false, 0, E::invalid_magic(), E::invalid_magic()},
        {"DMIS + 30", dmis_short, false, 0, truncated, truncated},
        {"version 5", v5, false, 0, E::unsupported_version(5), E::unsupported_version(5)},
        {"version 10", v10, false, 0, E::unsupported_version(10), E::unsupported_version(10)},
        {"raw 262144", raw_max, true, 262144, truncated, truncated},
        {"raw 262145", raw_over, false, 0, implausible, implausible},
        {"v9 items 101", v9_items_ok, true, 300, truncated, truncated},
        {"v9 items 102", v9_items_bad, false, 0, implausible, implausible},
        {"v9 section max", v9_section_max, true, 10, truncated, truncated},
        {"v9 section over", v9_section_over, false, 0, implausible, implausible},
        {"v9 offsets", v9_offsets, false, 0, implausible, implausible},
        {"v6 offsets/extras max", v6_offsets_max, true, 10, truncated, truncated},
        {"v6 offsets over", v6_offsets_over, false, 0, implausible, implausible},
        {"v6 extras over", v6_extras_over, false, 0, implausible, implausible},
        {"v6 items over", v6_items_over, false, 0, implausible, implausible},
        {"payload cut", cut_payload, false, 0, payload, payload},
        {"one stray byte", good_plus1, false, 0, E::corrupted(format::kTrailingHeader),
         E::corrupted(format::kTrailingBlock)},
        {"seven stray bytes", good_plus7, false, 0, E::corrupted(format::kTrailingHeader),
         E::corrupted(format::kTrailingBlock)},
        {"compact varint bit 7", compact_bad_varint, false, 0, truncated, truncated},
        {"compact checksum cut", compact_cut_crc, false, 0, truncated, truncated},
    };
    for (const auto& c : cases) {
        auto total = total_uncompressed_len(c.in.data(), c.in.size());
        auto scan = scan_units(c.in.data(), c.in.size());
        // Both walks must agree on success before their totals or errors are compared.
        ASSERT_EQ(total.ok(), c.ok) << c.name;
        ASSERT_EQ(scan.ok(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*total, c.total) << c.name;
            EXPECT_EQ(scan->total, c.total) << c.name;
        } else {
            EXPECT_EQ(total.error(), c.total_err) << c.name << ": " << total.error().debug();
            EXPECT_EQ(scan.error(), c.scan_err) << c.name << ": " << scan.error().debug();
        }
    }
}

// Headers never read past the input, whatever their fields claim: every
// prefix of a valid stream either walks or fails cleanly.
TEST(BlockStream, EveryPrefixFailsCleanly) {
    Bytes stream;
    Buf raw(1000, 'q');
    // A coded block of 1000 raw bytes with a 40-byte payload, then a stored block of 100 bytes
    // without the stream-start flag.
    write_coded_block(raw.data(), raw.size(), 50, 300, format::FLAG_STREAM_START, Buf(40, 1), stream);
    const size_t first_block = stream.size();
    write_stored_block(raw.data(), 100, 0, stream);
    for (size_t n = 0; n < stream.size(); ++n) {
        // The copy is exactly n bytes long, so reading past the prefix leaves the buffer instead
        // of landing in the rest of the stream.
        Buf prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));  // exact-size copy
        auto total = total_uncompressed_len(prefix.data(), prefix.size());
        if (n == 0) {
            // The empty input is a valid stream with total 0.
            EXPECT_TRUE(total.ok());
        } else if (n == first_block) {
            // This prefix ends exactly after the first block, so it is a complete one-block
            // stream.
            ASSERT_TRUE(total.ok());
            EXPECT_EQ(*total, 1000u);
        } else {
            EXPECT_FALSE(total.ok()) << n;
        }
    }
}

TEST(BlockStream, UnitsStartAtStreamStartBlocks) {
    // The "aa" block is 36 + 2 = 38 bytes, so the second block starts at 38, and output offsets
    // run 0, 2, 5 over raw lengths 2, 3, 1.
    Buf s = cat({stored("aa", format::FLAG_STREAM_START), stored("bbb", 0), stored("c", format::FLAG_STREAM_START)});
    auto scan = scan_units(s.data(), s.size());
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(scan->blocks.size(), 3u);
    EXPECT_EQ(scan->blocks[1].start, 38u);
    EXPECT_EQ(scan->blocks[1].out_offset, 2u);
    EXPECT_EQ(scan->blocks[2].out_offset, 5u);
    ASSERT_EQ(scan->units.size(), 2u);
    EXPECT_EQ(scan->units[0].first_block, 0u);
    EXPECT_EQ(scan->units[0].block_count, 2u);
    EXPECT_EQ(scan->units[0].out_len, 5u);
    EXPECT_EQ(scan->units[1].first_block, 2u);
    EXPECT_EQ(scan->units[1].block_count, 1u);
    EXPECT_EQ(scan->units[1].out_offset, 5u);
    EXPECT_EQ(scan->total, 6u);

    // A stream whose first block lacks the flag still starts a unit there.
    Buf t = cat({stored("aa", 0), stored("b", 0)});
    auto scan2 = scan_units(t.data(), t.size());
    ASSERT_TRUE(scan2.ok());
    ASSERT_EQ(scan2->units.size(), 1u);
    EXPECT_EQ(scan2->units[0].block_count, 2u);
}

TEST(BlockStream, DictionaryStreamsAreRefusedByTheUnitScan) {
    // Only scan_units refuses these; total_uncompressed_len still walks each case.
    const CodecError dict = CodecError::corrupted(kDictionaryStream);
    Buf raw(100, 'd');
    struct Case {
        uint16_t version;
        Buf payload;
        bool refused;
    } cases[] = {
        {9, test::from_hex("8001000000"), true},   // bit 7 set, nonzero id
        {9, test::from_hex("8000000000"), false},  // id 0
        {9, test::from_hex("0001000000"), false},  // bit 7 clear
        {9, test::from_hex("80010000"), false},    // too short to carry an id
        {7, [] { Buf p(26, 0); p[2] = 1; return p; }(), true},
        {8, [] { Buf p(25, 0); p[2] = 1; return p; }(), false},
    };
    for (const auto& c : cases) {
        Bytes s;
        if (c.version == 9) {
            // Version 9 cases carry the case payload as the coded block's section, with one item
            // and one literal.
            write_coded_block(raw.data(), raw.size(), 1, 1, format::FLAG_STREAM_START, c.payload, s);
        } else {
            // Other versions use a fixed header with flags 0x22 (stream start and CRC-32C) whose
            // section_len equals the payload appended next.
            Buf b = fixed_block(c.version, 0x22, 100, 1, static_cast<uint32_t>(c.payload.size()), 0, 0, 1, 0);
            b.insert(b.end(), c.payload.begin(), c.payload.end());
            s = b;
        }
        auto scan = scan_units(s.data(), s.size());
        if (c.refused) {
            ASSERT_FALSE(scan.ok()) << c.version;
            EXPECT_EQ(scan.error(), dict);
        } else {
            EXPECT_TRUE(scan.ok()) << c.version << " " << (scan.ok() ? "" : scan.error().message());
        }
        // Every case, refused or not by the unit scan, still walks for its total.
        EXPECT_TRUE(total_uncompressed_len(s.data(), s.size()).ok());
    }
}

}  // namespace
}  // namespace zarn
