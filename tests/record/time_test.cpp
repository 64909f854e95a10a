/*
 * Tests the record time patterns. parse_time turns a text into seconds since 1970, scaled by
 * 10^fraction_digits. format_time_cached turns such a count back into text through a DateCache.
 * TimeRenderer writes whole seconds plus a separate fraction into a buffer of room() bytes. The
 * tests check the pattern table, which patterns accept which texts, that valid values come back
 * unchanged and impossible dates normalize, that the civil day conversions invert each other, and
 * that renderer and formatter agree on random and extreme inputs.
 */
#include "record/time.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zarn::record {
namespace {

// A fresh DateCache each call means every result is computed with nothing cached from an earlier
// value.
std::string format(const TimePattern& p, int64_t t) {
    Bytes out;
    DateCache cache;
    format_time_cached(p, t, out, cache);
    return std::string(out.begin(), out.end());
}

std::string render(TimeRenderer& r, int64_t s, uint64_t frac) {
    // render writes through a raw pointer, so the buffer must already hold room() bytes; it is
    // then cut to the count render returns.
    std::string buf(r.room(), '\0');
    size_t n = r.render(s, frac, reinterpret_cast<uint8_t*>(buf.data()));
    buf.resize(n);
    return buf;
}

// The index of every pattern that accepts the value, as a bit set.
unsigned accepting(std::string_view v) {
    unsigned bits = 0;
    // Bit p is set when pattern p parses the value; "2024-01-01 10:00:00" parses only with pattern
    // 2, giving 1u << 2 = 4.
    for (size_t p = 0; p < TIME_PATTERN_COUNT; ++p) bits |= parse_time(time_pattern(p), v) ? 1u << p : 0;
    return bits;
}

TEST(TimePattern, TableRows) {
    struct Row {
        const char* text;
        size_t fraction, prefix, hour;
    } rows[] = {
        {"[DD/MMM/YYYY:hh:mm:ss", 0, 19, 13},       {"YYYY-mm-DDThh:mm:ssZ", 0, 17, 11},
        {"YYYY-mm-DD hh:mm:ss", 0, 17, 11},         {"DD/MMM/YYYY:hh:mm:ss", 0, 18, 12},
        {"YYYY-mm-DD hh:mm:ss.ffffff", 6, 17, 11},  {"YYYY-mm-DDThh:mm:ss.fffZ", 3, 17, 11},
        {"YYYY-mm-DDThh:mm:ss.ffffffZ", 6, 17, 11}, {"YYYY-mm-DD hh:mm:ss.fff", 3, 17, 11},
    };
    // Rows are indexed by pattern number. For "YYYY-mm-DD hh:mm:ss" the seconds start at offset 17
    // and the hour at 11.
    for (size_t i = 0; i < TIME_PATTERN_COUNT; ++i) {
        const auto& p = time_pattern(i);
        EXPECT_EQ(p.text, rows[i].text);
        EXPECT_EQ(p.fraction_digits, rows[i].fraction) << i;
        EXPECT_EQ(p.first_second, rows[i].prefix) << i;
        EXPECT_EQ(p.first_hour, rows[i].hour) << i;
    }
}

TEST(TimePattern, WhichPatternsAccept) {
    struct Case {
        const char* value;
        unsigned patterns;
    } cases[] = {
        {"[10/Oct/2000:13:55:36", 1u << 0},
        {"10/Oct/2000:13:55:36", 1u << 3},
        {"10/oct/2000:13:55:36", 0},  // month names are case-exact
        {"2024-01-01T10:00:00Z", 1u << 1},
        {"2024-01-01 10:00:00", 1u << 2},
        {"2024-01-01T10:00:00.123Z", 1u << 5},
        {"2024-01-01T10:00:00.123456Z", 1u << 6},
        {"2024-01-01 10:00:00.123456", 1u << 4},
        {"2024-01-01 10:00:00.123", 1u << 7},
        {"2024-1-01 10:00:00", 0},  // lengths must be equal
        {"2024-01-01 24:00:00", 0},
        {"2024-01-01 00:60:00", 0},
        {"2024-01-01 00:00:61", 0},
        {"2024-13-01 00:00:00", 0},
        {"2024-00-01 00:00:00", 0},
        {"2024-01-00 00:00:00", 0},
        {"2024-01-32 00:00:00", 0},
        {"2024-01-01x10:00:00", 0},
        {"2024-01-01 10:00:0a", 0},
        {"", 0},
    };
    // The whole bit set must match, so a value accepted by a second pattern also fails the test.
    for (const auto& c : cases) EXPECT_EQ(accepting(c.value), c.patterns) << c.value;
}

TEST(TimePattern, ParsesToSecondsSince1970) {
    const auto& iso = time_pattern(2);
    EXPECT_EQ(parse_time(iso, "1970-01-01 00:00:00"), 0);
    EXPECT_EQ(parse_time(iso, "2024-01-01 00:00:00"), 1704067200);
    EXPECT_EQ(parse_time(iso, "1969-12-31 23:59:59"), -1);
    EXPECT_EQ(parse_time(time_pattern(0), "[10/Oct/2000:13:55:36"), 971186136);
    // Fractions scale the seconds by 10^F.
    EXPECT_EQ(parse_time(time_pattern(7), "1970-01-01 00:00:01.250"), 1250);
    // One second before 1970 is -1, which scales to -1000000; adding 500 microseconds gives
    // -999500, so values before 1970 are negative with a positive fraction added.
    EXPECT_EQ(parse_time(time_pattern(4), "1969-12-31 23:59:59.000500"), -1000000 + 500);
}

// Values that parse but do not come back unchanged: the writer keeps them as
// escapes, so the formatter must show the difference.
TEST(TimePattern, ImpossibleDatesFormatAsTheirNormalForm) {
    struct Case {
        size_t pattern;
        const char* value;
        const char* formatted;
    } cases[] = {
        {2, "2024-04-31 00:00:00", "2024-05-01 00:00:00"},
        {2, "2024-02-30 10:00:00", "2024-03-01 10:00:00"},
        {2, "2023-02-29 10:00:00", "2023-03-01 10:00:00"},
        {2, "2024-01-01 23:59:60", "2024-01-02 00:00:00"},
        {2, "2016-12-31 23:59:60", "2017-01-01 00:00:00"},
        {0, "[31/Dec/1999:23:59:60", "[01/Jan/2000:00:00:00"},
        {3, "31/Jun/2021:12:00:00", "01/Jul/2021:12:00:00"},
        {5, "1999-12-31T23:59:60.999Z", "2000-01-01T00:00:00.999Z"},
    };
    // A second of 60 and day numbers past the month's end are accepted by parsing and carried
    // forward into the next minute, day or month.
    for (const auto& c : cases) {
        const auto& p = time_pattern(c.pattern);
        auto t = parse_time(p, c.value);
        ASSERT_TRUE(t) << c.value;
        EXPECT_EQ(format(p, *t), c.formatted) << c.value;
    }
}

TEST(TimePattern, ValidValuesFormatBackUnchanged) {
    struct Case {
        size_t pattern;
        const char* value;
    } cases[] = {
        {2, "0000-01-01 00:00:00"},         {2, "0000-03-01 12:34:56"},
        {2, "1600-02-29 00:00:00"},         {2, "1900-02-28 23:59:59"},
        {2, "1969-12-31 23:59:59"},         {2, "9999-12-31 23:59:59"},
        {2, "2000-02-29 08:00:00"},         {0, "[01/Jan/0001:00:00:00"},
        {3, "29/Feb/2024:00:00:00"},        {4, "1960-06-15 01:02:03.000500"},
        {4, "0000-01-01 00:00:00.000000"},  {6, "1901-12-13T20:45:52.999999Z"},
        {5, "2024-01-01T10:00:00.001Z"},    {7, "1970-01-01 00:00:00.000"},
        {1, "2038-01-19T03:14:08Z"},
    };
    for (const auto& c : cases) {
        const auto& p = time_pattern(c.pattern);
        auto t = parse_time(p, c.value);
        ASSERT_TRUE(t) << c.value;
        EXPECT_EQ(format(p, *t), c.value);
        // The fraction part of a time before 1970 is still non-negative.
        TimeRenderer r(p);
        // floor_div rounds toward minus infinity, so t = -999500 at scale 10^6 splits into s = -1
        // and frac = 500 rather than 0 and -999500.
        const int64_t scale = static_cast<int64_t>(pow10(p.fraction_digits));
        const int64_t s = time_detail::floor_div(*t, scale);
        EXPECT_EQ(render(r, s, static_cast<uint64_t>(*t - s * scale)), c.value);
    }
}

TEST(TimePattern, CivilConversionRoundTripsEveryDayOfFourCenturies) {
    DateCache c;
    // Four hundred years is a full Gregorian leap cycle, and stopping at 400-03-01 also takes in
    // the leap day of year 400.
    for (int64_t day = time_detail::days_from_civil(0, 1, 1); day < time_detail::days_from_civil(400, 3, 1); ++day) {
        time_detail::civil_from_days(day, c);
        ASSERT_EQ(time_detail::days_from_civil(c.year, c.month, c.mday), day);
    }
}

// The renderer, with its per-minute prefix cache, agrees with the formatter for
// every pattern, in sequences that stay within a minute and that jump.
TEST(TimePattern, RendererAgreesWithFormatter) {
    // A fixed seed makes any failure repeat. lo and hi bound the seconds to years 0 through 9999,
    // the range a four-digit year can show.
    std::mt19937_64 rng(7);
    const int64_t lo = time_detail::days_from_civil(0, 1, 1) * 86400;
    const int64_t hi = time_detail::days_from_civil(9999, 12, 31) * 86400 + 86399;
    for (size_t pi = 0; pi < TIME_PATTERN_COUNT; ++pi) {
        const auto& p = time_pattern(pi);
        const uint64_t scale = pow10(p.fraction_digits);
        TimeRenderer r(p);
        DateCache cache;
        int64_t s = 1700000000;
        for (int i = 0; i < 20000; ++i) {
            // The steps mix a jump anywhere, a step of 0 to 2 seconds that mostly stays in the
            // same minute, a step back of up to 119 seconds that crosses minutes, and a forward
            // jump of up to 99999 seconds.
            switch (rng() % 4) {
                case 0: s = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo)); break;
                case 1: s += static_cast<int64_t>(rng() % 3); break;
                case 2: s -= static_cast<int64_t>(rng() % 120); break;
                default: s += static_cast<int64_t>(rng() % 100000); break;
            }
            s = std::clamp(s, lo, hi);
            const uint64_t frac = rng() % scale;
            Bytes f;
            format_time_cached(p, s * static_cast<int64_t>(scale) + static_cast<int64_t>(frac), f, cache);
            const std::string want(f.begin(), f.end());
            ASSERT_EQ(render(r, s, frac), want) << pi << " " << s;
            // The rendered text must also parse back to exactly the scaled count it came from.
            ASSERT_EQ(parse_time(p, want), s * static_cast<int64_t>(scale) + static_cast<int64_t>(frac));
        }
    }
}

