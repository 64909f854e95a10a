/*
 * Chooses a compact stream form for one column of text values and renders the values back.
 * encode_column tries integer deltas, time patterns, byte or recency dictionaries and common-scale
 * decimals in that order, and keeps the first that accepts the column; time and decimal let up to
 * a tenth of the values through as escaped lines. A column no trial accepts is stored as
 * newline-joined text. Decoded::make checks a column's type and takes its streams, after which
 * render may be called many times: stream positions, the previous value, the recency list and the
 * next new dictionary id persist between calls. Each call appends value bytes to `text` and each
 * value's end offset to `ends`.
 */
#include "column.h"

#include <algorithm>
#include <cstring>

#include "digits.h"
#include "hash.h"
#include "varint.h"

namespace zarn::record {

namespace {

constexpr const char* kColumnType = "record image: column type";
constexpr const char* kMissingStream = "record image: missing stream";
constexpr const char* kTimePattern = "record image: time pattern";
constexpr const char* kDecimalScale = "record image: decimal scale";
constexpr const char* kIdsOverrun = "record image: ids overrun";
constexpr const char* kDictionaryId = "record image: dictionary id";
constexpr const char* kRanksOverrun = "record image: ranks overrun";
constexpr const char* kRecencyRank = "record image: recency rank";
constexpr const char* kTimeEscape = "record image: time escape";
constexpr const char* kTimeRange = "record image: time out of range";
constexpr const char* kTimeFraction = "record image: time fraction";
constexpr const char* kDecimalEscape = "record image: decimal escape";
constexpr const char* kPlacesOverrun = "record image: places overrun";
constexpr const char* kDecimalPlaces = "record image: decimal places";

// Seconds further than this from 1970 cannot come from a four-digit year; the
// bound keeps every later step of the renderer inside 64 bits.
constexpr int64_t TIME_LIMIT = int64_t{1} << 40;

// Integers and decimal mantissas carry at most this many digits, so they and
// their differences stay inside 64 bits.
constexpr size_t MAX_DIGITS = 18;
// At most nine digits after a decimal point; a Decimal column's scale byte is checked against this
// when read.
constexpr size_t MAX_PLACES = 9;

// The values of the column being coded.
struct Values {
    ByteView text;
    std::span<const Span> spans;

