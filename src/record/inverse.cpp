/*
 * Turns a checked record image back into its text. build_readers gives each column a decoder with
 * a per-value width and a verbatim spill, and decode_columns renders every column into the
 * thread's pooled tables under the caller's cap. Each mode first derives how many values each
 * column holds from its kinds, frame, order or template-id stream, then adds up its non-value
 * bytes, sizes the output once through Rows::start and writes it front to back. Tables return to
 * the pool only on success.
 */
#include "inverse.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image.h"
#include "varint.h"

namespace zarn::record {

// Swapped into a local by decode_columns and refilled by return_tables, so the column buffers'
// capacity carries over between successful calls on one thread.
thread_local std::vector<ColTable> TABLES;

namespace {

constexpr const char* kLineKind = "record image: line kind";
constexpr const char* kLineKinds = "record image: line kinds";
constexpr const char* kTemplateColumns = "record image: template columns";
constexpr const char* kTemplateId = "record image: template id";
constexpr const char* kColumnId = "record image: column id";
constexpr const char* kHoleCount = "record image: hole count";
constexpr const char* kMoreHoles = "record image: more holes than values";
constexpr const char* kMoreTuples = "record image: more tuples than records";

using Clock = std::chrono::steady_clock;

// The longest line of a dictionary stream: no entry, and so no value of the
// column, is longer.
uint64_t longest_line(ByteView s) {
    // Example: "ab", a line feed, then "cde" gives 3; a final line feed adds no empty line, since
    // p then reaches the end and the loop stops.
    uint64_t longest = 0;
    const uint8_t* p = s.data();
    const uint8_t* end = p + s.size();
    while (p < end) {
        const auto* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const uint8_t* stop = lf ? lf : end;
        longest = std::max<uint64_t>(longest, static_cast<uint64_t>(stop - p));
        p = stop + 1;
    }
    return longest;
}

// One decoder per column over the streams after the mode's own, each with a
// bound on the text of its values.
Result<std::vector<ColumnReader>> build_readers(const ImageView& v) {
    // read_image guarantees at least this many streams for the mode, so the subspan is in range.
    const size_t own = mode_stream_count(v.mode);
    const std::span<const ByteView> rest = std::span<const ByteView>(v.streams).subspan(own);
    StreamCursor cursor(rest);
    std::vector<ColumnReader> readers;
    readers.reserve(static_cast<size_t>(v.columns));
    for (uint64_t c = 0; c < v.columns; ++c) {
        // Taken before Decoded::make is given the cursor, so rest[first] is this column's first
        // stream.
        const size_t first = cursor.used();
        ZARN_TRY(Decoded d, Decoded::make(v.types[c], cursor));
        // width divides the room in decode_columns' batch size, so every case keeps it at least 1;
        // RecencyDict's max with 1 covers a dictionary of empty lines.
        uint64_t width = 1, spill = 0;
        switch (d.type()) {
            // Raw columns count their first stream once as spill with width 1; Time and Decimal
            // count their third stream that way.
            case ColumnType::Raw: spill = rest[first].size(); break;
            case ColumnType::Integer: width = 21; break;
            case ColumnType::Time: width = 64; spill = rest[first + 2].size(); break;
            case ColumnType::Decimal: width = 32; spill = rest[first + 2].size(); break;
            // Short entries are moved as whole 16-byte slots.
            case ColumnType::Dict: width = std::max<uint64_t>(16, longest_line(rest[first])); break;
            case ColumnType::RecencyDict: width = std::max<uint64_t>(1, longest_line(rest[first])); break;
        }
        readers.push_back(ColumnReader{std::move(d), width, spill});
    }
    return readers;
}

// Total values to render. Every value of an image the transform makes is set
// off by at least one byte of text of its own (a delimiter, a quote, a
// separator or its own bytes), so more values than text bytes cannot come
// from a text within the cap.
Result<void> check_values(std::span<const uint64_t> counts, uint64_t cap) {
    // The +1 allows one more value than text bytes, as n separators bound n + 1 values: a row of
    // two delimiters holds three empty values. Testing inside the loop stops the running total
    // soon after it passes the cap.
    uint64_t total = 0;
    for (const uint64_t n : counts) {
        total += n;
        if (total > cap + 1) return CodecError::corrupted(kTextTooLong);
    }
    return {};
}

// Moves one value: short values as one or two 16-byte blocks. The source has
// the table's zero padding behind it and the destination the output's spare
// room.
inline uint8_t* put_value(uint8_t* dst, const ColTable& t, size_t i) {
    const uint32_t s = i ? t.ends[i - 1] : 0;
    const size_t n = t.ends[i] - s;
    const uint8_t* src = t.text.data() + s;
    // Bytes copied past n land where the next write goes, or in the output's TABLE_PAD tail: a
    // 5-byte value writes 16 bytes but advances dst by 5.
    if (n <= 16) {
        std::memcpy(dst, src, 16);
    } else if (n <= 32) {
        std::memcpy(dst, src, 16);
        std::memcpy(dst + 16, src + 16, 16);
    } else {
        std::memcpy(dst, src, n);
    }
    return dst + n;
}

inline uint8_t* put_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n) std::memcpy(dst, src, n);
    return dst + n;
}

