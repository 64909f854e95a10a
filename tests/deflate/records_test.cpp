/*
 * Tests the record stream from both ends: a Builder turns pieces of a data buffer into parts
 * (records, plain, raw and a record count), and segments_with parses such parts back into Seg
 * variants. Gaps are written as kind byte 0 plus a varint length, with their bytes going to raw.
 * Records that nest carry a whole inner stream, and the parser tracks a depth and refuses to go
 * past MAX_NEST_DEPTH. Separate tests pin the exact byte layout, the inclusive size cap, rejection
 * of damaged input, bounded reservation for huge claimed counts, and when stored members get
 * packed.
 */
#include "deflate/records.h"

#include <gtest/gtest.h>

#include "deflate/fakes.h"
#include "deflate/kovrin.h"
#include "record/varint.h"
#include "support.h"

namespace zarn::deflate {
namespace {

using test::Fakes;
using zarn::test::concat;
using zarn::test::from_hex;

// segments_with over owned streams.
std::optional<std::vector<Seg>> parse(const Bytes& records, const Bytes& plain, const Bytes& raw, uint64_t count,
                                      const Bytes& base = {}) {
    return segments_with(records, plain, raw, count, base);
}

// Byte i is from + i, wrapped to a byte, so iota_bytes(10, 90) holds 90 through 99 and a byte's
// value tells its offset.
Bytes iota_bytes(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// A Reflate record for the piece data[start, end): side info and plain bytes.
void reflate_piece(Builder& b, View data, uint64_t start, uint64_t end, const Bytes& side, const Bytes& plain) {
    // The order is fixed: side length then plain length go to records, while side bytes go to raw
    // and plain bytes to plain. segment writes any pending gap before the kind byte, and end_piece
    // moves the builder's position to end.
    b.segment(data, RecordKind::Reflate, start);
    b.put(side.size());
    append(b.raw, side.data(), side.size());
    b.put(plain.size());
    append(b.plain, plain.data(), plain.size());
    b.end_piece(end);
}

TEST(RecordStream, OneStreamInAHundredBytes) {
    const Bytes data = iota_bytes(100);
    const Bytes side = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
    const Bytes plain(200, 'p');
    Builder b(0, 0, false);
    reflate_piece(b, data, 10, 90, side, plain);
    auto parts = b.into_parts(data, 100);
    ASSERT_TRUE(parts);
    // 00 0A is a gap of 10; 09 is the Reflate kind; 05 is the side length; C8 01 is the varint 200
    // (0x48 + 1·128); the final 00 0A is the gap from 90 to 100 written by into_parts. That makes
    // count 3: two gaps and one record.
    EXPECT_EQ(parts->records, from_hex("000A0905C801000A"));
    EXPECT_EQ(parts->raw, concat({iota_bytes(10), side, iota_bytes(10, 90)}));
    EXPECT_EQ(parts->plain, plain);
    EXPECT_EQ(parts->count, 3u);
}

TEST(RecordStream, GapsAreWrittenOnlyWhereBytesWait) {
    const Bytes data = iota_bytes(100);
    {  // touching streams: no empty gap between or around them
        Builder b(0, 0, false);
        reflate_piece(b, data, 0, 50, {1}, {2});
        reflate_piece(b, data, 50, 100, {3}, {4});
        auto parts = b.into_parts(data, 100);
        ASSERT_TRUE(parts);
        // Each record is 09 01 01 (side length 1, plain length 1), with no 00 gap record between
        // them.
        EXPECT_EQ(parts->records, from_hex("090101" "090101"));
        EXPECT_EQ(parts->count, 2u);
    }
    {  // a description that starts inside the data counts from there
        Builder b(40, 0, false);
        reflate_piece(b, data, 45, 50, {}, {});
        auto parts = b.into_parts(data, 60);
        ASSERT_TRUE(parts);
        // The first gap is 45 − 40 = 5, and the closing gap runs up to the limit given to
        // into_parts: 60 − 50 = 10.
        EXPECT_EQ(parts->records, from_hex("0005" "090000" "000A"));
        EXPECT_EQ(parts->raw, concat({Bytes(data.begin() + 40, data.begin() + 45), Bytes(data.begin() + 50, data.begin() + 60)}));
    }
    {  // gaps alone, or nothing, are worth nothing
        Builder b(0, 0, false);
        // Only a gap is pending here, so the parts would hold no real record.
        b.gap_end = 30;
        b.flush(data);
        EXPECT_FALSE(b.into_parts(data, 100));
        EXPECT_FALSE(Builder(0, 0, false).into_parts(data, 100));
    }
}

TEST(RecordStream, PartsCapIsInclusive) {
    const Bytes data = iota_bytes(20);
    for (uint64_t cap : {uint64_t{30}, uint64_t{29}}) {
        Builder b(0, 0, false);
        b.cap = cap;
        reflate_piece(b, data, 10, 20, Bytes(5, 1), Bytes(15, 2));  // 15 plain + 10 gap + 5 side = 30
        // The total is accepted when it is at most cap, so cap 30 passes and cap 29 fails.
        EXPECT_EQ(b.into_parts(data, 20).has_value(), cap == 30) << cap;
    }
    // 8589934592 is 2^33, which is 8 GiB.
    EXPECT_EQ(PARTS_CAP, uint64_t{8589934592});
}

TEST(RecordStream, LayAndNestCopyTheSubStreams) {
    const Bytes data = iota_bytes(64);
    Builder inner(8, 0, false);
    reflate_piece(inner, data, 10, 20, {0xAA}, {0xBB, 0xBC});
    // The inner builder spans 8 to 24: a gap of 2 (8 to 10), the record, then a gap of 4 (20 to
    // 24).
    auto sub = inner.into_parts(data, 24);
    ASSERT_TRUE(sub);

    Builder laid(0, 0, false);
    // lay splices sub's records in as the span 8 to 24, writing the gap 0 to 8 before it itself.
    laid.lay(data, *sub, 8, 24);
    auto l = laid.into_parts(data, 64);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->count, 5u);  // gap 0..8, then sub's gap, record, gap, then 24..64
    // 00 28 is the gap of 40 bytes from 24 to 64.
    EXPECT_EQ(l->records, concat({from_hex("0008"), sub->records, from_hex("0028")}));

    // A kovrin nest: the corrections come before the inner raw stream.
    Builder b(0, 0, false);
    b.segment(data, RecordKind::KovrinNested, 0);
    b.put(3);
    append(b.raw, reinterpret_cast<const uint8_t*>("cor"), 3);
    b.nest(*sub);
    b.end_piece(64);
    auto parts = b.into_parts(data, 64);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->raw, concat({from_hex("636F72"), sub->raw}));
    EXPECT_EQ(parts->plain, sub->plain);
    // A nest record reads: kind 05, corrections length 3, inner count, inner records length, the
    // inner records themselves, inner plain length, inner raw length. The inner plain and raw
    // bytes sit in the outer streams.
    Bytes expect = from_hex("0503");
    record::put_varint(expect, sub->count);
    record::put_varint(expect, sub->records.size());
    expect.insert(expect.end(), sub->records.begin(), sub->records.end());
    record::put_varint(expect, sub->plain.size());
    record::put_varint(expect, sub->raw.size());
    EXPECT_EQ(parts->records, expect);