    size_t size() const { return spans.size(); }
    const uint8_t* data(size_t i) const { return text.data() + spans[i].start; }
    size_t len(size_t i) const { return spans[i].end - spans[i].start; }
    // Each value ends with a newline, the form of the dictionary and escape streams that the
    // renderers split at newlines.
    void append_line(size_t i, Bytes& out) const {
        append(out, data(i), len(i));
        out.push_back('\n');
    }
};

// Unsigned subtraction sends every non-digit above 9. There is no overflow check: callers pass at
// most 18 digits, which stay under 10^18. An empty run yields 0.
inline bool all_digits(const uint8_t* p, size_t n, uint64_t& out) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned d = static_cast<unsigned>(p[i]) - '0';
        if (d > 9) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// An optional '-' and 1 to 18 digits, no leading zero, not "-0".
bool parse_integer(const uint8_t* p, size_t n, int64_t& out) {
    const bool neg = n > 0 && p[0] == '-';
    const size_t i = neg ? 1 : 0;
    // With n 0, or only "-", d is 0 and the value is rejected.
    const size_t d = n - i;
    if (d < 1 || d > MAX_DIGITS) return false;
    // Leading zeros and "-0" are rejected: the column keeps only the number, not its spelling.
    if (d >= 2 && p[i] == '0') return false;
    uint64_t v;
    if (!all_digits(p + i, d, v)) return false;
    if (neg && v == 0) return false;
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// Every value must parse, else streams are left untouched for the next trial. Each value is
// written as the zigzag varint of its difference from the previous one, the first from 0: 100,
// 103, 98 give 200, 6, 9. Magnitudes under 10^18 keep the differences inside int64.
bool try_integer(const Values& vals, std::vector<Bytes>& streams) {
    Bytes deltas;
    deltas.reserve(vals.size() * 2);
    int64_t prev = 0;
    for (size_t i = 0; i < vals.size(); ++i) {
        int64_t v;
        if (!parse_integer(vals.data(i), vals.len(i), v)) return false;
        put_varint(deltas, zigzag(v - prev));
        prev = v;
    }
    streams.push_back(std::move(deltas));
    return true;
}

// The pattern is the first that parses any of the first eight values. Accepted values go in as the
// zigzag difference of whole seconds plus 1 after a leading pattern byte, with their fraction in a
// second stream; a 0 marks a value sent to the escape stream, one line each, and leaves the
// previous seconds unchanged.
bool try_time(const Values& vals, std::vector<Bytes>& streams) {
    const size_t n = vals.size();
    int found = -1;
    for (size_t i = 0; i < std::min<size_t>(n, 8) && found < 0; ++i) {
        for (size_t p = 0; p < TIME_PATTERN_COUNT; ++p) {
            if (parse_time(time_pattern(p), vals.data(i), vals.len(i))) {
                found = static_cast<int>(p);
                break;
            }
        }
    }
    if (found < 0) return false;

    const TimePattern& pat = time_pattern(static_cast<size_t>(found));
    const unsigned frac_digits = pat.fraction_digits;
    const size_t h = pat.first_hour;
    const size_t s = pat.first_second;
    const int64_t scale = static_cast<int64_t>(pow10(frac_digits));

    Bytes seconds, fractions, escapes, scratch;
    seconds.reserve(n * 2 + 1);
    if (frac_digits) fractions.reserve(n * 3);
    seconds.push_back(static_cast<uint8_t>(found));
    DateCache cache;
    size_t escaped = 0;
    int64_t prev = 0;
    const uint8_t* last = nullptr;
    size_t last_len = 0;

    for (size_t i = 0; i < n; ++i) {
        const uint8_t* v = vals.data(i);
        const size_t len = vals.len(i);
        const auto t = parse_time(pat, v, len);
        bool accepted = false;
        if (t) {
            // A value that shares its date with the last accepted one and
            // cannot hold second 60 reads back as written without a check.
            if (last && len == last_len && std::memcmp(v, last, h) == 0 && v[s] != '6') {
                accepted = true;
            } else {
                scratch.clear();
                // A parse is accepted only when formatting the time gives back the same bytes, so
                // spellings the pattern cannot reproduce are escaped.
                format_time_cached(pat, *t, scratch, cache);
                accepted = scratch.size() == len && std::memcmp(scratch.data(), v, len) == 0;
            }
        }
        if (!accepted) {
            // With 25 values the third escape makes 30 > 25 and the trial fails.
            if (++escaped * 10 > n) return false;
            seconds.push_back(0);
            vals.append_line(i, escapes);
            continue;
        }
        // Floor division keeps the fraction non-negative before 1970: t -1500 at scale 1000 gives
        // second -2 and fraction 500.
        const int64_t sec = time_detail::floor_div(*t, scale);
        put_varint(seconds, zigzag(sec - prev) + 1);
        if (frac_digits) put_varint(fractions, static_cast<uint64_t>(*t - sec * scale));
        prev = sec;
        last = v;
        last_len = len;
    }
    streams.push_back(std::move(seconds));
    streams.push_back(std::move(fractions));
    streams.push_back(std::move(escapes));
    return true;
}

// Distinct values numbered by first appearance. Open addressing over the
// values' own bytes; the table grows at half load.
class DistinctMap {
public:
    // The table size stays a power of two, starting at 1024, so mask_ wraps probes.
    explicit DistinctMap(const Values& vals) : vals_(vals) { rehash(1024); }

    // The entry number of value i, adding it when new; `added` tells which.
    uint32_t find_or_add(size_t i, bool& added) {
        // Slots store their hash, so bytes are compared only when hashes match; they are compared
        // with the entry's first value.
        const uint8_t* p = vals_.data(i);
        const size_t n = vals_.len(i);
        const uint64_t h = FxHasher::hash(p, n);
        size_t k = static_cast<size_t>(h) & mask_;
        while (slots_[k] != 0) {
            const uint32_t e = slots_[k] - 1;
            if (hashes_[k] == h) {
                const size_t f = firsts_[e];
                if (vals_.len(f) == n && std::memcmp(vals_.data(f), p, n) == 0) {
                    added = false;
                    return e;
                }
            }
            k = (k + 1) & mask_;
        }
        const uint32_t e = static_cast<uint32_t>(firsts_.size());
        firsts_.push_back(i);
        slots_[k] = e + 1;
        hashes_[k] = h;
        added = true;
        // Growth follows the insertion, at more than half load, and keeps entry numbers.
        if (firsts_.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        return e;
    }

    size_t size() const { return firsts_.size(); }
    // The value index of entry e's first appearance.
    size_t first(uint32_t e) const { return firsts_[e]; }

private:
    // Fresh empty tables are swapped in and every occupied slot is reinserted by its stored hash,
    // so no value is hashed again.
    void rehash(size_t cap) {
        std::vector<uint32_t> old_slots(cap, 0);
        std::vector<uint64_t> old_hashes(cap, 0);
        old_slots.swap(slots_);
        old_hashes.swap(hashes_);
        mask_ = cap - 1;
        for (size_t k = 0; k < old_slots.size(); ++k) {
            if (old_slots[k] == 0) continue;
            size_t j = static_cast<size_t>(old_hashes[k]) & mask_;
            while (slots_[j] != 0) j = (j + 1) & mask_;
            slots_[j] = old_slots[k];
            hashes_[j] = old_hashes[k];
        }
    }

    const Values& vals_;
    std::vector<uint32_t> slots_;  // entry number + 1, 0 when empty
    std::vector<uint64_t> hashes_;
    std::vector<size_t> firsts_;
    size_t mask_ = 0;
};

// Dictionary types. Dict names entries with one byte; beyond 256 entries the
// recency list keeps the ids of values that repeat soon after each other small.
bool try_dict(const Values& vals, std::vector<Bytes>& streams, ColumnType& type) {
    // Gives up at more than n / 3 + 1 distinct values: with 10 values the fifth distinct one
    // fails. Up to 256 entries become Dict: the entries in first-appearance order, one line each,
    // then one byte id per value.
    const size_t n = vals.size();
    const size_t limit = n / 3 + 1;
    DistinctMap map(vals);
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) {
        bool added;
        ids[i] = map.find_or_add(i, added);
        if (added && map.size() > limit) return false;
    }

    Bytes dict;
    if (map.size() <= 256) {
        for (uint32_t e = 0; e < map.size(); ++e) vals.append_line(map.first(e), dict);
        Bytes bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(ids[i]);
        type = ColumnType::Dict;
        streams.push_back(std::move(dict));
        streams.push_back(std::move(bytes));
        return true;
    }

    // Beyond 256 entries each value gets a rank: 1 + its place in the recent list, most recent
    // first, or 0 when it is not listed, in which case new_ids holds 0 for an entry's first
    // appearance or id + 1 for an older one. render_recency repeats these list moves, so the two
    // must change together.
    Bytes ranks, new_ids;
    ranks.reserve(n);
    std::array<uint32_t, RECENCY_SLOTS> list{};
    size_t list_len = 0;
    std::vector<uint8_t> listed(map.size(), 0);
    uint32_t next_new = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t e = ids[i];
        // Ids follow first appearance, so e equals next_new exactly at an entry's first value, in
        // the order the dictionary lines are written; such a value is never listed and takes rank
        // 0.
        const bool is_new = e == next_new;
        if (is_new) {
            vals.append_line(i, dict);
            ++next_new;
        }
        if (listed[e]) {
            size_t p = 0;
            while (list[p] != e) ++p;
            ranks.push_back(static_cast<uint8_t>(p + 1));
            std::memmove(&list[1], &list[0], p * sizeof(uint32_t));
            list[0] = e;
            continue;
        }
        ranks.push_back(0);
        put_varint(new_ids, is_new ? 0 : uint64_t{e} + 1);
        // A full list drops its oldest id, which then counts as unlisted again.
        if (list_len == RECENCY_SLOTS) listed[list[--list_len]] = 0;
        std::memmove(&list[1], &list[0], list_len * sizeof(uint32_t));
        list[0] = e;
        ++list_len;
        listed[e] = 1;
    }
    type = ColumnType::RecencyDict;
    streams.push_back(std::move(dict));
    streams.push_back(std::move(ranks));
    streams.push_back(std::move(new_ids));
    return true;
}

struct DecimalValue {
    int64_t mantissa;  // digits before and after the point as one integer, signed
    uint8_t places;    // digits after the point
    uint8_t lead;      // bytes before the point (the whole value without one), sign included
    bool ok;
};

// Takes an optional '-', an integer part of at least one digit with no leading zero, and
// optionally '.' with 1 to 9 digits, at most 18 digits in all; "-0" and "-0.00" are rejected.
// "-12.50" gives mantissa -1250, places 2, lead 3.
DecimalValue parse_decimal(const uint8_t* p, size_t n) {
    DecimalValue r{0, 0, 0, false};
    if (n == 0) return r;
    const bool neg = p[0] == '-';
    const size_t i = neg ? 1 : 0;
    if (i >= n) return r;
    const uint8_t* dot = static_cast<const uint8_t*>(std::memchr(p + i, '.', n - i));
    uint64_t whole = 0, frac = 0;
    size_t int_len, frac_len;
    if (!dot) {
        int_len = n - i;
        frac_len = 0;
        if (int_len > MAX_DIGITS) return r;
    } else {
        int_len = static_cast<size_t>(dot - (p + i));
        frac_len = n - i - int_len - 1;
        if (int_len < 1 || frac_len < 1 || frac_len > MAX_PLACES || int_len + frac_len > MAX_DIGITS) return r;
        if (!all_digits(dot + 1, frac_len, frac)) return r;
    }
    if (int_len >= 2 && p[i] == '0') return r;
    if (!all_digits(p + i, int_len, whole)) return r;
    // With at most 18 digits the mantissa stays below 10^18.
    const uint64_t m = whole * pow10(static_cast<unsigned>(frac_len)) + frac;
    if (neg && m == 0) return r;
    r.mantissa = neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
    r.places = static_cast<uint8_t>(frac_len);
    r.lead = static_cast<uint8_t>(i + int_len);
    r.ok = true;
    return r;
}

// Up to a tenth of the values may be escaped, as in try_time. Every mantissa is brought to the
// column's largest places; lead + scale of at most 18 keeps the scaled mantissas inside 64 bits.
bool try_decimal(const Values& vals, std::vector<Bytes>& streams) {
    const size_t n = vals.size();
    std::vector<DecimalValue> parsed(n);
    size_t escaped = 0, scale = 0, lead = 0;
    for (size_t i = 0; i < n; ++i) {
        parsed[i] = parse_decimal(vals.data(i), vals.len(i));
        if (!parsed[i].ok) {
            if (++escaped * 10 > n) return false;
            continue;
        }
        scale = std::max<size_t>(scale, parsed[i].places);
        lead = std::max<size_t>(lead, parsed[i].lead);
    }
    if (lead + scale > MAX_DIGITS) return false;

    Bytes mantissas, places, escapes;
    mantissas.reserve(n * 3 + 1);
    places.reserve(n);
    // The first byte is the scale, then zigzag differences + 1, with 0 marking an escaped value.
    mantissas.push_back(static_cast<uint8_t>(scale));
    int64_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const DecimalValue& d = parsed[i];
        if (!d.ok) {
            mantissas.push_back(0);
            vals.append_line(i, escapes);
            continue;
        }
        // At scale 3, "1.5" becomes 1500 and "2" 2000; the places stream keeps 1 and 0 so the
        // renderer drops the added zeros.
        const int64_t m = d.mantissa * static_cast<int64_t>(pow10(static_cast<unsigned>(scale - d.places)));
        put_varint(mantissas, zigzag(m - prev) + 1);
        places.push_back(d.places);
        prev = m;
    }
    streams.push_back(std::move(mantissas));
    streams.push_back(std::move(places));
    streams.push_back(std::move(escapes));
    return true;
}

// Values are joined by newlines with none after the last; the reservation counts one separator per
// value.
void write_raw(const Values& vals, std::vector<Bytes>& streams) {
    Bytes out;
    size_t total = vals.size();
    for (size_t i = 0; i < vals.size(); ++i) total += vals.len(i);
    out.reserve(total);
    for (size_t i = 0; i < vals.size(); ++i) {
        if (i) out.push_back('\n');
        append(out, vals.data(i), vals.len(i));
    }
    streams.push_back(std::move(out));
}

}  // namespace

