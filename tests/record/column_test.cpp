/*
 * Tests the column coder end to end: encode lays the values into one text with separator bytes and
 * hands their spans to encode_column, which picks a column type and fills that type's streams, and
 * decode feeds those streams through a StreamCursor into Decoded::make and render, then splits the
 * rendered text at the returned end offsets. Fixed cases check which type each kind of column gets
 * and the exact stream bytes. Damaged streams must fail with a fixed message. A seeded generator
 * and real or generated log timestamps check that every column comes back byte for byte.
 */
#include "record/column.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "record/varint.h"
#include "support.h"

namespace zarn::record {
namespace {

using Strings = std::vector<std::string>;

// The type byte that encode_column chose, kept together with the streams it wrote for that type.
struct Coded {
    ColumnType type;
    std::vector<Bytes> streams;
};

// The values cut out of one text, separated by a byte that is no part of them,
// as a record transform hands them over.
Coded encode(const Strings& values) {
    // The leading byte means no span starts at offset 0, so the coder has to honour each span's
    // start rather than assume values begin the text.
    std::string text = "#";
    Column spans;
    for (const auto& v : values) {
        // Spans are [start, end) offsets into text; values {"ab", "c"} give text "#ab|c|" and
        // spans {1,3} and {4,5}.
        const uint32_t start = static_cast<uint32_t>(text.size());
        text += v;
        spans.push_back({start, static_cast<uint32_t>(text.size())});
        // The separator lies outside every span, so the coder only ever sees value bytes through
        // the spans.
        text += '|';
    }
    Coded c{ColumnType::Raw, {}};
    // Seeded with a byte outside the six types, so a type byte that encode_column never writes
    // shows up as "?" in type_name.
    uint8_t type = 0xEE;
    encode_column(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), spans, type, c.streams);
    c.type = static_cast<ColumnType>(type);
    // Each type has a fixed stream count; more or fewer streams here would misalign the cursor
    // when decoding.
    EXPECT_EQ(c.streams.size(), stream_count(c.type));
    return c;
}

// Make takes from the cursor as many streams as the type needs, and render appends all values to
// one text. Any error from either becomes decode's result, which the damaged-stream test relies
// on.
Result<Strings> decode(uint8_t type, const std::vector<Bytes>& streams, uint64_t count) {
    std::vector<ByteView> views(streams.begin(), streams.end());
    StreamCursor cursor(views);
    ZARN_TRY(Decoded d, Decoded::make(type, cursor));
    Bytes text;
    std::vector<uint32_t> ends;
    ZARN_CHECK(d.render(count, text, ends));
    EXPECT_EQ(ends.size(), count);
    Strings out;
    uint32_t at = 0;
    // The ends are cumulative, so value k is [ends[k-1], ends[k]); text "ab" with ends {1,1,2}
    // gives "a", "", "b".
    for (uint32_t e : ends) {
        out.emplace_back(text.begin() + at, text.begin() + e);
        at = e;
    }
    // The last end must equal the text length, so render writes no bytes after the last value.
    EXPECT_EQ(at, text.size());
    return out;
}

// Codes the values, checks the type, decodes and compares.
Coded round_trip(const Strings& values) {
    Coded c = encode(values);
    auto back = decode(static_cast<uint8_t>(c.type), c.streams, values.size());
    // The message is read only when decode failed, since a good result has no error.
    EXPECT_TRUE(back.ok()) << (back.ok() ? "" : back.error().message());
    if (back.ok()) {
        EXPECT_EQ(*back, values);
    }
    return c;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Concatenates the varint form of each number, to spell out expected integer, time and decimal
// streams.
Bytes varints(std::initializer_list<uint64_t> vs) {
    Bytes out;
    for (uint64_t v : vs) put_varint(out, v);
    return out;
}

Strings repeat(const Strings& base, size_t times) {
    Strings out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), base.begin(), base.end());
    return out;
}

// Compared by name so that failures print a readable type. Bytes outside the six cases give "?".
const char* type_name(ColumnType t) {
    switch (t) {
        case ColumnType::Raw: return "Raw";
        case ColumnType::Integer: return "Integer";
        case ColumnType::RecencyDict: return "RecencyDict";
        case ColumnType::Time: return "Time";
        case ColumnType::Dict: return "Dict";
        case ColumnType::Decimal: return "Decimal";
    }
    return "?";
}

