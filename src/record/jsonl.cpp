// JSON lines: every value of a one-object-per-line record goes to the column
// of its key path; the rest of the text (keys, quotes, punctuation, lines
// that are no records) stays in a frame with one hole byte per value.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bytes_map.h"
#include "image.h"
#include "transform.h"
#include "varint.h"

namespace zarn::record {

namespace {

// Where a value of the order list came from and where it goes.
struct Taken {
    uint32_t start;
    uint32_t end;
    uint32_t column;
};

// Bytes that end a bare value (number, literal or anything else).
inline bool ends_bare(uint8_t c) { return c == ' ' || c == '"' || c == ',' || c == ']' || c == '}'; }

// Bounds on what the paths may cost. A path is rebuilt and looked up for every
// value, and nesting can make paths far longer than the text that names them
// (a line of deeply nested arrays names a path of thousands of bytes with
// every byte); such a unit is declined rather than turned into an image many
// times its own size. Ordinary records stay orders of magnitude below both.
constexpr uint64_t PATH_BYTES_PER_BYTE = 64;  // paths looked up, per byte of text
constexpr uint64_t PATH_BYTES_SLACK = 1 << 16;

class Scanner {
public:
    Scanner(const uint8_t* data, size_t len)
        : data_(data), lookups_left_(PATH_BYTES_PER_BYTE * len + PATH_BYTES_SLACK), table_left_(len) {
        path_.reserve(256);
        stack_.reserve(32);
        order_.reserve(len / 16);
    }

    // Scans one record line [i, end): data_[i] is '{' and data_[end - 1] '}'.
    void line(size_t i, size_t end) {
        path_.clear();
        base_ = 0;
        stack_.clear();
        pending_ = false;
        while (i < end && !too_costly_) {
            const uint8_t c = data_[i];
            switch (c) {
                case '\t':
                case '\r':
                case ' ':
                case ':':
                    ++i;
                    break;
                case ',':
                    pending_ = false;
                    ++i;
                    break;
                case '"':
                    i = string(i, end);
                    break;
                case '{':
                case '[':
                    stack_.push_back(base_);
                    if (pending_) component(data_ + key_start_, key_end_ - key_start_);
                    if (c == '[') component(reinterpret_cast<const uint8_t*>("[]"), 2);
                    base_ = path_.size();
                    pending_ = false;
                    ++i;
                    break;
                case '}':
                case ']':
                    if (!stack_.empty()) {
                        const size_t v = stack_.back();
                        stack_.pop_back();
                        if (v <= base_) {
                            path_.resize(v);
                            base_ = v;
                        }
                    }
                    pending_ = false;
                    ++i;
                    break;
                default: {
                    size_t j = i + 1;
                    while (j < end && !ends_bare(data_[j])) ++j;
                    take(i, j);
                    i = j;
                    break;
                }
            }
        }
    }

    // The paths grew out of proportion to the text; the unit is declined.
    bool too_costly() const { return too_costly_; }
    std::vector<Column>& columns() { return columns_; }
    const std::vector<Taken>& order() const { return order_; }
    const BytesMap& paths() const { return paths_; }

private:
    // A string at `i`: a key when a ':' follows it (after spaces only),
    // otherwise a value. Returns where the scan goes on.
    size_t string(size_t i, size_t end) {
        // The closing quote: the first one no backslash skips. It is searched
        // again only when an escape has skipped it.
        size_t q = i + 1;
        size_t quote = 0;
        bool stale = true;
        for (;;) {
            if (stale) {
                const auto* at = static_cast<const uint8_t*>(std::memchr(data_ + q, '"', end - q));
                quote = at ? static_cast<size_t>(at - data_) : end;
                stale = false;
            }
            const auto* bs = static_cast<const uint8_t*>(std::memchr(data_ + q, '\\', quote - q));
            if (!bs) {
                q = quote;
                break;
            }
            q = static_cast<size_t>(bs - data_) + 2;
            if (q >= end) {
                q = end;
                break;
            }
            stale = q > quote;
        }
        size_t after = q + 1;
        while (after < end && data_[after] == ' ') ++after;
        if (q < end && after < end && data_[after] == ':') {
            pending_ = true;
            key_start_ = i + 1;
            key_end_ = q;
            return after + 1;
        }
        take(i + 1, q);
        return q < end ? q + 1 : end;
    }