// An empty column gets one empty stream and type Raw. A failed trial has appended nothing, so the
// next starts from the same streams.
void encode_column(ByteView text, std::span<const Span> spans, uint8_t& type, std::vector<Bytes>& streams) {
    const Values vals{text, spans};
    ColumnType t = ColumnType::Raw;
    if (vals.size() == 0) {
        streams.emplace_back();
    } else if (try_integer(vals, streams)) {
        t = ColumnType::Integer;
    } else if (try_time(vals, streams)) {
        t = ColumnType::Time;
    } else if (try_dict(vals, streams, t)) {
        // t set by the trial
    } else if (try_decimal(vals, streams)) {
        t = ColumnType::Decimal;
    } else {
        write_raw(vals, streams);
    }
    type = static_cast<uint8_t>(t);
}

// Each entry must end in a newline; bytes after the last newline are dropped. The views point into
// the stream.
std::vector<ByteView> dict_entries(ByteView stream) {
    std::vector<ByteView> out;
    const uint8_t* p = stream.data();
    const uint8_t* end = p + stream.size();
    while (p < end) {
        const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf) break;
        out.emplace_back(p, static_cast<size_t>(lf - p));
        p = lf + 1;
    }
    return out;
}

// ---------------------------------------------------------------- reading

Result<Decoded> Decoded::make(uint8_t type, StreamCursor& streams) {
    // Type numbers above Decimal are rejected; each type then takes its fixed number of streams in
    // order.
    if (type > static_cast<uint8_t>(ColumnType::Decimal)) return CodecError::corrupted(kColumnType);
    Decoded d;
    d.type_ = static_cast<ColumnType>(type);
    const size_t want = stream_count(d.type_);
    for (size_t k = 0; k < want; ++k) {
        auto s = streams.take();
        if (!s) return CodecError::corrupted(kMissingStream);
        d.s_[k] = *s;
        // A Time column names its pattern before its other streams are taken.
        if (k == 0 && d.type_ == ColumnType::Time && (s->empty() || (*s)[0] >= TIME_PATTERN_COUNT)) {
            return CodecError::corrupted(kTimePattern);
        }
    }
    switch (d.type_) {
        case ColumnType::Dict:
        case ColumnType::RecencyDict:
            d.entries_ = dict_entries(d.s_[0]);
            break;
        case ColumnType::Time:
            // The pattern byte was checked above; reading starts after it.
            d.time_.emplace(time_pattern(d.s_[0][0]));
            d.pos_[0] = 1;
            break;
        case ColumnType::Decimal:
            // A scale of at most nine keeps put_fixed in render_decimal within its nine-byte
            // buffer; pos_[0] skips the scale byte.
            if (d.s_[0].empty() || d.s_[0][0] > MAX_PLACES) return CodecError::corrupted(kDecimalScale);
            d.scale_ = d.s_[0][0];
            d.pos_[0] = 1;
            break;
        default:
            break;
    }
    return d;
}