TEST(ColumnCoding, EdgeCasesPickTheirTypeAndRoundTrip) {
    const std::string t = "2024-01-01 10:00:00";
    // The expected types show the thresholds the coder keeps: one escape among ten or more values
    // keeps Decimal or Time, while one among three, or too many escapes among ten, falls back to
    // Raw. Two distinct values in two rows stay Raw, but a repeat in three rows makes Dict.
    struct Case {
        const char* what;
        Strings values;
        ColumnType type;
    } cases[] = {
        {"empty column", {}, ColumnType::Raw},
        {"integers", {"0", "-1", "123456789012345678", "-123456789012345678", "7"}, ColumnType::Integer},
        {"one empty value", {""}, ColumnType::Dict},
        {"leading zero", {"0123", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, ColumnType::Decimal},
        {"leading zero, few values", {"1", "0123", "5"}, ColumnType::Raw},
        {"minus zero", {"1", "-0", "2", "3", "4", "5", "6", "7", "8", "9"}, ColumnType::Decimal},
        {"19 digits", {"1234567890123456789", "1"}, ColumnType::Raw},
        {"lone minus", {"-", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, ColumnType::Decimal},
        {"eight non-times first", {"a", "b", "c", "d", "e", "f", "g", "h", t, t}, ColumnType::Raw},
        {"third value is the first time",
         {"x", "y", t, "2024-01-01 10:00:01", "2024-01-01 10:00:02", "2024-01-01 10:00:03",
          "2024-01-01 10:00:04", "2024-01-01 10:00:05", "2024-01-01 10:00:06", "2024-01-01 10:00:07",
          "2024-01-01 10:00:08", "2024-01-01 10:00:09", "2024-01-01 10:00:10", "2024-01-01 10:00:11",
          "2024-01-01 10:00:12", "2024-01-01 10:00:13", "2024-01-01 10:00:14", "2024-01-01 10:00:15",
          "2024-01-01 10:00:16", "2024-01-01 10:00:17"},
         ColumnType::Time},
        {"three values two distinct", {"GET", "POST", "GET"}, ColumnType::Dict},
        {"two values two distinct", {"GET", "POST"}, ColumnType::Raw},
        {"decimals", {"1.50", "-0.5", "0.125", "3", "0.0"}, ColumnType::Decimal},
        {"17.1 digits", {"12345678901234567.1", "1.5", "22.5"}, ColumnType::Decimal},
        {"signed 17.1 digits", {"-12345678901234567.1", "1.5", "22.5"}, ColumnType::Raw},
        {"decimal escapes", {".5", "1.5", "2.5", "3.5", "4.5", "5.5", "6.5", "7.5", "8.5", "9.5"}, ColumnType::Decimal},
        {"too many decimal escapes",
         {".5", "5.", "1.5", "2.5", "3.5", "4.5", "5.5", "6.5", "7.5", "8.5"},
         ColumnType::Raw},
        {"bytes of every kind", {"a\\b", "\"q\"", "\t", "\xff\x80", std::string("z\0z", 3)}, ColumnType::Raw},
    };
    // SCOPED_TRACE tags every failure inside this iteration with the case's description.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(type_name(round_trip(c.values).type), type_name(c.type));
    }
}

// Each odd value leaves the other nine good, so Decimal is kept with one escape. The escape's
// bytes go to stream 2 ended by a line feed, and its mantissa slot in stream 0 is the marker 0.
TEST(ColumnCoding, DecimalRejectsWhatItCannotRebuild) {
    // Each odd value in a column of nine good decimals: exactly one escape.
    for (const char* odd : {".5", "5.", "00.5", "1.2345678901", "-0.00", "-0", "1.2.3", "+1.5", "1e5", "-"}) {
        Strings values = {odd, "1.1", "2.2", "3.3", "4.4", "5.5", "6.6", "7.7", "8.8", "9.9"};
        Coded c = round_trip(values);
        ASSERT_EQ(c.type, ColumnType::Decimal) << odd;
        EXPECT_EQ(c.streams[2], bytes(std::string(odd) + "\n")) << odd;
        // Stream 0 starts with the scale byte, so byte 1 is the first value's slot; a zero there
        // marks an escape.
        EXPECT_EQ(c.streams[0][1], 0) << odd;
    }
    // '1.50' keeps its two places in a column of scale 3.
    Coded c = round_trip({"1.50", "2.125", "x1"});
    ASSERT_EQ(c.type, ColumnType::Raw);  // one escape in three is too many
    c = round_trip({"1.50", "2.125", "3.5", "4.75", "5.0", "6.001", "7.1", "8.2", "9.3", "10.4"});
    ASSERT_EQ(c.type, ColumnType::Decimal);
    // The scale is the largest number of places in the column: 3, from "2.125" and "6.001".
    EXPECT_EQ(c.streams[0][0], 3);
    // Stream 1 holds each value's own places, so "1.50" keeps 2 and its trailing zero is rebuilt,
    // not widened to "1.500".
    EXPECT_EQ(c.streams[1][0], 2);
}

TEST(ColumnCoding, IntegerDeltasAreZigzagged) {
    Coded c = round_trip({"5", "3", "-1", "1000"});
    ASSERT_EQ(c.type, ColumnType::Integer);
    // Each value is stored as the zigzag of its difference from the previous one, starting from 0:
    // 5→10, 3−5=−2→3, −1−3=−4→7, 1000−(−1)=1001→2002. No escape marker is added here.
    EXPECT_EQ(c.streams[0], varints({10, 3, 7, 2002}));
}

TEST(ColumnCoding, TimeEscapesAtMostOneInTen) {
    Strings ten;
    for (int i = 0; i < 10; ++i) ten.push_back("2024-03-05 10:00:0" + std::to_string(i));
    Strings one_bad = ten;
    one_bad[4] = "not a time";
    Coded c = round_trip(one_bad);
    ASSERT_EQ(c.type, ColumnType::Time);
    // Stream 0 opens with the pattern index; this text form is pattern 2, the same one the dpkg
    // log timestamps use.
    EXPECT_EQ(c.streams[0][0], 2);
    EXPECT_EQ(c.streams[2], bytes("not a time\n"));
    Strings two_bad = one_bad;
    two_bad[7] = "2024-03-05 10:00";
    // Two escapes in ten exceed the limit, so the column leaves Time.
    EXPECT_NE(round_trip(two_bad).type, ColumnType::Time);

    // Values that parse but do not format back are escapes, also after a value
    // of the same day.
    Strings odd = ten;
    // February 30 parses, but its seconds would format as a different date, so it must be kept as
    // an escape.
    odd[3] = "2024-02-30 10:00:00";
    // A leap second likewise would come back as the next minute, so it is escaped too.
    odd[6] = "2024-03-05 23:59:60";
    // Doubling to twenty values keeps two escapes within one in ten, so the column stays Time with
    // both in stream 2.
    odd.insert(odd.end(), ten.begin(), ten.end());
    c = round_trip(odd);
    ASSERT_EQ(c.type, ColumnType::Time);
    EXPECT_EQ(c.streams[2], bytes("2024-02-30 10:00:00\n2024-03-05 23:59:60\n"));
}

TEST(ColumnCoding, TimeFractionsAndSeconds) {
    Coded c = round_trip({"1970-01-01T00:00:01.500Z", "1970-01-01T00:00:00.007Z", "1969-12-31T23:59:59.999Z"});
    ASSERT_EQ(c.type, ColumnType::Time);
    // Seconds are stored as zigzag(delta)+1, with 0 left for escapes. The values are 1 from 0, 0
    // (delta −1), and −1, since 23:59:59.999 on the day before 1970 floors to second −1 (delta
    // −1). Stream 1 keeps the milliseconds 500, 7 and 999, which the fraction parts of the values
    // supply.
    Bytes secs{5};
    put_varint(secs, zigzag(1) + 1);
    put_varint(secs, zigzag(-1) + 1);
    put_varint(secs, zigzag(-1) + 1);
    EXPECT_EQ(c.streams[0], secs);
    EXPECT_EQ(c.streams[1], varints({500, 7, 999}));
    EXPECT_TRUE(c.streams[2].empty());
}

// 1,000 values of 300 distinct: the recency list codes repeats of recent
// values by rank; the 65th distinct value pushes the oldest out of the list,
// which then comes back by rank 0 and its entry number plus one.
TEST(ColumnCoding, RecencyDictEvictsTheLeastRecent) {
    Strings values;
    auto name = [](const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); };
    for (int i = 0; i < 300; ++i) values.push_back(name("v", i));
    // From index 300 on, (i*7)%300 starts at v0, seen 300 values earlier and long out of the
    // 64-entry list.
    for (int i = 0; i < 700; ++i) values.push_back(name("v", (i * 7) % 300));
    Coded c = round_trip(values);
    ASSERT_EQ(c.type, ColumnType::RecencyDict);
    const Bytes& ranks = c.streams[1];
    ASSERT_EQ(ranks.size(), 1000u);
    // Every first sighting is a miss, coded as rank 0 in the one-byte-per-value rank stream.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(ranks[i], 0);
    // Value 300 is v0, long evicted: rank 0, id 0 + 1.
    EXPECT_EQ(ranks[300], 0);
    Bytes ids = c.streams[2];
    size_t pos = 0;
    // An id of 0 means "the next new dictionary entry", so each first sighting reads as 0.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(*get_varint(ids.data(), ids.size(), pos), 0u);
    // A miss on an old entry stores its entry number plus one: v0 is entry 0, so 1.
    EXPECT_EQ(*get_varint(ids.data(), ids.size(), pos), 1u);

    // A value repeated while still in the list is coded by its rank.
    Strings near;
    for (int i = 0; i < 400; ++i) near.push_back(name("w", i));
    // These cycle through w399 down to w336: 64 values that were all among the last 64 inserted
    // and so still in the list.
    for (int i = 0; i < 1000; ++i) near.push_back(name("w", 399 - i % 64));
    c = round_trip(near);
    ASSERT_EQ(c.type, ColumnType::RecencyDict);
    // Ranks count from 1 for list hits, 0 being the miss code, so the newest entry is rank 1.
    EXPECT_EQ(c.streams[1][400], 1);   // w399 is the most recent
    EXPECT_EQ(c.streams[1][401], 2);   // w398 is second, after w399 moved up
}