// The next line of a raw stream: up to its line feed, or the rest of the
// stream when none is left, or nothing once it is used up.
struct RawLines {
    ByteView s;
    size_t pos = 0;

    ByteView next() {
        if (pos >= s.size()) return {};
        const uint8_t* at = s.data() + pos;
        const auto* lf = static_cast<const uint8_t*>(std::memchr(at, '\n', s.size() - pos));
        const size_t n = lf ? static_cast<size_t>(lf - at) : s.size() - pos;
        pos += n + (lf ? 1 : 0);
        return ByteView(at, n);
    }

    // The bytes the next `lines` lines hold.
    uint64_t measure(uint64_t lines) const {
        // Works on a copy, so the lines measured are still returned by later next calls; their
        // line feeds are not counted, and callers add those separately.
        RawLines copy{s, pos};
        uint64_t total = 0;
        for (uint64_t k = 0; k < lines && copy.pos < s.size(); ++k) total += copy.next().size();
        return total;
    }
};

uint64_t total_text(std::span<const ColTable> tables) {
    uint64_t total = 0;
    for (const auto& t : tables) total += t.text_len();
    return total;
}

// Rust-style duration text: the largest unit that keeps a whole part, with
// every significant fraction digit.
void format_duration(std::chrono::nanoseconds d, char* buf, size_t size) {
    // Negative durations print as 0ns. Example: 1250000 ns takes the ms unit with fraction 250000
    // and 6 digits, trims to 25 with 2 digits and prints 1.25ms; 1005000 ns prints 1.005ms.
    const uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
    uint64_t unit = 1;
    unsigned digits = 0;
    const char* name = "ns";
    if (ns >= 1000000000) {
        unit = 1000000000, digits = 9, name = "s";
    } else if (ns >= 1000000) {
        unit = 1000000, digits = 6, name = "ms";
    } else if (ns >= 1000) {
        unit = 1000, digits = 3, name = "\xC2\xB5s";
    }
    uint64_t frac = ns % unit;
    if (frac == 0) {
        std::snprintf(buf, size, "%llu%s", static_cast<unsigned long long>(ns / unit), name);
        return;
    }
    // digits shrinks with each dropped zero, so the zero-padded width keeps the fraction's leading
    // zeros.
    while (frac % 10 == 0) {
        frac /= 10;
        --digits;
    }
    std::snprintf(buf, size, "%llu.%0*llu%s", static_cast<unsigned long long>(ns / unit), static_cast<int>(digits),
                  static_cast<unsigned long long>(frac), name);
}