// The column text being written: a write position inside `text`, which grows
// ahead of it so that values can be written with block moves.
struct Decoded::Out {
    Bytes& text;
    std::vector<uint32_t>& ends;
    size_t pos;

    // Grows by at least half the current size, so writes are amortised; the pointer holds until
    // the next growth, and render trims the slack at the end.
    uint8_t* room(size_t k) {
        if (text.size() - pos < k) text.resize(std::max(pos + k, text.size() + text.size() / 2));
        return text.data() + pos;
    }
    void write(const uint8_t* p, size_t n) {
        if (n == 0) return;  // the text may still have no buffer at all
        std::memcpy(room(n), p, n);
        pos += n;
    }
    // Ends are 32-bit offsets, so one column's text cannot pass UINT32_MAX bytes.
    bool end_value() {
        if (pos > UINT32_MAX) return false;
        ends.push_back(static_cast<uint32_t>(pos));
        return true;
    }
};

Result<void> Decoded::render(uint64_t count, Bytes& text, std::vector<uint32_t>& ends) {
    // Writing starts at the current end of text, so values append after those already rendered.
    Out out{text, ends, text.size()};
    // Only what the streams can back is reserved ahead; a count from a damaged
    // header reserves nothing more.
    size_t backing = 1;
    for (const auto& s : s_) backing += s.size();
    ends.reserve(ends.size() + static_cast<size_t>(std::min<uint64_t>(count, backing)));
    Result<void> r;
    switch (type_) {
        case ColumnType::Raw: r = render_raw(count, out); break;
        case ColumnType::Integer: r = render_integer(count, out); break;
        case ColumnType::Dict: r = render_dict(count, out); break;
        case ColumnType::RecencyDict: r = render_recency(count, out); break;
        case ColumnType::Time: r = render_time(count, out); break;
        case ColumnType::Decimal: r = render_decimal(count, out); break;
    }
    // Cuts the growth slack, on failure too, so text ends at the last byte written.
    text.resize(out.pos);
    return r;
}