TEST(ColumnCoding, DictStreams) {
    Coded c = round_trip({"b", "a", "b", "b", "", "b"});
    ASSERT_EQ(c.type, ColumnType::Dict);
    // Entries are listed in order of first appearance, each ended by a line feed, the empty value
    // included; stream 1 holds one byte per value with its entry number.
    EXPECT_EQ(c.streams[0], bytes("b\na\n\n"));
    EXPECT_EQ(c.streams[1], (Bytes{0, 1, 0, 0, 2, 0}));
    // Entries longer than a 16-byte slot render through the plain path.
    round_trip(repeat({std::string(40, 'x'), "short", std::string(17, 'y')}, 5));
    EXPECT_EQ(dict_entries(bytes("a\nb\n")).size(), 2u);
    // Only lines ended by a line feed count, so the trailing "b" is no entry, while "\n\n" gives
    // two empty entries.
    EXPECT_EQ(dict_entries(bytes("a\nb")).size(), 1u);
    EXPECT_EQ(dict_entries(bytes("")).size(), 0u);
    EXPECT_EQ(dict_entries(bytes("\n\n")).size(), 2u);
}

TEST(ColumnCoding, RawShortStreamGivesEmptyValues) {
    // Raw is one stream of values separated by line feeds. When it runs out early, the remaining
    // values render empty rather than failing.
    auto r = decode(0, {bytes("a\nb")}, 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (Strings{"a", "b", "", ""}));
}