    auto segs = parse(parts->records, parts->plain, parts->raw, parts->count);
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), 1u);
    const auto& k = std::get<seg::KovrinNested>((*segs)[0]);
    EXPECT_EQ(Bytes(k.corrections.begin(), k.corrections.end()), from_hex("636F72"));
    EXPECT_EQ(k.inner.count, sub->count);
    EXPECT_EQ(Bytes(k.inner.raw.begin(), k.inner.raw.end()), sub->raw);
    // A record at the top level yields an inner reader one level down.
    EXPECT_EQ(k.inner.depth, 1u);
}

// One record of every kind, written as the walkers write them.
struct AllKinds {
    // The base is 50 bytes, so the PlanesAgainstBase slice at offset 46 with length 4 ends exactly
    // at its end.
    Bytes records, plain, raw, base = iota_bytes(50, 100);
    uint64_t count = 0;

    // Each record starts with its kind byte and bumps count, so count always equals the number of
    // records written.
    void kind(RecordKind k) {
        records.push_back(static_cast<uint8_t>(k));
        ++count;
    }
    void v(uint64_t x) { record::put_varint(records, x); }
    void fixed(const char* s, size_t n) { append(records, reinterpret_cast<const uint8_t*>(s), n); }
    void r(size_t n, uint8_t fill) { raw.insert(raw.end(), n, fill); }
    void p(size_t n, uint8_t fill) { plain.insert(plain.end(), n, fill); }
    void nest_block() {  // one inner gap of 2 bytes, inner plain 0
        // Fields in order: inner count 1, inner records length 2, the inner gap record 00 02,
        // inner plain length 0, inner raw length 2. The two gap bytes then go to raw.
        v(1), v(2), records.push_back(0), records.push_back(2), v(0), v(2);
        r(2, 'n');
    }
    void chunk_list() {  // two chunks, the first as large as a chunk but the last must be
        // As the parse checks read it, each entry gives plain length, blob length and a start-bit
        // byte: CHUNK_MIN, 1 and 3 for the first, and 6, 2 and 0 for the last. The blobs of 1 and
        // 2 bytes go to raw in that order.
        v(2), v(kovrin::CHUNK_MIN), v(1), records.push_back(3), v(6), v(2), records.push_back(0);
        r(1, 'b'), r(2, 'c');
    }
    // A table of one entry: length 7 followed by four CRC bytes.
    void png_table() { v(1), v(7), fixed("CRC!", 4); }