// Splits the stream at newlines; a last value without one runs to the stream's end, and values
// asked for past the end come out empty rather than failing.
Result<void> Decoded::render_raw(uint64_t count, Out& out) {
    const ByteView s = s_[0];
    size_t p = pos_[0];
    for (uint64_t k = 0; k < count; ++k) {
        if (p < s.size()) {
            const uint8_t* at = s.data() + p;
            const auto* lf = static_cast<const uint8_t*>(std::memchr(at, '\n', s.size() - p));
            const size_t len = lf ? static_cast<size_t>(lf - at) : s.size() - p;
            out.write(at, len);
            p += len + (lf ? 1 : 0);
        }
        if (!out.end_value()) return CodecError::corrupted(kColumnTooLong);
    }
    pos_[0] = p;
    return {};
}

namespace {

// Writes a signed value as '-' and its magnitude; the magnitude is taken
// unsigned so that the most negative value prints too.
inline size_t put_signed(uint8_t* d, uint64_t v) {
    if (static_cast<int64_t>(v) < 0) {
        *d = '-';
        // 0 - v is the magnitude modulo 2^64: v holding -2^63 gives 2^63.
        return 1 + put_decimal(d + 1, 0 - v);
    }
    return put_decimal(d, v);
}

}  // namespace

Result<void> Decoded::render_integer(uint64_t count, Out& out) {
    const ByteView s = s_[0];
    size_t p = pos_[0];
    // The running value is unsigned so that adding a decoded difference wraps rather than
    // overflowing.
    uint64_t prev = static_cast<uint64_t>(prev_);
    // Each value takes at least one varint byte, so the reservation covers no more values than the
    // remaining bytes, at 21 bytes each: a sign and up to 20 digits.
    out.room(std::min<uint64_t>(count, s.size() - p) * 21 + 8);
    for (uint64_t k = 0; k < count; ++k) {
        ZARN_TRY(uint64_t u, get_varint(s.data(), s.size(), p));
        prev += unzigzag(u);
        out.pos += put_signed(out.room(21), prev);
        if (!out.end_value()) return CodecError::corrupted(kColumnTooLong);
    }
    pos_[0] = p;
    prev_ = static_cast<int64_t>(prev);
    return {};
}