// Damaged columns: the first failure with its fixed text.
TEST(ColumnCoding, DamagedStreamsReportTheirFault) {
    const Bytes none;
    // Count is how many values render is asked for. The cases show the stream counts per type: Raw
    // takes one stream, Dict two, and RecencyDict, Time and Decimal three.
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<Bytes> streams;
        uint64_t count;
        const char* error;
    } cases[] = {
        {"type above 5", 6, {none, none, none}, 1, "record image: column type"},
        {"raw without stream", 0, {}, 1, "record image: missing stream"},
        {"dict with one stream", 4, {bytes("a\n")}, 1, "record image: missing stream"},
        {"time without stream", 3, {}, 1, "record image: missing stream"},
        {"time pattern empty", 3, {none}, 1, "record image: time pattern"},
        {"time pattern 8", 3, {Bytes{8, 1}, none, none}, 1, "record image: time pattern"},
        {"time pattern then missing", 3, {Bytes{2, 1}}, 1, "record image: missing stream"},
        {"decimal takes three first", 5, {Bytes{12}, none}, 1, "record image: missing stream"},
        {"decimal scale 10", 5, {Bytes{10, 1}, Bytes{0}, none}, 1, "record image: decimal scale"},
        {"decimal scale empty", 5, {none, none, none}, 1, "record image: decimal scale"},
        {"integer truncated", 1, {Bytes{0x80}}, 1, "record image: truncated varint"},
        {"integer too long", 1, {Bytes(10, 0xFF)}, 1, "record image: varint too long"},
        {"integer runs out", 1, {Bytes{2}}, 2, "record image: truncated varint"},
        {"dict ids overrun", 4, {bytes("a\n"), Bytes{0, 0}}, 3, "record image: ids overrun"},
        {"dict id", 4, {bytes("a\nb\n"), Bytes{0, 2}}, 2, "record image: dictionary id"},
        {"dict without final line feed", 4, {bytes("a\nb"), Bytes{1}}, 1, "record image: dictionary id"},
        {"ranks overrun", 2, {bytes("a\n"), Bytes{0}, Bytes{0}}, 2, "record image: ranks overrun"},
        {"rank beyond list", 2, {bytes("a\n"), Bytes{0, 2}, Bytes{0}}, 2, "record image: recency rank"},
        {"rank on empty list", 2, {bytes("a\n"), Bytes{1}, none}, 1, "record image: recency rank"},
        {"new entry beyond dictionary", 2, {bytes("a\n"), Bytes{0, 0}, Bytes{0, 0}}, 2, "record image: dictionary id"},
        {"old entry beyond dictionary", 2, {bytes("a\n"), Bytes{0}, Bytes{2}}, 1, "record image: dictionary id"},
        {"recency ids truncated", 2, {bytes("a\n"), Bytes{0}, none}, 1, "record image: truncated varint"},
        {"time escape without line feed", 3, {Bytes{2, 0}, none, bytes("x")}, 1, "record image: time escape"},
        {"time escapes used up", 3, {Bytes{2, 0, 0}, none, bytes("x\n")}, 2, "record image: time escape"},
        {"time above range", 3, {varints({2, zigzag(int64_t{1} << 40) + 1, 3}), none, none}, 2,
         "record image: time out of range"},
        {"time below range", 3, {varints({2, zigzag(-(int64_t{1} << 40) - 1) + 1}), none, none}, 1,
         "record image: time out of range"},
        {"time fraction", 3, {Bytes{5, 1}, varints({1000}), none}, 1, "record image: time fraction"},
        {"time fraction missing", 3, {Bytes{4, 1}, none, none}, 1, "record image: truncated varint"},
        {"time seconds missing", 3, {Bytes{2}, none, none}, 1, "record image: truncated varint"},
        {"decimal escape", 5, {Bytes{1, 0}, none, bytes("x")}, 1, "record image: decimal escape"},
        {"places overrun", 5, {Bytes{1, 3, 3}, Bytes{1}, none}, 2, "record image: places overrun"},
        {"decimal places", 5, {Bytes{1, 3}, Bytes{2}, none}, 1, "record image: decimal places"},
    };
    // For each case only the first error matters: the type byte is checked before streams, stream
    // presence before header bytes, and header bytes before values.
    for (const auto& c : cases) {
        auto r = decode(c.type, c.streams, c.count);
        ASSERT_FALSE(r.ok()) << c.what;
        // The error must equal the corruption error with exactly this text, not just be some
        // failure.
        EXPECT_EQ(r.error(), CodecError::corrupted(c.error)) << c.what << ": " << r.error().message();
    }
}