void report_timing(Clock::duration decode, Clock::duration assemble) {
    if (!std::getenv("REC_TIMING")) return;
    char a[48], b[48];
    format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(decode), a, sizeof a);
    format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(assemble), b, sizeof b);
    std::fprintf(stderr, "decode %s assemble %s\n", a, b);
}

// ---------------------------------------------------------------- modes

Result<void> inverse_delimited(const ImageView& v, Bytes& out, uint64_t cap) {
    ZARN_TRY(std::vector<ColumnReader> readers, build_readers(v));
    // read_image checked one byte per record here, so kinds[i] below stays in range; 0 marks a row
    // of column values, 1 a raw line.
    const ByteView kinds = v.streams[0];
    uint64_t rows = 0;
    for (const uint8_t k : kinds) {
        if (k > 1) return CodecError::corrupted(kLineKind);
        rows += k == 0;
    }
    const uint64_t ncols = v.columns;
    const Clock::time_point t0 = Clock::now();
    std::vector<uint64_t> counts(static_cast<size_t>(ncols), rows);
    ZARN_CHECK(check_values(counts, cap));
    ZARN_TRY(std::vector<ColTable> tables, decode_columns(readers, counts, cap));
    const Clock::time_point t1 = Clock::now();

    RawLines raw{v.streams[1]};
    const uint64_t records = v.records;
    const uint8_t delimiter = v.delimiter;
    const bool trailing = v.trailing != 0;
    // Line feeds between records, the optional final one, ncols - 1 delimiters per row and the raw
    // lines' bytes. Example: 3 records, 2 rows, 4 columns, trailing set gives 2 + 1 + 6 = 9 plus
    // the raw line; rows never exceeds records, so records - rows cannot wrap.
    const uint64_t extra = (records ? records - 1 : 0) + (trailing ? 1 : 0) + rows * (ncols ? ncols - 1 : 0) +
                           raw.measure(records - rows);
    if (extra + total_text(tables) > cap) return CodecError::corrupted(kTextTooLong);

    Rows w = Rows::start(out, tables, extra);
    uint8_t* p = w.at;
    size_t row = 0;
    for (uint64_t i = 0; i < records; ++i) {
        if (i) *p++ = '\n';
        if (kinds[i] == 0) {
            for (size_t c = 0; c < ncols; ++c) {
                if (c) *p++ = delimiter;
                p = put_value(p, tables[c], row);
            }
            ++row;
        } else {
            const ByteView line = raw.next();
            p = put_bytes(p, line.data(), line.size());
        }
    }
    if (trailing) *p++ = '\n';
    w.at = p;
    w.finish(out);
    // Reached only on success; every earlier return drops the tables and leaves the pool empty.
    return_tables(std::move(tables));
    report_timing(t1 - t0, Clock::now() - t1);
    return {};
}

Result<void> inverse_sql(const ImageView& v, Bytes& out, uint64_t cap) {
    ZARN_TRY(std::vector<ColumnReader> readers, build_readers(v));
    const uint64_t ncols = v.columns;
    std::vector<uint64_t> counts(static_cast<size_t>(ncols), v.records);
    ZARN_CHECK(check_values(counts, cap));
    ZARN_TRY(std::vector<ColTable> tables, decode_columns(readers, counts, cap));

    const ByteView frame = v.streams[0];
    // Each zero byte in the frame marks where one tuple goes; the other frame bytes are copied
    // verbatim.
    const uint64_t holes = static_cast<uint64_t>(std::count(frame.begin(), frame.end(), uint8_t{0}));
    // Tuple k takes value k of every column, and each column holds v.records values, so more
    // tuples than records would read past the tables.
    if (holes > v.records) return CodecError::corrupted(kMoreTuples);
    // Example: 2 holes and 3 columns add 2 * (2 + 2) = 8 bytes of parentheses and commas to the
    // frame's other bytes.
    const uint64_t extra = (frame.size() - holes) + holes * (2 + (ncols ? ncols - 1 : 0));
    if (extra + total_text(tables) > cap) return CodecError::corrupted(kTextTooLong);

    Rows w = Rows::start(out, tables, extra);
    uint8_t* p = w.at;
    const uint8_t* f = frame.data();
    const uint8_t* fend = f + frame.size();
    // The loop ends at the first search that finds no zero; the bytes after the last hole are
    // copied after it.
    for (size_t row = 0;; ++row) {
        const auto* z = static_cast<const uint8_t*>(std::memchr(f, 0, static_cast<size_t>(fend - f)));
        if (!z) break;
        p = put_bytes(p, f, static_cast<size_t>(z - f));
        *p++ = '(';
        for (size_t c = 0; c < ncols; ++c) {
            if (c) *p++ = ',';
            p = put_value(p, tables[c], row);
        }
        *p++ = ')';
        f = z + 1;
    }
    p = put_bytes(p, f, static_cast<size_t>(fend - f));
    w.at = p;
    w.finish(out);
    return_tables(std::move(tables));
    return {};
}