Result<void> Decoded::render_dict(uint64_t count, Out& out) {
    const ByteView ids = s_[1];
    size_t p = pos_[1];
    // One byte per id: checking the count against the remaining ids up front lets the loops read
    // without bounds checks and bounds the reservation below.
    if (ids.size() - p < count) return CodecError::corrupted(kIdsOverrun);
    const size_t n_entries = entries_.size();
    // A byte id reaches at most entry 255.
    const size_t usable = std::min<size_t>(n_entries, 256);
    size_t longest = 0;
    for (size_t e = 0; e < usable; ++e) longest = std::max(longest, entries_[e].size());

    // Each value copies its whole zero-padded 16-byte slot and advances by the entry's length; the
    // bytes past it are overwritten by the next value or trimmed by render.
    if (longest <= 16) {
        // Every entry fits a 16-byte slot: one block move a value.
        alignas(16) uint8_t slots[256][16] = {};
        uint8_t lens[256] = {};
        for (size_t e = 0; e < usable; ++e) {
            if (!entries_[e].empty()) std::memcpy(slots[e], entries_[e].data(), entries_[e].size());
            lens[e] = static_cast<uint8_t>(entries_[e].size());
        }
        // Positions grow by at most 16 per value, so this single reservation covers every 16-byte
        // copy made without room.
        out.room(static_cast<size_t>(count) * 16 + 16);
        for (uint64_t k = 0; k < count; ++k) {
            const uint8_t e = ids[p++];
            if (e >= n_entries) return CodecError::corrupted(kDictionaryId);
            std::memcpy(out.text.data() + out.pos, slots[e], 16);
            out.pos += lens[e];
            if (!out.end_value()) return CodecError::corrupted(kColumnTooLong);
        }
    } else {
        for (uint64_t k = 0; k < count; ++k) {
            const uint8_t e = ids[p++];
            if (e >= n_entries) return CodecError::corrupted(kDictionaryId);
            out.write(entries_[e].data(), entries_[e].size());
            if (!out.end_value()) return CodecError::corrupted(kColumnTooLong);
        }
    }
    pos_[1] = p;
    return {};
}

