/*
 * Implements the pattern table and the three timestamp paths. parse_time reads a value by the
 * pattern's tokens into seconds × 10^F + fraction. format_time_cached writes such a number back
 * token by token and reuses a DateCache across values of one day. TimeRenderer compiles the part
 * before "ss" into ops, renders that prefix once per minute and copies it as a 32-byte block, then
 * writes the seconds and a prebuilt suffix holding the fraction. PATTERNS is fixed in order, and
 * table_is_sound checks it at compile time.
 */
#include "time.h"

#include <cstring>

#include "../error.h"
#include "digits.h"

namespace zarn::record {

namespace {

using time_detail::civil_from_days;
using time_detail::days_from_civil;
using time_detail::floor_div;
using time_detail::floor_mod;
using time_detail::Tok;

constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Absent 'h' or "ss" yields the text length. The fraction count adds up every 'f', so "YYYY-mm-DD
// hh:mm:ss.fff" gives first_hour 11, first_second 17 and 3 digits.
constexpr TimePattern make_pattern(std::string_view text) {
    TimePattern p{text, 0, 0, 0, time_detail::tokenize(text)};
    const size_t h = text.find('h');
    const size_t s = text.find("ss");
    p.first_hour = static_cast<uint8_t>(h == std::string_view::npos ? text.size() : h);
    p.first_second = static_cast<uint8_t>(s == std::string_view::npos ? text.size() : s);
    unsigned f = 0;
    for (char c : text) f += c == 'f';
    p.fraction_digits = static_cast<uint8_t>(f);
    return p;
}

// The order is the format: a column stores its pattern as an index into it,
// and the writer takes the first pattern that accepts a value.
constexpr std::array<TimePattern, TIME_PATTERN_COUNT> PATTERNS = {
    make_pattern("[DD/MMM/YYYY:hh:mm:ss"),
    make_pattern("YYYY-mm-DDThh:mm:ssZ"),
    make_pattern("YYYY-mm-DD hh:mm:ss"),
    make_pattern("DD/MMM/YYYY:hh:mm:ss"),
    make_pattern("YYYY-mm-DD hh:mm:ss.ffffff"),
    make_pattern("YYYY-mm-DDThh:mm:ss.fffZ"),
    make_pattern("YYYY-mm-DDThh:mm:ss.ffffffZ"),
    make_pattern("YYYY-mm-DD hh:mm:ss.fff"),
};

// Both the first 's' and the first "ss" are the seconds in every pattern, and
// no prefix outgrows the renderer's block.
constexpr bool table_is_sound() {
    // Failing any check stops the build through the static_assert below.
    for (const auto& p : PATTERNS) {
        // A lone 's' ahead of the first "ss" would be treated as seconds by the parser but as
        // prefix text by the renderer, which splits at "ss".
        if (p.text.find('s') != p.first_second) return false;
        if (p.first_second > TIME_PREFIX_MAX) return false;
        if (p.tokens.count > time_detail::MAX_TOKENS) return false;
    }
    return true;
}
static_assert(table_is_sound());

// A byte below '0' wraps the unsigned difference past 9 and is rejected. On failure, out is left
// as it was.
inline bool digits(const uint8_t* p, size_t n, uint64_t& out) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned d = static_cast<unsigned>(p[i]) - '0';
        if (d > 9) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// The year as written: year mod 10000, taken non-negative.
inline unsigned year4(int64_t year) {
    // A negative year wraps into 0..9999, so -1 is written as 9999 and 12345 as 2345.
    int64_t y = year % 10000;
    if (y < 0) y += 10000;
    return static_cast<unsigned>(y);
}

inline void put_year(uint8_t* dst, int64_t year) {
    unsigned y = year4(year);
    put2(dst, y / 100);
    put2(dst + 2, y % 100);
}

}  // namespace

const TimePattern& time_pattern(size_t index) {
    ZARN_ASSERT(index < TIME_PATTERN_COUNT, "time pattern index out of range");
    return PATTERNS[index];
}

std::optional<int64_t> parse_time(const TimePattern& pattern, const uint8_t* value, size_t len) {
    // Every token has a fixed width at a fixed position, so an exact length match keeps each value
    // + t.pos read within the value.
    if (len == 0 || len != pattern.text.size()) return std::nullopt;
    uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
    for (size_t k = 0; k < pattern.tokens.count; ++k) {
        const auto& t = pattern.tokens.t[k];
        const uint8_t* v = value + t.pos;
        bool ok = true;
        switch (t.kind) {
            case Tok::Literal:
                ok = *v == t.arg;
                break;
            case Tok::Year:
                ok = digits(v, 4, year);
                break;
            case Tok::MonthName:
                ok = false;
                for (unsigned m = 0; m < 12; ++m) {
                    // The month names match case-sensitively.
                    if (std::memcmp(v, MONTHS[m], 3) == 0) {
                        month = m + 1;
                        ok = true;
                        break;
                    }
                }
                break;
            case Tok::Month:
                ok = digits(v, 2, month);
                break;
            case Tok::Day:
                ok = digits(v, 2, day);
                break;
            case Tok::Hour:
                ok = digits(v, 2, hour);
                break;
            case Tok::Minute:
                ok = digits(v, 2, minute);
                break;
            case Tok::Second:
                ok = digits(v, 2, second);
                break;
            case Tok::Fraction:
                ok = digits(v, t.width, fraction);
                break;
        }
        if (!ok) return std::nullopt;
    }
    // These checks give only the field ranges. Day 31 and second 60 pass and roll into the next
    // month or minute through the day count below.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const int64_t days = days_from_civil(static_cast<int64_t>(year), static_cast<unsigned>(month),
                                         static_cast<unsigned>(day));
    // For "2024-01-02 03:04:05.123" with F = 3, days is 19724, s is 1704153600 + 11045 =
    // 1704164645, and the result is 1704164645123.
    const int64_t s = days * 86400 + static_cast<int64_t>(hour * 3600 + minute * 60 + second);
    return s * static_cast<int64_t>(pow10(pattern.fraction_digits)) + static_cast<int64_t>(fraction);
}