Result<void> inverse_json(const ImageView& v, Bytes& out, uint64_t cap) {
    ZARN_TRY(std::vector<ColumnReader> readers, build_readers(v));
    const uint64_t ncols = v.columns;
    // The order stream gives, as varints, the column of each value in text order; each varint
    // takes at least one byte, which bounds the reserve.
    const ByteView order = v.streams[2];
    std::vector<uint32_t> entries;
    entries.reserve(static_cast<size_t>(std::min<uint64_t>(v.records, order.size())));
    std::vector<uint64_t> counts(static_cast<size_t>(ncols), 0);
    for (size_t pos = 0; pos < order.size();) {
        ZARN_TRY(const uint64_t c, get_varint(order.data(), order.size(), pos));
        if (c >= ncols) return CodecError::corrupted(kColumnId);
        entries.push_back(static_cast<uint32_t>(c));
        ++counts[static_cast<size_t>(c)];
    }
    // One order entry per record; counts[c] is then how many values column c renders.
    if (entries.size() != v.records) return CodecError::corrupted(kHoleCount);
    ZARN_CHECK(check_values(counts, cap));
    ZARN_TRY(std::vector<ColTable> tables, decode_columns(readers, counts, cap));

    const ByteView frame = v.streams[1];
    const uint64_t holes = static_cast<uint64_t>(std::count(frame.begin(), frame.end(), uint8_t{0}));
    // Hole k takes entries[k], so holes may not outnumber the entries.
    if (holes > entries.size()) return CodecError::corrupted(kMoreHoles);
    // Only the frame's non-hole bytes are added to the values' text.
    const uint64_t extra = frame.size() - holes;
    if (extra + total_text(tables) > cap) return CodecError::corrupted(kTextTooLong);

    Rows w = Rows::start(out, tables, extra);
    uint8_t* p = w.at;
    std::vector<uint32_t> next(static_cast<size_t>(ncols), 0);
    const uint8_t* f = frame.data();
    const uint8_t* fend = f + frame.size();
    for (size_t k = 0;; ++k) {
        const auto* z = static_cast<const uint8_t*>(std::memchr(f, 0, static_cast<size_t>(fend - f)));
        if (!z) break;
        p = put_bytes(p, f, static_cast<size_t>(z - f));
        const uint32_t c = entries[k];
        // next[c] counts values of column c used so far and stays below counts[c], since entries
        // lists each of them once.
        p = put_value(p, tables[c], next[c]++);
        f = z + 1;
    }
    p = put_bytes(p, f, static_cast<size_t>(fend - f));
    w.at = p;
    w.finish(out);
    return_tables(std::move(tables));
    return {};
}