// Rank 0 reads an id: 0 takes the next new entry, v the entry v - 1, and it goes to the front of
// the recent list, dropping the oldest when full. Rank r moves the r-th recent entry to the front.
// The list, its length and next_new_ persist across calls.
Result<void> Decoded::render_recency(uint64_t count, Out& out) {
    const ByteView ranks = s_[1];
    const ByteView ids = s_[2];
    size_t rp = pos_[1], ip = pos_[2];
    for (uint64_t k = 0; k < count; ++k) {
        if (rp >= ranks.size()) return CodecError::corrupted(kRanksOverrun);
        const uint8_t r = ranks[rp++];
        uint64_t e;
        if (r == 0) {
            ZARN_TRY(uint64_t v, get_varint(ids.data(), ids.size(), ip));
            e = v == 0 ? next_new_++ : v - 1;
            if (e >= entries_.size()) return CodecError::corrupted(kDictionaryId);
            if (recent_len_ == RECENCY_SLOTS) --recent_len_;
            std::memmove(&recent_[1], &recent_[0], recent_len_ * sizeof(uint32_t));
            ++recent_len_;
        } else {
            // Entries were checked when they entered the list, so a rank needs only to lie within
            // the list's length.
            if (r > recent_len_) return CodecError::corrupted(kRecencyRank);
            e = recent_[r - 1];
            std::memmove(&recent_[1], &recent_[0], (r - 1) * sizeof(uint32_t));
        }
        recent_[0] = static_cast<uint32_t>(e);
        out.write(entries_[e].data(), entries_[e].size());
        if (!out.end_value()) return CodecError::corrupted(kColumnTooLong);
    }
    pos_[1] = rp;
    pos_[2] = ip;
    return {};
}