void format_time_cached(const TimePattern& pattern, int64_t t, Bytes& out, DateCache& cache) {
    // Floor division keeps the fraction and the second of the day non-negative for negative t.
    // With F = 3, t = -1 gives s = -1 and fraction 999, then day -1 and sod 86399, which renders
    // as 1969-12-31 23:59:59.999.
    const int64_t scale = static_cast<int64_t>(pow10(pattern.fraction_digits));
    const int64_t s = floor_div(t, scale);
    const uint64_t fraction = static_cast<uint64_t>(floor_mod(t, scale));
    const int64_t day = floor_div(s, 86400);
    const int64_t sod = floor_mod(s, 86400);
    // The calendar is worked out again only when the day number changes.
    if (!cache.valid || cache.day != day) civil_from_days(day, cache);

    const size_t start = out.size();
    // Each token writes at its own pos, so the appended bytes are filled in any token order.
    out.resize(start + pattern.text.size());
    uint8_t* dst = out.data() + start;
    for (size_t k = 0; k < pattern.tokens.count; ++k) {
        const auto& tok = pattern.tokens.t[k];
        uint8_t* d = dst + tok.pos;
        switch (tok.kind) {
            case Tok::Literal:
                *d = tok.arg;
                break;
            case Tok::Year:
                put_year(d, cache.year);
                break;
            case Tok::MonthName:
                std::memcpy(d, MONTHS[cache.month - 1], 3);
                break;
            case Tok::Month:
                put2(d, cache.month);
                break;
            case Tok::Day:
                put2(d, cache.mday);
                break;
            case Tok::Hour:
                put2(d, static_cast<unsigned>(sod / 3600));
                break;
            case Tok::Minute:
                put2(d, static_cast<unsigned>(sod / 60 % 60));
                break;
            case Tok::Second:
                put2(d, static_cast<unsigned>(sod % 60));
                break;
            case Tok::Fraction:
                put_fixed(d, fraction, tok.width);
                break;
        }
    }
}

