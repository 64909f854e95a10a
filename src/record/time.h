// Timestamps of Time columns: the eight patterns, the parser that turns a value
// into a number, the formatter the writer proves a number with, and the
// renderer the reader writes values with. All three read the pattern by the
// same token rules, so a value the writer accepts comes back byte for byte.
//
// There are no time zones: 'T' and 'Z' are literal bytes, and a value stands
// for the calendar fields it shows, counted in the proleptic Gregorian
// calendar from 1970-01-01T00:00:00.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "../bytes.h"

namespace zarn::record {

inline constexpr size_t TIME_PATTERN_COUNT = 8;
// Every pattern keeps the part before its seconds within this many bytes; the
// renderer moves that part as one block of this size.
inline constexpr size_t TIME_PREFIX_MAX = 32;

namespace time_detail {

enum class Tok : uint8_t { Literal, Year, Month, MonthName, Day, Hour, Minute, Second, Fraction };

struct Token {
    Tok kind;
    uint8_t arg;  // the literal byte, or the digit count of a fraction
    uint8_t pos;  // position in the pattern (and in the value)
    uint8_t width;
};

inline constexpr size_t MAX_TOKENS = 32;

struct Tokens {
    std::array<Token, MAX_TOKENS> t{};
    size_t count = 0;
};

// The token rules, applied to a whole pattern or to a prefix of one. "mm" is
// the month unless it starts the text, follows a ':' or is followed by one.
constexpr Tokens tokenize(std::string_view p) {
    Tokens out;
    size_t i = 0;
    const size_t n = p.size();
    auto push = [&](Tok k, uint8_t arg, size_t width) {
        out.t[out.count++] = Token{k, arg, static_cast<uint8_t>(i), static_cast<uint8_t>(width)};
        i += width;
    };
    while (i < n) {
        const char c = p[i];
        const bool pair = i + 1 < n && p[i + 1] == c;
        if (c == 'Y' && p.substr(i, 4) == "YYYY") {
            push(Tok::Year, 0, 4);
        } else if (c == 'M' && p.substr(i, 3) == "MMM") {
            push(Tok::MonthName, 0, 3);
        } else if (c == 'm' && pair) {
            const bool month = i != 0 && p[i - 1] != ':' && !(i + 2 < n && p[i + 2] == ':');
            push(month ? Tok::Month : Tok::Minute, 0, 2);
        } else if (c == 'D' && pair) {
            push(Tok::Day, 0, 2);
        } else if (c == 'h' && pair) {
            push(Tok::Hour, 0, 2);
        } else if (c == 's' && pair) {
            push(Tok::Second, 0, 2);
        } else if (c == 'f') {
            size_t k = 1;
            while (i + k < n && p[i + k] == 'f') ++k;
            push(Tok::Fraction, static_cast<uint8_t>(k), k);
        } else {
            push(Tok::Literal, static_cast<uint8_t>(c), 1);
        }
    }
    return out;
}

}  // namespace time_detail

// One row of the pattern table, with what the column coder needs of it.
struct TimePattern {
    std::string_view text;
    uint8_t fraction_digits;  // F: number of 'f'
    uint8_t first_hour;       // position of the first 'h'
    uint8_t first_second;     // position of the first "ss"; the prefix is what precedes it
    time_detail::Tokens tokens;
};

// Pattern `index` of the table; `index` must be below TIME_PATTERN_COUNT.
const TimePattern& time_pattern(size_t index);

// 10^k for k <= 18.
inline constexpr uint64_t pow10(unsigned k) {
    uint64_t v = 1;
    while (k--) v *= 10;
    return v;
}

// The value as seconds x 10^F + fraction, or none when it does not fit the
// pattern (length, digits, month names, literals, field ranges). Days are not
// checked against their month: day 31 of a 30-day month is the next month's
// first day, and second 60 is the next minute's first.
std::optional<int64_t> parse_time(const TimePattern& pattern, const uint8_t* value, size_t len);
inline std::optional<int64_t> parse_time(const TimePattern& pattern, std::string_view value) {
    return parse_time(pattern, reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

// The calendar date of the last day number formatted.
struct DateCache {
    int64_t day = 0;
    int64_t year = 0;
    uint32_t month = 0;
    uint32_t mday = 0;
    bool valid = false;
};

// Appends the text of t in the pattern (always the pattern's length), using
// and refreshing the cache so that a run of values of one day computes the
// calendar once.
void format_time_cached(const TimePattern& pattern, int64_t t, Bytes& out, DateCache& cache);

// One step of a compiled prefix.
enum class TimeOpKind : uint8_t { Literal, Year, Month, MonthName, Day, Hour, Minute };
struct TimeOp {
    TimeOpKind kind;
    uint8_t literal;
};

// The reader's side: the part before the seconds is rendered once per minute
// and then moved as one 32-byte block.
class TimeRenderer {
public:
    explicit TimeRenderer(const TimePattern& pattern);

    // Room `render` may touch past its destination.
    size_t room() const { return length_ + TIME_PREFIX_MAX; }
    size_t length() const { return length_; }

    // Writes the text of (seconds, fraction) at `dst`, which must have room()
    // bytes; returns the text length. The fraction must be below 10^F.
    size_t render(int64_t seconds, uint64_t fraction, uint8_t* dst);

private:
    void fill_prefix(int64_t minute);

    std::array<TimeOp, TIME_PREFIX_MAX> ops_{};
    size_t op_count_ = 0;
    size_t prefix_len_ = 0;
    bool has_seconds_ = false;
    size_t length_ = 0;
    // The bytes after "ss": literals, with the fraction run marked.
    std::array<uint8_t, TIME_PREFIX_MAX> suffix_{};
    size_t suffix_len_ = 0;
    size_t fraction_at_ = 0;  // offset of the fraction run in the suffix
    size_t fraction_width_ = 0;

    // Prefix cache.
    alignas(16) std::array<uint8_t, TIME_PREFIX_MAX> prefix_{};
    int64_t minute_ = 0;
    bool filled_ = false;
    DateCache date_;
};

namespace time_detail {

// Days since 1970-01-01 of a proleptic Gregorian date; month 1..12.
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Division rounding down and the matching non-negative remainder, for b > 0;
// neither multiplies back, so no value of a can overflow.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
constexpr int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// The date of a day number into the cache.
constexpr void civil_from_days(int64_t days, DateCache& c) {
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t mday = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    c.day = days;
    c.year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    c.month = static_cast<uint32_t>(month);
    c.mday = static_cast<uint32_t>(mday);
    c.valid = true;
}

}  // namespace time_detail

}  // namespace zarn::record