Result<void> inverse_logs(const ImageView& v, Bytes& out, uint64_t cap) {
    const ByteView kinds = v.streams[0];
    // read_image does not check this length for LogTemplates, so it is checked here; 0 marks a
    // template line, 1 a raw line.
    if (kinds.size() != v.records) return CodecError::corrupted(kLineKinds);
    uint64_t lines = 0;
    for (const uint8_t k : kinds) {
        if (k > 1) return CodecError::corrupted(kLineKinds);
        lines += k == 0;
    }

    // Each template as its literal pieces; the holes fall between them.
    // Template t owns the columns from first[t] on, one per hole.
    const std::vector<ByteView> templates = dict_entries(v.streams[2]);
    std::vector<uint32_t> first(templates.size() + 1, 0);
    std::vector<ByteView> pieces;
    uint64_t all_holes = 0;
    for (size_t t = 0; t < templates.size(); ++t) {
        const ByteView tp = templates[t];
        // Template t has holes + 1 pieces, so the pieces before it number the holes before it plus
        // t; subtracting t leaves its first column. Example: a 2-hole template then a 1-hole one
        // give first = 0, 2, 3, and the second's pieces start at index 3 = 2 + 1.
        first[t] = static_cast<uint32_t>(pieces.size() - t);
        size_t from = 0;
        for (;;) {
            const auto* z = static_cast<const uint8_t*>(std::memchr(tp.data() + from, 0, tp.size() - from));
            if (!z) break;
            const size_t at = static_cast<size_t>(z - tp.data());
            pieces.emplace_back(tp.data() + from, at - from);
            from = at + 1;
            ++all_holes;
        }
        pieces.emplace_back(tp.data() + from, tp.size() - from);
    }
    first[templates.size()] = static_cast<uint32_t>(pieces.size() - templates.size());
    if (all_holes != v.columns) return CodecError::corrupted(kTemplateColumns);

    // The template of every template line, and how many lines each has.
    const ByteView ids = v.streams[3];
    std::vector<uint32_t> line_templates;
    line_templates.reserve(static_cast<size_t>(lines));
    std::vector<uint64_t> uses(templates.size(), 0);
    size_t ip = 0;
    for (uint64_t i = 0; i < lines; ++i) {
        ZARN_TRY(const uint64_t t, get_varint(ids.data(), ids.size(), ip));
        if (t >= templates.size()) return CodecError::corrupted(kTemplateId);
        line_templates.push_back(static_cast<uint32_t>(t));
        ++uses[static_cast<size_t>(t)];
    }
    std::vector<uint64_t> counts(static_cast<size_t>(v.columns), 0);
    for (size_t t = 0; t < templates.size(); ++t) {
        // Every column of template t renders one value per line that uses t.
        for (uint32_t c = first[t]; c < first[t + 1]; ++c) counts[c] = uses[t];
    }

    ZARN_TRY(std::vector<ColumnReader> readers, build_readers(v));
    ZARN_CHECK(check_values(counts, cap));
    ZARN_TRY(std::vector<ColTable> tables, decode_columns(readers, counts, cap));

    RawLines raw{v.streams[1]};
    const uint64_t records = v.records;
    const bool trailing = v.trailing != 0;
    // Literal bytes of every template line, counted per template.
    uint64_t extra = (records ? records - 1 : 0) + (trailing ? 1 : 0) + raw.measure(records - lines);
    for (size_t t = 0; t < templates.size(); ++t) {
        if (uses[t] == 0) continue;
        // The template's bytes less one zero marker per hole are its literal bytes.
        const uint64_t literal = templates[t].size() - (first[t + 1] - first[t]);
        // The product is checked by division before it is added, so literal * uses cannot
        // overflow: with cap 100, extra 40 and 7 literal bytes, at most 8 uses pass.
        if (extra > cap || (literal && uses[t] > (cap - extra) / literal)) return CodecError::corrupted(kTextTooLong);
        extra += literal * uses[t];
    }
    if (extra + total_text(tables) > cap) return CodecError::corrupted(kTextTooLong);

    Rows w = Rows::start(out, tables, extra);
    uint8_t* p = w.at;
    std::vector<uint32_t> next(static_cast<size_t>(v.columns), 0);
    size_t line = 0;
    for (uint64_t i = 0; i < records; ++i) {
        if (i) *p++ = '\n';
        if (kinds[i] == 0) {
            const uint32_t t = line_templates[line++];
            const uint32_t c0 = first[t];
            const uint32_t holes = first[t + 1] - c0;
            // Pieces of template t start at index c0 + t.
            const ByteView* pc = pieces.data() + c0 + t;
            // Pieces and values alternate, and the piece after the last hole closes the line.
            for (uint32_t h = 0; h < holes; ++h) {
                p = put_bytes(p, pc[h].data(), pc[h].size());
                p = put_value(p, tables[c0 + h], next[c0 + h]++);
            }
            p = put_bytes(p, pc[holes].data(), pc[holes].size());
        } else {
            const ByteView l = raw.next();
            p = put_bytes(p, l.data(), l.size());
        }
    }
    if (trailing) *p++ = '\n';
    w.at = p;
    w.finish(out);
    return_tables(std::move(tables));
    return {};
}

}  // namespace

