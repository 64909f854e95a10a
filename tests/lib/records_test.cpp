/*
 * Tests the record-file path of the compressor: how input is cut into record units, how a ZARNRECS
 * envelope is parsed and checked, and that record compression round-trips through the plain,
 * parallel and C entry points. Envelopes are built by hand with `envelope` around payloads from
 * `max_of`, so each test sets the claimed unit lengths and flags directly. Real record files come
 * from `record_file`, which prefers the generated fixtures and falls back to the committed
 * excerpts.
 */
#include "lib/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "lib/decompress.h"
#include "lib/max.h"
#include "lib/parallel.h"
#include "record/varint.h"
#include "support.h"
#include "zarn.h"

namespace zarn {
namespace {

using test::Buf;

// The ZARN_RECORD_FIXTURES environment variable, when set, replaces the default fixture directory
// beside the build tree.
std::string fixture_dir() {
    if (const char* dir = std::getenv("ZARN_RECORD_FIXTURES")) return dir;
    return std::string(ZARN_TEST_DATA) + "/../../build-fixtures/records";
}

// A record file, from the generated fixtures when present, else the small
// committed excerpt.
Buf record_file(const std::string& name) {
    Buf b = test::read_file(fixture_dir() + "/" + name);
    // An empty first read counts as absent, so a fixture that exists but is empty also falls
    // through to the committed copy.
    if (b.empty()) b = test::read_file(std::string(ZARN_TEST_DATA) + "/records/" + name);
    return b;
}

// Lays out the eight magic bytes, a varint unit count, then per unit a varint raw length, a varint
// payload length and one flag byte, and only after the whole table the payloads in the same order.
// The raw length is written as given, so tests can claim lengths the payload does not decode to.
Bytes envelope(std::initializer_list<std::tuple<uint32_t, Bytes, uint8_t>> units) {
    Bytes e = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S'};
    record::put_varint(e, units.size());
    for (const auto& [raw, payload, rec] : units) {
        record::put_varint(e, raw);
        record::put_varint(e, payload.size());
        e.push_back(rec);
    }
    for (const auto& u : units) append(e, std::get<1>(u).data(), std::get<1>(u).size());
    return e;
}

Bytes max_of(const Buf& in) {
    Bytes out;
    compress_into_max(in.data(), in.size(), out);
    return out;
}

TEST(Records, UnitCutting) {
    const size_t M = RECORD_UNIT_MAX;
    // Empty input still yields one end, at 0; M bytes with no line feed form one unit of exactly
    // M, and one byte more starts a second unit of length 1.
    EXPECT_EQ(record_unit_ends(nullptr, 0), std::vector<size_t>{0});
    Buf in(M, 'a');
    EXPECT_EQ(record_unit_ends(in.data(), in.size()), std::vector<size_t>{M});
    in.push_back('b');
    // No line feed, or only one at the unit start: exactly 32 MiB.
    EXPECT_EQ(record_unit_ends(in.data(), in.size()), (std::vector<size_t>{M, M + 1}));
    // A line feed at offset 0 alone does not end a unit there, so the cut stays at M.
    in[0] = '\n';
    EXPECT_EQ(record_unit_ends(in.data(), in.size()), (std::vector<size_t>{M, M + 1}));
    // The last line feed inside the first 32 MiB ends the unit.
    in[1000] = '\n';
    in[M - 5] = '\n';
    in[M] = '\n';  // outside the window
    // The unit ends just past the line feed at M - 5, giving M - 4; the one at index M lies
    // outside the first M bytes, and the remaining 5 bytes form the second unit.
    EXPECT_EQ(record_unit_ends(in.data(), in.size()), (std::vector<size_t>{M - 4, M + 1}));
}

TEST(Records, EnvelopeParsing) {
    // A count of 0 with nothing after it is a valid envelope with no units, and it decompresses to
    // empty output.
    Bytes empty = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S', 0};
    auto env = records_envelope(empty.data(), empty.size());
    ASSERT_TRUE(env.has_value());
    EXPECT_TRUE(env->units.empty());
    auto restored = decompress(empty.data(), empty.size());
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(restored->empty());

    Bytes abc = max_of({'a', 'b', 'c'});
    // Two units, each claiming 3 raw bytes over the same "abc" payload, decode to their
    // concatenation.
    Bytes good = envelope({{3, abc, 0}, {3, abc, 0}});
    ASSERT_TRUE(records_envelope(good.data(), good.size()).has_value());
    auto two = decompress(good.data(), good.size());
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, (Bytes{'a', 'b', 'c', 'a', 'b', 'c'}));