    // Records are written in kind-number order, so the k-th parsed segment belongs to kind k,
    // which the variant check depends on.
    AllKinds() {
        kind(RecordKind::Gap), v(3), r(3, 'g');
        kind(RecordKind::Kovrin), v(2), v(4), r(2, 'k'), p(4, 'K');
        kind(RecordKind::PngKovrin), fixed("\x78\x9C", 2), v(1), v(2), fixed("ADLR", 4), png_table(), r(1, 'k'), p(2, 'K');
        kind(RecordKind::StoredJpeg), v(2), r(2, 'j');
        kind(RecordKind::KovrinJpeg), v(1), v(2), r(1, 'k'), r(2, 'j');
        kind(RecordKind::KovrinNested), v(1), r(1, 'k'), nest_block();
        kind(RecordKind::StoredNested), nest_block();
        kind(RecordKind::KovrinChunked), chunk_list(), v(11), p(11, 'C');
        kind(RecordKind::KovrinChunkedNested), chunk_list(), nest_block();
        kind(RecordKind::Reflate), v(1), v(3), r(1, 's'), p(3, 'R');
        kind(RecordKind::ReflateNested), v(1), r(1, 's'), nest_block();
        kind(RecordKind::PngReflate), fixed("\x78\x01", 2), v(1), v(2), fixed("ADLR", 4), png_table(), r(1, 's'), p(2, 'P');
        kind(RecordKind::ReflateJpeg), v(1), v(2), r(1, 's'), r(2, 'j');
        // Snappy, Zstd and Planes kinds carry one raw recipe byte right after the kind byte;
        // Zstd's 0x91 is checked after parsing.
        kind(RecordKind::Snappy), records.push_back(4), v(2), p(2, 'S');
        kind(RecordKind::SnappyModelled), records.push_back(1), v(2), v(3), r(2, 'm'), p(3, 'V');
        kind(RecordKind::Zstd), records.push_back(0x91), v(2), p(2, 'Z');
        kind(RecordKind::ZstdModelled), records.push_back(3), v(2), v(3), r(2, 'm'), p(3, 'V');
        kind(RecordKind::ZstdNested), records.push_back(5), nest_block();
        kind(RecordKind::Planes), records.push_back(2), v(4), p(4, 'L');
        // Besides the plain length of 4, this record gives 46 as its offset into the base.
        kind(RecordKind::PlanesAgainstBase), records.push_back(2), v(4), v(46), p(4, 'B');
    }
};

TEST(RecordStream, EveryKindParsesIntoItsSegment) {
    const AllKinds a;
    auto segs = parse(a.records, a.plain, a.raw, a.count, a.base);
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), RECORD_KINDS);
    // The variant of each kind, by the declared order of the segments.
    const size_t variant_of_kind[RECORD_KINDS] = {0, 1, 18, 19, 2, 3, 17, 4, 5, 6, 7, 15, 16, 8, 9, 10, 11, 12, 13, 14};
    for (size_t k = 0; k < RECORD_KINDS; ++k) EXPECT_EQ((*segs)[k].index(), variant_of_kind[k]) << "kind " << k;

    const auto& png = std::get<seg::PngKovrin>((*segs)[2]);
    EXPECT_EQ(png.header[0], 0x78);
    EXPECT_EQ(png.adler[3], 'R');
    ASSERT_EQ(png.chunks.size(), 1u);
    EXPECT_EQ(png.chunks[0].len, 7u);
    EXPECT_EQ(png.chunks[0].crc[3], '!');
    const auto& ch = std::get<seg::KovrinChunked>((*segs)[7]);
    ASSERT_EQ(ch.chunks.size(), 2u);
    EXPECT_EQ(ch.chunks[0].plain_len, kovrin::CHUNK_MIN);
    EXPECT_EQ(ch.chunks[0].start_bit, 3);
    EXPECT_EQ(ch.chunks[1].blob.size(), 2u);
    EXPECT_EQ(ch.plain.size(), 11u);
    EXPECT_EQ(std::get<seg::Zstd>((*segs)[15]).recipe, 0x91);
    const auto& pb = std::get<seg::PlanesAgainstBase>((*segs)[19]);
    // The slice points into the caller's base buffer at offset 46 rather than into a copy.
    EXPECT_EQ(pb.base.data(), a.base.data() + 46);
    EXPECT_EQ(pb.base.size(), 4u);
    const auto& sn = std::get<seg::StoredNested>((*segs)[6]);
    // The inner reader from nest_block parses to its single gap.
    auto inner = segments_with(sn.inner, {});
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->size(), 1u);
}