    void component(const uint8_t* p, size_t n) {
        if (!path_.empty()) path_.push_back('.');
        append(path_, p, n);
    }

    void take(size_t s, size_t e) {
        path_.resize(base_);
        if (pending_) {
            if (base_ > 0) path_.push_back('.');
            append(path_, data_ + key_start_, key_end_ - key_start_);
        }
        if (path_.size() > lookups_left_) {
            too_costly_ = true;
            return;
        }
        lookups_left_ -= path_.size();
        bool added;
        const uint32_t col = paths_.find_or_add(path_.data(), path_.size(), MAX_KEYED_COLUMNS, added);
        if (added) {
            // The paths stream alone would outgrow the text.
            if (path_.size() > table_left_) too_costly_ = true;
            table_left_ -= std::min<uint64_t>(path_.size(), table_left_);
            columns_.emplace_back();
        }
        path_.resize(base_);
        if (col == BytesMap::NONE) return;  // the table is full: the value stays text
        columns_[col].push_back(Span{static_cast<uint32_t>(s), static_cast<uint32_t>(e)});
        order_.push_back(Taken{static_cast<uint32_t>(s), static_cast<uint32_t>(e), col});
    }

    const uint8_t* data_;
    Bytes path_;
    size_t base_ = 0;
    std::vector<size_t> stack_;
    bool pending_ = false;
    size_t key_start_ = 0, key_end_ = 0;
    uint64_t lookups_left_;
    uint64_t table_left_;
    bool too_costly_ = false;
    BytesMap paths_;
    std::vector<Column> columns_;
    std::vector<Taken> order_;
};

}  // namespace

std::optional<Bytes> transform_json(const uint8_t* data, size_t len) {
    Scanner scanner(data, len);
    for (size_t start = 0; start <= len;) {
        const auto* lf = static_cast<const uint8_t*>(std::memchr(data + start, '\n', len - start));
        const size_t end = lf ? static_cast<size_t>(lf - data) : len;
        if (end > start && data[start] == '{' && data[end - 1] == '}') scanner.line(start, end);
        if (scanner.too_costly()) return std::nullopt;
        start = end + 1;
    }

    // Columns are coded first: a column that comes back Raw keeps its values
    // in the frame, and its streams give way to one empty stream.
    std::vector<Column>& cols = scanner.columns();
    const size_t ncols = cols.size();
    std::vector<Bytes> streams(3);
    streams.reserve(3 + 3 * ncols);
    Bytes types(ncols, 0);
    const ByteView text(data, len);
    for (size_t c = 0; c < ncols; ++c) {
        const size_t before = streams.size();
        encode_column(text, cols[c], types[c], streams);
        if (types[c] == static_cast<uint8_t>(ColumnType::Raw)) {
            streams.resize(before);
            streams.emplace_back();
        }
        Column().swap(cols[c]);
    }

    Bytes frame, order;
    frame.reserve(len / 2);
    size_t from = 0;
    uint64_t holes = 0;
    bool stray_zero = false;
    auto copy_to = [&](size_t to) {
        if (to > from && std::memchr(data + from, 0, to - from)) stray_zero = true;
        append(frame, data + from, to - from);
    };
    for (const Taken& t : scanner.order()) {
        if (types[t.column] == static_cast<uint8_t>(ColumnType::Raw)) continue;
        copy_to(t.start);
        frame.push_back(0);
        from = t.end;
        put_varint(order, t.column);
        ++holes;
    }
    copy_to(len);
    if (holes == 0 || stray_zero) return std::nullopt;

    Bytes paths;
    for (uint32_t c = 0; c < ncols; ++c) {
        if (c) paths.push_back('\n');
        append(paths, scanner.paths().data(c), scanner.paths().len(c));
    }
    streams[0] = std::move(paths);
    streams[1] = std::move(frame);
    streams[2] = std::move(order);
    return write_image(static_cast<uint8_t>(ImageMode::JsonLines), 0, ncols, holes, 0, types, streams);
}

}  // namespace zarn::record