Result<void> Decoded::render_time(uint64_t count, Out& out) {
    const ByteView secs = s_[0], fracs = s_[1], escs = s_[2];
    size_t sp = pos_[0], fp = pos_[1], ep = pos_[2];
    TimeRenderer& tr = *time_;
    // secs[0] is the pattern byte checked by make; reading seconds starts after it.
    const unsigned frac_digits = time_pattern(secs[0]).fraction_digits;
    const uint64_t frac_limit = pow10(frac_digits);
    uint64_t prev = static_cast<uint64_t>(prev_);
    // Reserves for at most one value per remaining seconds byte; each rendered time still asks for
    // tr.room() bytes of its own.
    out.room(std::min<uint64_t>(count, secs.size() - sp) * (tr.length() + 1) + tr.room());
    for (uint64_t k = 0; k < count; ++k) {
        ZARN_TRY(uint64_t u, get_varint(secs.data(), secs.size(), sp));
        // A 0 takes the next escape line, which must end in a newline; the previous seconds stay
        // unchanged.
        if (u == 0) {
            const uint8_t* at = escs.data() + ep;
            const auto* lf = ep < escs.size()
                                 ? static_cast<const uint8_t*>(std::memchr(at, '\n', escs.size() - ep))
                                 : nullptr;
            if (!lf) return CodecError::corrupted(kTimeEscape);
            const size_t len = static_cast<size_t>(lf - at);
            out.write(at, len);
            ep += len + 1;
        } else {
            prev += unzigzag(u - 1);
            const int64_t s = static_cast<int64_t>(prev);
            if (s < -TIME_LIMIT || s > TIME_LIMIT) return CodecError::corrupted(kTimeRange);
            uint64_t fraction = 0;
            if (frac_digits) {
                ZARN_TRY(uint64_t f, get_varint(fracs.data(), fracs.size(), fp));
                // A fraction must have no more digits than the pattern's.
                if (f >= frac_limit) return CodecError::corrupted(kTimeFraction);
                fraction = f;
            }
            out.pos += tr.render(s, fraction, out.room(tr.room()));
        }
        if (!out.end_value()) return CodecError::corrupted(kColumnTooLong);
    }
    pos_[0] = sp;
    pos_[1] = fp;
    pos_[2] = ep;
    prev_ = static_cast<int64_t>(prev);
    return {};
}

// A varint 0 copies an escape line; any other adds its zigzag difference to the running mantissa,
// which is printed at the column scale with as many fraction digits as the places stream says.
Result<void> Decoded::render_decimal(uint64_t count, Out& out) {
    const ByteView mans = s_[0], places = s_[1], escs = s_[2];
    size_t mp = pos_[0], pp = pos_[1], ep = pos_[2];
    const unsigned scale = scale_;
    const uint64_t unit = pow10(scale);
    uint64_t prev = static_cast<uint64_t>(prev_);
    for (uint64_t k = 0; k < count; ++k) {
        ZARN_TRY(uint64_t u, get_varint(mans.data(), mans.size(), mp));
        if (u == 0) {
            const uint8_t* at = escs.data() + ep;
            const auto* lf = ep < escs.size()
                                 ? static_cast<const uint8_t*>(std::memchr(at, '\n', escs.size() - ep))
                                 : nullptr;
            if (!lf) return CodecError::corrupted(kDecimalEscape);
            const size_t len = static_cast<size_t>(lf - at);
            out.write(at, len);
            ep += len + 1;
        } else {
            prev += unzigzag(u - 1);
            if (pp >= places.size()) return CodecError::corrupted(kPlacesOverrun);
            const unsigned pl = places[pp++];
            if (pl > scale) return CodecError::corrupted(kDecimalPlaces);
            const bool neg = static_cast<int64_t>(prev) < 0;
            const uint64_t mag = neg ? 0 - prev : prev;
            // Room for a sign, up to 20 integer digits, the point and nine places.
            uint8_t* d = out.room(1 + 20 + 1 + MAX_PLACES);
            size_t n = 0;
            if (neg) d[n++] = '-';
            n += put_decimal(d + n, mag / unit);
            if (pl) {
                d[n++] = '.';
                uint8_t digits[MAX_PLACES];
                // All scale digits are formed zero-padded and only the first pl kept, the rest
                // being zeros added by the encoder: scale 3, mantissa -1500, places 1 print
                // "-1.5".
                put_fixed(digits, mag % unit, scale);
                std::memcpy(d + n, digits, pl);
                n += pl;
            }
            out.pos += n;
        }
        if (!out.end_value()) return CodecError::corrupted(kColumnTooLong);
    }
    pos_[0] = mp;
    pos_[1] = pp;
    pos_[2] = ep;
    prev_ = static_cast<int64_t>(prev);
    return {};
}

}  // namespace zarn::record