TEST(RecordStream, DamagedStreamsParseToNothing) {
    const AllKinds a;
    struct Case {
        const char* what;
        Bytes records, plain, raw;
        uint64_t count;
        Bytes base;
    };
    Bytes big_chunks = {static_cast<uint8_t>(RecordKind::KovrinChunked)};
    // A chunk count of 10^12 sits behind only a few bytes; the parse must fail instead of trusting
    // the count.
    record::put_varint(big_chunks, 1'000'000'000'000);
    big_chunks.insert(big_chunks.end(), {1, 1, 0});
    // This holds the PNG kind byte, the 78 9C header, two zero lengths and the ADLR bytes, and is
    // then followed by a table count of 10^12.
    Bytes big_png = from_hex("0B789C0000" "41444C52");
    record::put_varint(big_png, 1'000'000'000'000);
    big_png.insert(big_png.end(), {1, 'C', 'R', 'C', '!'});
    auto gap = [](uint8_t n) { return Bytes{0, n}; };
    Bytes many_bytes;  // 8 GiB and one, more than any stream here inflates to
    // 8 GiB + 1 is 8589934593, one more than PARTS_CAP.
    record::put_varint(many_bytes, (uint64_t{8} << 30) + 1);
    const std::vector<Case> cases = {
        {"kind 20", {20, 0}, {}, {}, 1, {}},
        {"kind 255", {255, 0}, {}, {}, 1, {}},
        {"too few records", gap(1), {}, {7}, 2, {}},
        {"records left over", concat({gap(1), gap(1)}), {}, {7, 7}, 1, {}},
        {"count 0, one plain byte", {}, {1}, {}, 0, {}},
        {"count 0, one raw byte", {}, {}, {1}, 0, {}},
        {"raw byte left over", gap(1), {}, {7, 7}, 1, {}},
        {"gap past its stream", gap(2), {}, {7}, 1, {}},
        {"truncated varint", {0, 0x80}, {}, {}, 1, {}},
        {"varint too long", from_hex("00FFFFFFFFFFFFFFFFFF01"), {}, {}, 1, {}},
        {"missing recipe byte", {15}, {}, {}, 1, {}},
        {"short PNG header", {11, 0x78}, {}, {}, 1, {}},
        {"base slice past the base", from_hex("13020409"), {1, 2, 3, 4}, {}, 1, Bytes(12)},
        {"base slice without a base", from_hex("13020400"), {1, 2, 3, 4}, {}, 1, {}},
        {"base offset overflowing", from_hex("130204FFFFFFFFFFFFFFFFFF01"), {1, 2, 3, 4}, {}, 1, Bytes(12)},
        {"chunk list of 10^12 entries", big_chunks, {}, {7}, 1, {}},
        {"chunk short of the chunk minimum before the last", from_hex("0702050000060000" "0B"), Bytes(11), {}, 1, {}},
        {"chunks past what a stream inflates to", concat({{7, 1}, many_bytes, {0, 0, 0}}), {}, {}, 1, {}},
        {"PNG table of 10^12 entries", big_png, {}, {}, 1, {}},
        {"nest records past the stream", from_hex("060105"), {}, {}, 1, {}},
        {"nest plain past the stream", from_hex("0600000300"), {1, 2}, {}, 1, {}},
    };
    // Every case must yield nothing; its label is printed on failure.
    for (const Case& c : cases) EXPECT_FALSE(parse(c.records, c.plain, c.raw, c.count, c.base)) << c.what;
    // The exact stream parses, so each case fails for its own damage.
    EXPECT_TRUE(parse(a.records, a.plain, a.raw, a.count, a.base));
    // Empty streams with count 0 are valid and parse to no segments.
    EXPECT_TRUE(parse({}, {}, {}, 0));
    // Kind 19, recipe 02, length 4, offset 8: 8 + 4 = 12 fits the 12-byte base, whereas offset 9
    // in the damaged case gives 13.
    EXPECT_TRUE(parse(from_hex("13020408"), {1, 2, 3, 4}, {}, 1, Bytes(12)));
}