Result<std::vector<ColTable>> decode_columns(std::span<ColumnReader> readers, std::span<const uint64_t> counts,
                                             uint64_t budget) {
    std::vector<ColTable> tables;
    // Takes the pooled tables, leaving TABLES empty until return_tables; the clears below keep
    // each buffer's capacity.
    tables.swap(TABLES);
    tables.resize(readers.size());
    uint64_t used = 0;
    for (size_t c = 0; c < readers.size(); ++c) {
        ColumnReader& r = readers[c];
        ColTable& t = tables[c];
        t.text.clear();
        t.ends.clear();
        t.ends.reserve(static_cast<size_t>(counts[c]));
        // Render in batches that cannot overrun the budget by more than one
        // value (plus the verbatim streams), so a damaged image cannot make
        // the text grow far past it.
        for (uint64_t left = counts[c]; left > 0;) {
            const uint64_t room = budget - used;
            // Example: room 800, spill 100, width 21 gives 700 / 21 = 33 values; with no room past
            // the spill the batch still renders one value, so each pass makes progress.
            const uint64_t batch = std::clamp<uint64_t>(room > r.spill ? (room - r.spill) / r.width : 0, 1, left);
            const size_t before = t.text.size();
            ZARN_CHECK(r.decoder.render(batch, t.text, t.ends));
            used += t.text.size() - before;
            if (used > budget) return CodecError::corrupted(kTextTooLong);
            left -= batch;
        }
        // The zero padding lets put_value read whole 16-byte blocks past the last value; text_len
        // subtracts it again.
        t.text.resize(t.text.size() + TABLE_PAD, 0);
    }
    return tables;
}

void return_tables(std::vector<ColTable> tables) { TABLES = std::move(tables); }

Rows Rows::start(Bytes& out, std::span<const ColTable> tables, uint64_t extra) {
    // The TABLE_PAD tail takes put_value's block writes past the last value; the returned pointers
    // stay valid only while out is not resized before finish.
    out.resize(static_cast<size_t>(extra + total_text(tables) + TABLE_PAD));
    return Rows{out.data(), out.data()};
}

Result<void> inverse_into(ByteView image, Bytes& out, uint64_t cap) {
    out.clear();
    cap = std::min(cap, MAX_TEXT);
    ZARN_TRY(const ImageView v, read_image(image.data(), image.size()));
    // The early reserve is bounded by four times the image bytes actually present, not by any
    // count the image claims.
    const uint64_t early = std::min<uint64_t>(uint64_t{4} * image.size(), cap);
    if (out.capacity() < early) out.reserve(static_cast<size_t>(early));

    Result<void> r;
    switch (v.mode) {
        case ImageMode::Delimited: r = inverse_delimited(v, out, cap); break;
        case ImageMode::Sql: r = inverse_sql(v, out, cap); break;
        case ImageMode::JsonLines: r = inverse_json(v, out, cap); break;
        case ImageMode::LogTemplates: r = inverse_logs(v, out, cap); break;
    }
    if (!r.ok()) out.clear();
    return r;
}

}  // namespace zarn::record