// Seconds far outside four-digit years still render to the pattern's length;
// the year is shown modulo 10000.
TEST(TimePattern, ExtremeSecondsStayInShape) {
    // Two values lie far outside the four-digit years. The other two are one second before year 0
    // and one second past 9999-12-31 23:59:59.
    for (int64_t s : {-(int64_t{1} << 40), (int64_t{1} << 40), int64_t{-62167219201}, int64_t{253402300800}}) {
        for (size_t pi = 0; pi < TIME_PATTERN_COUNT; ++pi) {
            const auto& p = time_pattern(pi);
            TimeRenderer r(p);
            const std::string got = render(r, s, 0);
            EXPECT_EQ(got.size(), p.text.size());
            EXPECT_EQ(got, format(p, s * static_cast<int64_t>(pow10(p.fraction_digits))));
        }
    }
    EXPECT_EQ(format(time_pattern(2), -62167219201), "9999-12-31 23:59:59");  // one second before year 0
    // Any t at all formats to the pattern's length.
    for (int64_t t : {INT64_MIN, INT64_MAX, int64_t{0}}) {
        // Scaling is skipped here, so the formatter alone must keep its shape even at the limits
        // of int64_t.
        for (size_t pi = 0; pi < TIME_PATTERN_COUNT; ++pi) EXPECT_EQ(format(time_pattern(pi), t).size(), time_pattern(pi).text.size());
    }
}

}  // namespace
}  // namespace zarn::record