TimeRenderer::TimeRenderer(const TimePattern& pattern) {
    const std::string_view text = pattern.text;
    // With no "ss", the whole pattern is the prefix and has_seconds_ stays false.
    const size_t ss = text.find("ss");
    has_seconds_ = ss != std::string_view::npos;
    prefix_len_ = has_seconds_ ? ss : text.size();
    ZARN_ASSERT(prefix_len_ <= TIME_PREFIX_MAX, "time patterns keep their prefix within 32 bytes");
    length_ = text.size();

    // Only the prefix is tokenized. The ops carry no positions, and fill_prefix lays them down one
    // after another.
    const auto tokens = time_detail::tokenize(text.substr(0, prefix_len_));
    for (size_t k = 0; k < tokens.count; ++k) {
        const auto& t = tokens.t[k];
        TimeOpKind kind = TimeOpKind::Literal;
        switch (t.kind) {
            case Tok::Literal: kind = TimeOpKind::Literal; break;
            case Tok::Year: kind = TimeOpKind::Year; break;
            case Tok::Month: kind = TimeOpKind::Month; break;
            case Tok::MonthName: kind = TimeOpKind::MonthName; break;
            case Tok::Day: kind = TimeOpKind::Day; break;
            case Tok::Hour: kind = TimeOpKind::Hour; break;
            case Tok::Minute: kind = TimeOpKind::Minute; break;
            case Tok::Second:
            case Tok::Fraction:
                // A prefix ends before the first "ss" and no pattern puts a
                // fraction before its seconds.
                zarn::panic("time prefix holds seconds or a fraction");
        }
        // The prefix is at most 32 bytes and each token takes at least one, so ops_ cannot
        // overflow.
        ops_[op_count_++] = TimeOp{kind, t.arg};
    }

    if (has_seconds_) {
        const std::string_view rest = text.substr(ss + 2);
        ZARN_ASSERT(rest.size() <= TIME_PREFIX_MAX, "time pattern suffix too long");
        // Literal bytes are copied as they are. The first run of 'f' is stored as '0' placeholders
        // and its offset and width are recorded; any later 'f' stays literal. ".ffffffZ" becomes
        // ".000000Z" with fraction_at_ 1 and width 6.
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == 'f' && fraction_width_ == 0) {
                fraction_at_ = i;
                while (i < rest.size() && rest[i] == 'f') {
                    ++fraction_width_;
                    suffix_[i++] = '0';
                }
                // This undoes the loop's own increment, since the inner while has already moved
                // past the run.
                --i;
            } else {
                suffix_[i] = static_cast<uint8_t>(rest[i]);
            }
        }
        suffix_len_ = rest.size();
    }
}

void TimeRenderer::fill_prefix(int64_t minute) {
    // The prefix depends only on the minute, so seconds never reach it.
    const int64_t start = minute * 60;
    const int64_t day = floor_div(start, 86400);
    if (!date_.valid || date_.day != day) civil_from_days(day, date_);
    // day is floored, so sod falls in 0..86399 even for negative minutes.
    const int64_t sod = start - day * 86400;
    const unsigned hour = static_cast<unsigned>(sod / 3600);
    const unsigned min = static_cast<unsigned>(sod / 60 % 60);
    uint8_t* d = prefix_.data();
    for (size_t k = 0; k < op_count_; ++k) {
        const TimeOp op = ops_[k];
        switch (op.kind) {
            case TimeOpKind::Literal:
                *d++ = op.literal;
                break;
            case TimeOpKind::Year:
                put_year(d, date_.year);
                d += 4;
                break;
            case TimeOpKind::Month:
                put2(d, date_.month);
                d += 2;
                break;
            case TimeOpKind::MonthName:
                std::memcpy(d, MONTHS[date_.month - 1], 3);
                d += 3;
                break;
            case TimeOpKind::Day:
                put2(d, date_.mday);
                d += 2;
                break;
            case TimeOpKind::Hour:
                put2(d, hour);
                d += 2;
                break;
            case TimeOpKind::Minute:
                put2(d, min);
                d += 2;
                break;
        }
    }
    // The minute is recorded only after the prefix is complete, so render refills whenever the
    // minute changes.
    minute_ = minute;
    filled_ = true;
}

size_t TimeRenderer::render(int64_t seconds, uint64_t fraction, uint8_t* dst) {
    const int64_t minute = floor_div(seconds, 60);
    if (!filled_ || minute != minute_) fill_prefix(minute);
    // All 32 bytes are copied whatever the prefix length, which is why room() adds
    // TIME_PREFIX_MAX. The bytes past the prefix are then overwritten by the seconds and suffix,
    // or are left past the returned length.
    std::memcpy(dst, prefix_.data(), TIME_PREFIX_MAX);
    if (!has_seconds_) return prefix_len_;
    uint8_t* d = dst + prefix_len_;
    // Because minute is floored, this is always 0..59, even for negative seconds.
    put2(d, static_cast<unsigned>(seconds - minute * 60));
    d += 2;
    std::memcpy(d, suffix_.data(), suffix_len_);
    // The fraction overwrites the placeholder zeros of the suffix.
    if (fraction_width_) put_fixed(d + fraction_at_, fraction, fraction_width_);
    return length_;
}

}  // namespace zarn::record