TEST(ColumnCoding, TypeIsCheckedBeforeStreamsAreTaken) {
    std::vector<ByteView> views(3);
    StreamCursor cursor(views);
    // An unknown type fails before taking any stream, so the same cursor still serves the next
    // make; Dict then takes two.
    EXPECT_FALSE(Decoded::make(9, cursor).ok());
    EXPECT_EQ(cursor.used(), 0u);
    EXPECT_TRUE(Decoded::make(4, cursor).ok());
    EXPECT_EQ(cursor.used(), 2u);
}

// Damaged deltas may walk anywhere in 64 bits; every value still prints as a
// well-defined number.
TEST(ColumnCoding, ExtremeValuesPrintDefined) {
    // Integer deltas add with wraparound: INT64_MIN, then −1 gives INT64_MAX, then +1 wraps to
    // INT64_MIN, then +1 gives −9223372036854775807.
    auto r = decode(1, {varints({zigzag(INT64_MIN), zigzag(-1), 2, 2})}, 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (Strings{"-9223372036854775808", "9223372036854775807", "-9223372036854775808",
                           "-9223372036854775807"}));

    // Mantissa -1, then a step of INT64_MIN + 1 to INT64_MIN, then a step to
    // INT64_MAX.
    const Bytes places{9, 9, 9};
    // Scale 9 with places 9 places the point nine digits from the right. Mantissa −1 prints
    // "-0.000000001". Adding INT64_MIN+1 reaches INT64_MIN, and −1 more wraps to INT64_MAX.
    auto d = decode(5, {varints({9, zigzag(-1) + 1, zigzag(INT64_MIN + 1) + 1, zigzag(-1) + 1}), places, {}}, 3);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(*d, (Strings{"-0.000000001", "-9223372036.854775808", "9223372036.854775807"}));

    // 2^40 seconds is the largest accepted value (2^40+1 fails as out of range), and it still
    // prints in the pattern's 19 bytes.
    auto t = decode(3, {varints({2, zigzag(int64_t{1} << 40) + 1}), {}, {}}, 1);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)[0].size(), 19u);
}