    Bytes bad_cases[] = {
        {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S'},        // too short
        {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S', 0, 0},  // bytes after an empty table
        {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S', 0x7F},  // count beyond the data
        envelope({{(32 << 20) + 1, abc, 0}}),            // unit too long
        test::concat({good, {0}}),                        // bytes after the payloads
        Bytes(good.begin(), good.end() - 1),             // payload past the end
    };
    for (const Bytes& b : bad_cases) EXPECT_FALSE(records_envelope(b.data(), b.size()).has_value());
}

TEST(Records, UnitLengthsAreChecked) {
    Bytes abc = max_of({'a', 'b', 'c'});
    // Claims one below and one above the payload's real length of 3 must both be rejected as
    // corruption.
    for (uint32_t claimed : {2u, 4u}) {
        Bytes e = envelope({{claimed, abc, 0}});
        Buf out(16);
        auto r = decompress_into(e.data(), e.size(), out.data(), out.size());
        ASSERT_FALSE(r.ok());
        // Never "a bigger buffer please": the destination was big enough.
        EXPECT_EQ(r.error().kind(), CodecError::Kind::CorruptedBitstream);
        EXPECT_STREQ(r.error().text(), kRecordUnitLength);
        // The C entry point reports this corruption as -2, apart from the -1 it gives for a short
        // buffer.
        EXPECT_EQ(zarn_decompress(e.data(), e.size(), out.data(), out.size()), -2);
    }
    Bytes e = envelope({{3, abc, 0}, {3, abc, 0}});
    // Six decoded bytes into five bytes of room: here the capacity error is the right one.
    Buf out(5);
    auto r = decompress_into(e.data(), e.size(), out.data(), out.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CodecError::Kind::OutputBufferTooSmall);
    // Any nonzero flag means a record image; "abc" is none.
    Bytes rec = envelope({{3, abc, 7}});
    out.assign(16, 0);
    r = decompress_into(rec.data(), rec.size(), out.data(), out.size());
    ASSERT_FALSE(r.ok());
    // rfind at position 0 only matches a prefix, so the text must start with "record image: ".
    EXPECT_EQ(std::string(r.error().text()).rfind("record image: ", 0), 0u) << r.error().message();
}

// Each of the 200 units claims 32 MiB, or 2^25 bytes, so output sized from the claims would need
// 200 << 25 = 6,710,886,400 bytes. decompress must fail with the unit-length error instead, while
// decompressed_len sums the claims and reports that total.
TEST(Records, ClaimedLengthsAreNotReservedOnTrust) {
    // Many units each claiming 32 MiB behind one tiny payload each.
    Bytes tiny = max_of({'x'});
    Bytes e = {'Z', 'A', 'R', 'N', 'R', 'E', 'C', 'S'};
    const size_t n = 200;
    record::put_varint(e, n);
    for (size_t i = 0; i < n; ++i) {
        record::put_varint(e, 32 << 20);
        record::put_varint(e, tiny.size());
        e.push_back(0);
    }
    for (size_t i = 0; i < n; ++i) append(e, tiny.data(), tiny.size());
    auto r = decompress(e.data(), e.size());
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text(), kRecordUnitLength);
    auto len = decompressed_len(e.data(), e.size());
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len, uint64_t{n} << 25);
}

TEST(Records, NonRecordInputTakesTheFallback) {
    Buf bin = test::read_file("/bin/ls");
    Bytes rec, plain;
    // Input with no record structure: the records compressor must give exactly the bytes of the
    // plain parallel max compressor run inside a PartScope, and no envelope magic.
    compress_records_into_max(bin.data(), bin.size(), rec);
    {
        PartScope part;
        compress_parallel_into_max(bin.data(), bin.size(), plain);
    }
    EXPECT_EQ(rec, plain);
    EXPECT_NE(std::memcmp(rec.data(), "ZARNRECS", 8), 0);
}

TEST(Records, RealRecordFilesRoundTripSmaller) {
    // The files named first gain from record images at the max level; the
    // others may or may not (the pay test looks at a sample, at the max level).
    const std::set<std::string> gain = {"oui.mysql.sql", "access.log", "dpkg.log"};
    for (const char* name : {"oui.mysql.sql", "access.log", "dpkg.log", "oui.tsv", "iso_codes.jsonl", "iso_639-3.csv"}) {
        Buf in = record_file(name);
        ASSERT_FALSE(in.empty()) << name;
        for (int32_t level : {0, 3, 6}) {
            uint8_t* p = nullptr;
            size_t n = 0;
            // The fourth argument is 1 for the `with` output and 0 for `without`; only the size of
            // `without` is kept.
            ASSERT_EQ(zarn_compress2(in.data(), in.size(), level, 1, 1, &p, &n), 0);
            Bytes with(p, p + n);
            zarn_free(p, n);
            ASSERT_EQ(zarn_compress2(in.data(), in.size(), level, 0, 1, &p, &n), 0);
            const size_t without = n;
            zarn_free(p, n);
            // The envelope and the size gain are asserted only for inputs over 100000 bytes, at
            // level 3, for the names in `gain`; every file and level must still round-trip.
            if (in.size() > 100000 && level == 3 && gain.count(name)) {
                EXPECT_EQ(std::memcmp(with.data(), "ZARNRECS", 8), 0) << name;
                EXPECT_LT(with.size(), without) << name;
            }
            Buf out(in.size());
            ASSERT_EQ(zarn_decompress(with.data(), with.size(), out.data(), out.size()),
                      static_cast<int64_t>(in.size()))
                << name << " level " << level;
            ASSERT_TRUE(out == in) << name;
            out.assign(in.size(), 0);
            ASSERT_EQ(zarn_decompress_parallel(with.data(), with.size(), out.data(), out.size()),
                      static_cast<int64_t>(in.size()));
            ASSERT_TRUE(out == in) << name;
            EXPECT_EQ(zarn_decompressed_len(with.data(), with.size()), static_cast<int64_t>(in.size()));
            // One byte less room than the decoded size must give -1.
            ASSERT_EQ(zarn_decompress(with.data(), with.size(), out.data(), out.size() - 1), -1);
        }
    }
}

}  // namespace
}  // namespace zarn