// A StoredNested record around `inside`, one level up.
Parts stored_nested(const Parts& inside) {
    Builder b(0, 0, false);
    const Bytes none;
    // Over empty data the record covers 0 to 0, so no gap is written and the nest is the whole
    // content.
    b.segment(none, RecordKind::StoredNested, 0);
    b.nest(inside);
    b.end_piece(0);
    return *b.into_parts(none, 0);
}

TEST(RecordStream, NestsReachThreeLevelsBelowTheTop) {
    Parts p{{}, {'x'}, {0, 1}, 1};  // one gap
    // The last round wraps one level more than MAX_NEST_DEPTH, and that level must fail to parse.
    for (unsigned levels = 1; levels <= MAX_NEST_DEPTH + 1; ++levels) {
        p = stored_nested(p);
        // Parse down through every nest block, as closing does.
        std::optional<Reader> r = Reader{p.records, p.plain, p.raw, p.count};
        unsigned depth = 0;
        bool ok = true;
        while (true) {
            // The reader carries its depth, so segments_with refuses once the nesting goes below
            // the limit.
            auto segs = segments_with(*r, {});
            if (!segs) {
                ok = false;
                break;
            }
            const auto* sn = std::get_if<seg::StoredNested>(&(*segs)[0]);
            if (!sn) break;
            r = sn->inner;
            ++depth;
        }
        EXPECT_EQ(ok, levels <= MAX_NEST_DEPTH) << levels;
        if (ok) {
            EXPECT_EQ(depth, levels);
        }
    }
}

TEST(RecordStream, ACountReservesNoMoreThanTheRecordsCanHold) {
    // A few bytes claiming 2^40 records would otherwise reserve a million
    // segments, per nest level and per worker.
    EXPECT_EQ(segments_to_reserve(uint64_t{1} << 40, 3), 1u);
    EXPECT_EQ(segments_to_reserve(uint64_t{1} << 40, 11), 5u);
    EXPECT_EQ(segments_to_reserve(7, 1000), 7u);
    EXPECT_EQ(segments_to_reserve(uint64_t{1} << 40, size_t{1} << 30), 1'048'576u);
    // One gap record cannot satisfy a claimed 2^40, so the parse fails.
    EXPECT_FALSE(parse(from_hex("0003"), {}, {1, 2, 3}, uint64_t{1} << 40));
    EXPECT_FALSE(parse(from_hex("0601FFFFFFFFFFFFFFFF01"), {}, {}, uint64_t{1} << 40));
}

TEST(RecordStream, StoredMembersPackOrNestOrStayInTheGap) {
    Fakes fakes;
    // An image that the packer shrinks a lot, and random bytes that begin FF D8 FF.
    Bytes jpeg = concat({from_hex("FFD8FF"), Bytes(997, 'a')});
    Bytes noise = concat({from_hex("FFD8FF"), zarn::test::random_bytes(997, 5)});
    const Bytes data = concat({Bytes(10, 'h'), jpeg, Bytes(10, 'h'), noise});
    Builder b(0, 0, false);
    b.stored(data, 10, 1010);
    b.stored(data, 1020, 2020);
    // The closing gap is only written by into_parts, so it is not counted yet.
    EXPECT_EQ(b.count, 2u);  // the gap before the image, the image
    auto parts = b.into_parts(data, data.size());
    ASSERT_TRUE(parts);
    auto segs = parse(parts->records, parts->plain, parts->raw, parts->count);
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), 3u);
    const auto& z = std::get<seg::StoredJpeg>((*segs)[1]);
    EXPECT_EQ(test::fake_restore(z.jpeg), jpeg);
    // That gap is 2020 − 1010 bytes, since the noise was not packed.
    EXPECT_EQ(std::get<seg::Gap>((*segs)[2]).raw.size(), 1010u);  // 10 + the noise

    // The packer's gain must be more than 16 bytes.
    static size_t shrink = 0;
    const packer::Packer exact{[](View image) -> std::optional<Bytes> { return Bytes(image.size() - shrink, 'z'); },
                               test::fake_restore};
    packer::install_for_tests(&exact);
    for (size_t s : {16, 17}) {
        shrink = s;
        Builder c(0, 0, false);
        c.stored(data, 10, 1010);
        // A gain of 16 leaves the member unfound, while 17 finds it.
        EXPECT_EQ(c.found, s == 17) << s;
    }
    // Puts back the default fake packer so that later tests see the usual one.
    packer::install_for_tests(&test::kFakePacker);
    // Nothing is opened below the third level.
    EXPECT_FALSE(Builder::nested(3, false, from_hex("789C000000000000000000")));
}

}  // namespace
}  // namespace zarn::deflate