// ------------------------------------------------------------ property test

struct Gen {
    uint64_t state;
    uint64_t next() {  // splitmix64
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Below(0) returns 0 instead of dividing by zero.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    // True with probability percent/100; chance(0) is never true, which turns noise off.
    bool chance(unsigned percent) { return below(100) < percent; }

    std::string digits(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
        return s;
    }

    std::string integer() {
        std::string s = chance(30) ? "-" : "";
        // Lengths up to 20 digits reach values too long for Integer, which then escape or fall
        // back.
        const size_t n = 1 + below(chance(10) ? 20 : 8);
        std::string d = digits(n);
        if (!chance(3)) {
            // Mostly without a leading zero.
            if (d.size() > 1 && d[0] == '0') d[0] = static_cast<char>('1' + below(9));
        }
        return s + d;
    }

    std::string decimal() {
        std::string s = chance(25) ? "-" : "";
        std::string i = digits(1 + below(chance(10) ? 18 : 5));
        if (i.size() > 1 && i[0] == '0' && !chance(3)) i[0] = '7';
        // Up to 10 places, one more than the largest scale a decimal column takes, so some values
        // must escape.
        const size_t places = below(11);
        if (places == 0) return s + i;
        return s + i + "." + digits(places);
    }

    // Two zero-padded digits; v must stay below 100.
    static std::string two(unsigned v) { return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; }

    // The clock persists across calls through the reference, so one column reads as a running log
    // with small steps.
    std::string timestamp(size_t pattern, int64_t& clock) {
        static const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // Mostly a running clock; now and then a jump, an invalid date or a
        // leap second.
        if (chance(5)) clock = static_cast<int64_t>(below(400000000000ull)) - 62167219200;
        clock += static_cast<int64_t>(below(chance(80) ? 3 : 100000));
        const int64_t s = clock;
        DateCache c;
        // Floor division keeps negative clocks correct: second −1 is day −1, second of day 86399.
        time_detail::civil_from_days(time_detail::floor_div(s, 86400), c);
        const int64_t sod = time_detail::floor_mod(s, 86400);
        // The year is folded into 0..9999 so YYYY always prints four digits.
        unsigned year = static_cast<unsigned>(((c.year % 10000) + 10000) % 10000);
        unsigned month = c.month, day = c.mday;
        unsigned hh = static_cast<unsigned>(sod / 3600), mm = static_cast<unsigned>(sod / 60 % 60),
                 ss = static_cast<unsigned>(sod % 60);
        // These rare fields give texts that either fail to parse or do not format back, so they
        // become escapes.
        if (chance(2)) ss = 60;
        if (chance(2)) day = 29 + static_cast<unsigned>(below(3));
        if (chance(1)) year = 0;
        if (chance(1)) hh = 24;
        const std::string text(time_pattern(pattern).text);
        std::string out;
        // Walks the pattern's text, replacing each field token and copying every other byte.
        for (size_t i = 0; i < text.size();) {
            auto at = [&](std::string_view tok) { return text.compare(i, tok.size(), tok) == 0; };
            if (at("YYYY")) {
                out += two(year / 100) + two(year % 100);
                i += 4;
            } else if (at("MMM")) {
                out += months[month - 1];
                i += 3;
            } else if (at("mm")) {
                // "mm" is read as minutes when it starts the text or touches a ':' on either side,
                // and as the month otherwise.
                const bool is_month = i != 0 && text[i - 1] != ':' && !(i + 2 < text.size() && text[i + 2] == ':');
                out += two(is_month ? month : mm);
                i += 2;
            } else if (at("DD")) {
                out += two(day);
                i += 2;
            } else if (at("hh")) {
                out += two(hh);
                i += 2;
            } else if (at("ss")) {
                out += two(ss);
                i += 2;
            } else if (text[i] == 'f') {
                while (i < text.size() && text[i] == 'f') {
                    out += static_cast<char>('0' + below(10));
                    ++i;
                }
            } else {
                out += text[i++];
            }
        }
        return out;
    }

    std::string word() {
        static const char* words[] = {"GET", "POST", "alpha", "beta", "a\\\"b", "'quoted'", "\ttab", "x,y",
                                      "",    " ",    "\xe2\x82\xac", "null", "true", "NaN", "\\n", "\x01\x7f"};
        return words[below(std::size(words))];
    }

    std::string junk() {
        std::string s;
        const size_t n = below(12);
        for (size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(below(256));
            // Keeps line feeds out of values, since they end values in the Raw, Dict and escape
            // streams.
            if (c == '\n') c = '\\';
            s += c;
        }
        return s;
    }

    Strings column() {
        size_t n = below(24);
        // One column in a hundred gets 700 to 2199 values, long enough for recency coding to pay
        // off.
        if (chance(1)) n = 700 + below(1500);
        Strings v;
        v.reserve(n);
        // The kinds are integer, decimal, time, a uniform pick from a vocabulary, a skewed pick,
        // and junk.
        const unsigned kind = static_cast<unsigned>(below(6));
        const size_t pattern = below(TIME_PATTERN_COUNT);
        int64_t clock = static_cast<int64_t>(below(4000000000ull)) - 1000000000;
        std::vector<std::string> vocab;
        if (kind == 3 || kind == 4) {
            const size_t vocab_size = 1 + below(chance(50) ? 8 : 600);
            for (size_t i = 0; i < vocab_size; ++i) vocab.push_back(chance(50) ? word().append(std::to_string(i)) : junk());
        }
        // Half the columns are pure; the rest mix in up to 11% noise values, to exercise escapes
        // and type fallbacks.
        const unsigned noise = chance(50) ? 0 : static_cast<unsigned>(below(12));
        for (size_t i = 0; i < n; ++i) {
            if (chance(noise)) {
                v.push_back(chance(50) ? junk() : word());
                continue;
            }
            switch (kind) {
                case 0: v.push_back(integer()); break;
                case 1: v.push_back(decimal()); break;
                case 2: v.push_back(timestamp(pattern, clock)); break;
                case 3: v.push_back(vocab[below(vocab.size())]); break;
                // The smaller of two draws favours low indices, so a few entries repeat often, as
                // in real logs.
                case 4: v.push_back(vocab[std::min(below(vocab.size()), below(vocab.size()))]); break;
                default: v.push_back(junk()); break;
            }
        }
        return v;
    }
};

TEST(ColumnCoding, RandomColumnsComeBackByteForByte) {
    const int columns = test::kSanitized ? 10000 : 100000;  // sanitizers run the same values, fewer of them
    // The fixed seed makes every failure reproducible from its column index.
    Gen g{20240611};
    size_t by_type[6] = {};
    for (int i = 0; i < columns; ++i) {
        const Strings values = g.column();
        Coded c = encode(values);
        ++by_type[static_cast<uint8_t>(c.type)];
        auto back = decode(static_cast<uint8_t>(c.type), c.streams, values.size());
        ASSERT_TRUE(back.ok()) << i << ": " << back.error().message();
        ASSERT_EQ(*back, values) << "column " << i << " type " << type_name(c.type);
    }
    // Every type is reached (the rare RecencyDict only in the full run).
    for (size_t t = 0; t < 6; ++t) {
        // RecencyDict is rare enough that the shorter run may miss it.
        if (columns < 100000 && t == static_cast<size_t>(ColumnType::RecencyDict)) continue;
        EXPECT_GT(by_type[t], 0u) << type_name(static_cast<ColumnType>(t));
    }
}

// ------------------------------------------------------------ real logs

Strings lines_of(const std::string& path) {
    const auto buf = test::read_file(path);
    Strings out;
    std::string cur;
    // Bytes after the last line feed never form a line and are dropped.
    for (uint8_t b : buf) {
        if (b == '\n') {
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += static_cast<char>(b);
        }
    }
    return out;
}

// Realistic lines of common log formats, for machines without logs of their own.
Strings generated_log(const char* kind, size_t n) {
    Strings out;
    // A fixed start and seed make the generated logs the same on every run.
    int64_t clock = 1718000000;
    Gen g{5};
    for (size_t i = 0; i < n; ++i) {
        // The clock advances 0 to 39 seconds per line.
        clock += static_cast<int64_t>(g.below(40));
        Bytes t;
        DateCache c;
        char line[256];
        const std::string_view k(kind);
        if (k == "dpkg") {
            format_time_cached(time_pattern(2), clock, t, c);
            std::snprintf(line, sizeof line, "%.*s status installed libfoo%zu:amd64 1.2-%zu", static_cast<int>(t.size()),
                          reinterpret_cast<const char*>(t.data()), i % 7, i % 3);
        } else if (k == "nginx") {
            format_time_cached(time_pattern(0), clock, t, c);
            // The format string has no '[', so the one the extractor searches for comes from
            // pattern 0's own text.
            std::snprintf(line, sizeof line, "10.0.0.%zu - - %.*s +0000] \"GET /a/%zu HTTP/1.1\" 200 %zu", i % 250,
                          static_cast<int>(t.size()), reinterpret_cast<const char*>(t.data()), i, 100 + i % 900);
        } else {
            // Pattern 5 is given milliseconds: the clock times 1000 plus 0 to 999.
            format_time_cached(time_pattern(5), clock * 1000 + static_cast<int64_t>(g.below(1000)), t, c);
            std::snprintf(line, sizeof line, "{\"ts\":\"%.*s\",\"level\":\"info\",\"n\":%zu}",
                          static_cast<int>(t.size()), reinterpret_cast<const char*>(t.data()), i);
        }
        out.push_back(line);
    }
    return out;
}

// Timestamps cut from log lines as a record transform would: the bytes between
// fixed landmarks of the line format.
TEST(ColumnCoding, LogTimestampsAreTime) {
    struct Source {
        const char* path;
        const char* fallback;
        size_t pattern;
    } sources[] = {
        {"/var/log/dpkg.log", "dpkg", 2},
        {"/var/log/alternatives.log", "dpkg", 2},
        {nullptr, "nginx", 0},
        {nullptr, "json", 5},
    };
    for (const auto& s : sources) {
        Strings lines;
        std::error_code ec;
        if (s.path && std::filesystem::is_regular_file(s.path, ec)) lines = lines_of(s.path);
        // Machines with fewer than 20 lines of a real log use 2000 generated lines instead.
        if (lines.size() < 20) lines = generated_log(s.fallback, 2000);
        Strings stamps;
        // Timestamps are cut at a fixed width, the pattern's length, from a landmark found in each
        // line.
        const size_t len = time_pattern(s.pattern).text.size();
        for (const auto& l : lines) {
            size_t at = 0;
            if (std::string_view(s.fallback) == "nginx") at = l.find('[');
            if (std::string_view(s.fallback) == "json") at = l.find("\"ts\":\"") + 6;
            // Lines of this form carry the timestamp after a 20-byte prefix.
            if (std::string_view(l).starts_with("update-alternatives ")) at = 20;
            // Lines without the landmark, or too short to hold a full timestamp, are skipped.
            if (at == std::string::npos || l.size() < at + len) continue;
            stamps.push_back(l.substr(at, len));
        }
        SCOPED_TRACE(s.path ? s.path : s.fallback);
        ASSERT_GE(stamps.size(), 20u);
        Coded c = round_trip(stamps);
        ASSERT_EQ(c.type, ColumnType::Time);
        // The pattern index stored first in stream 0 must match the pattern the log was written
        // with.
        EXPECT_EQ(c.streams[0][0], s.pattern);
    }

    // apt's history writes two spaces between date and time, which no pattern
    // has; the column still comes back exactly, and the one-space form is Time.
    Strings stamps, single;
    for (const auto& l : lines_of("/var/log/apt/history.log")) {
        for (std::string_view key : {"Start-Date: ", "End-Date: "}) {
            if (std::string_view(l).starts_with(key)) stamps.push_back(l.substr(key.size()));
        }
    }
    if (stamps.empty()) {
        // Rebuilds the two-space form from dpkg lines: the date is bytes 0 to 9, the time bytes 11
        // to 18.
        for (const auto& l : generated_log("dpkg", 50)) stamps.push_back(l.substr(0, 10) + "  " + l.substr(11, 8));
    }
    // No type is required here, only that the values come back exactly.
    round_trip(stamps);
    for (auto s : stamps) {
        const size_t gap = s.find("  ");
        // Removing one of the two spaces yields the pattern 2 form, which must then code as Time.
        if (gap != std::string::npos) s.erase(gap, 1);
        single.push_back(s);
    }
    Coded c = round_trip(single);
    EXPECT_EQ(c.type, ColumnType::Time);
}

}  // namespace
}  // namespace zarn::record
