// SQL dumps: the value tuples of INSERT statements become rows. The tuples of
// the most common field count go to the columns, each replaced in the frame
// by one hole byte; statement text and every other tuple stay in the frame.
#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hash.h"
#include "image.h"
#include "transform.h"

namespace zarn::record {

namespace {

constexpr std::string_view VALUES = "VALUES";

// Bytes that end a run of plain field bytes outside a string.
constexpr std::array<bool, 256> FIELD_STOP = [] {
    std::array<bool, 256> t{};
    t['\''] = t[','] = t[')'] = true;
    return t;
}();

struct Tuple {
    uint32_t open;    // the '('
    uint32_t end;     // just after the ')'
    uint32_t fields;  // at least one
    bool line_feed;   // a line feed between '(' and ')'
};

// Walks the tuple whose '(' is at `open`: calls field(start, end) for each
// field and returns the position of its ')', or `len` when the text ends
// inside the tuple. Parentheses are not counted; the first ')' outside a
// string closes the tuple.
template <class Field>
size_t walk_tuple(const uint8_t* data, size_t len, size_t open, Field&& field) {
    size_t i = open + 1;
    size_t start = i;
    while (i < len) {
        const uint8_t c = data[i];
        if (!FIELD_STOP[c]) {
            ++i;
            continue;
        }
        if (c == '\'') {
            // Inside a string a backslash skips itself and the next byte; the
            // next quote closes it, so a doubled quote reopens it at once.
            // The next quote is searched again only once an escape has
            // skipped it, so long strings are read once.
            ++i;
            size_t quote = 0;
            bool stale = true;
            for (;;) {
                if (stale) {
                    const auto* q = static_cast<const uint8_t*>(std::memchr(data + i, '\'', len - i));
                    quote = q ? static_cast<size_t>(q - data) : len;
                    stale = false;
                }
                const auto* b = static_cast<const uint8_t*>(std::memchr(data + i, '\\', quote - i));
                if (b) {
                    i = static_cast<size_t>(b - data) + 2;
                    if (i >= len) return len;
                    stale = i > quote;
                    continue;
                }
                if (quote == len) return len;
                i = quote + 1;
                break;
            }
        } else if (c == ',') {
            field(start, i);
            start = ++i;
        } else {
            field(start, i);
            return i;
        }
    }
    return len;
}

inline bool skip_byte(uint8_t c) { return c == '\n' || c == ' '; }

// Every complete tuple of the unit, in text order.
std::vector<Tuple> find_tuples(const uint8_t* data, size_t len) {
    std::vector<Tuple> tuples;
    const std::string_view text(reinterpret_cast<const char*>(data), len);
    size_t pos = 0;
    // A unit cut in the middle of a statement starts with its tuples.
    size_t open = len > 0 && data[0] == '(' ? 0 : len;
    for (;;) {
        if (open == len) {
            const size_t v = pos + VALUES.size() <= len ? text.find(VALUES, pos) : std::string_view::npos;
            if (v == std::string_view::npos) break;
            size_t q = v + VALUES.size();
            while (q < len && skip_byte(data[q])) ++q;
            if (q >= len || data[q] != '(') {
                pos = q;
                continue;
            }
            open = q;
        }
        uint32_t fields = 0;
        const size_t close = walk_tuple(data, len, open, [&](size_t, size_t) { ++fields; });
        if (close >= len) break;  // the text ends inside this tuple
        const bool lf = std::memchr(data + open, '\n', close - open) != nullptr;
        tuples.push_back(Tuple{static_cast<uint32_t>(open), static_cast<uint32_t>(close + 1), fields, lf});
        size_t q = close + 1;
        while (q < len && (skip_byte(data[q]) || data[q] == ',')) ++q;
        if (q < len && data[q] == '(') {
            open = q;
        } else {
            open = len;
            pos = close + 1;
        }
    }
    return tuples;
}

// The most frequent field count, the smaller one on a tie.
uint32_t common_field_count(const std::vector<Tuple>& tuples) {
    std::unordered_map<uint32_t, uint64_t, FxHasher> freq;
    for (const auto& t : tuples) ++freq[t.fields];
    uint32_t best = 0;
    uint64_t best_f = 0;
    for (const auto& [count, f] : freq) {
        if (f > best_f || (f == best_f && count < best)) {
            best = count;
            best_f = f;
        }
    }
    return best;
}

}  // namespace

std::optional<Bytes> transform_sql(const uint8_t* data, size_t len) {
    const std::vector<Tuple> tuples = find_tuples(data, len);
    if (tuples.empty()) return std::nullopt;
    const uint32_t k = common_field_count(tuples);
    if (k > MAX_TABLE_COLUMNS) return std::nullopt;

    size_t taken = 0;
    for (const auto& t : tuples) {
        if (t.fields != k) continue;
        // Column values are separated by line feeds in their streams.
        if (t.line_feed) return std::nullopt;
        ++taken;
    }

    // The frame: the text with each taken tuple as one hole byte. A zero
    // byte of the text itself would be read back as a hole.
    Bytes frame;
    frame.reserve(len / 4);
    size_t from = 0;
    auto copy_to = [&](size_t to) {
        if (to > from && std::memchr(data + from, 0, to - from)) return false;
        append(frame, data + from, to - from);
        return true;
    };
    std::vector<Column> cols(k);
    for (auto& c : cols) c.reserve(taken);
    for (const auto& t : tuples) {
        if (t.fields != k) continue;
        if (!copy_to(t.open)) return std::nullopt;
        frame.push_back(0);
        from = t.end;
        uint32_t j = 0;
        walk_tuple(data, len, t.open, [&](size_t s, size_t e) {
            cols[j++].push_back(Span{static_cast<uint32_t>(s), static_cast<uint32_t>(e)});
        });
    }
    if (!copy_to(len)) return std::nullopt;

    std::vector<Bytes> streams;
    streams.reserve(1 + 3 * k);
    streams.push_back(std::move(frame));
    Bytes types(k, 0);
    const ByteView text(data, len);
    for (uint32_t j = 0; j < k; ++j) {
        encode_column(text, cols[j], types[j], streams);
        Column().swap(cols[j]);
    }
    return write_image(static_cast<uint8_t>(ImageMode::Sql), ',', k, taken, 0, types, streams);
}

}  // namespace zarn::record
