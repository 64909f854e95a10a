// Delimited tables: every line with exactly columns - 1 delimiters is a record
// whose fields go to the columns; every other line is kept whole.
#include <vector>

#include "image.h"
#include "scan.h"
#include "transform.h"

namespace zarn::record {

Bytes transform_delimited(const uint8_t* data, size_t len, uint8_t delimiter, uint32_t columns) {
    ZARN_ASSERT(columns >= 2 && columns <= MAX_TABLE_COLUMNS, "delimited: column count out of range");
    // The final line feed is the flag, not an empty last line.
    const uint8_t trailing = len > 0 && data[len - 1] == '\n' ? 1 : 0;
    const size_t body = len - trailing;

    std::vector<Column> cols(columns);
    for (auto& c : cols) c.reserve(body / 64 + 1);
    Bytes kinds;
    kinds.reserve(body / 64 + 1);
    Bytes raw;
    size_t raw_lines = 0;

    // Delimiter positions of the current line; one more than a record needs
    // is enough to know the line is not one.
    std::vector<uint32_t> at;
    at.reserve(columns + 8);
    size_t line = 0;

    auto finish = [&](size_t end) {
        if (at.size() == columns - 1) {
            kinds.push_back(0);
            uint32_t from = static_cast<uint32_t>(line);
            for (uint32_t j = 0; j + 1 < columns; ++j) {
                cols[j].push_back(Span{from, at[j]});
                from = at[j] + 1;
            }
            cols[columns - 1].push_back(Span{from, static_cast<uint32_t>(end)});
        } else {
            kinds.push_back(1);
            if (raw_lines++) raw.push_back('\n');
            append(raw, data + line, end - line);
        }
        at.clear();
        line = end + 1;
    };
    auto hit = [&](size_t k) {
        if (data[k] == '\n') {
            finish(k);
        } else if (at.size() < columns) {
            at.push_back(static_cast<uint32_t>(k));
        }
    };

    const uint64_t lf = scan::broadcast('\n');
    const uint64_t dl = scan::broadcast(delimiter);
    size_t i = 0;
    for (; i + 8 <= body; i += 8) {
        const uint64_t w = load_u64le(data + i);
        uint64_t m = scan::eq_mask(w, lf) | scan::eq_mask(w, dl);
        while (m) {
            hit(i + scan::first_marked(m));
            m &= m - 1;
        }
    }
    for (; i < body; ++i) {
        if (data[i] == '\n' || data[i] == delimiter) hit(i);
    }
    finish(body);

    std::vector<Bytes> streams;
    streams.reserve(2 + 3 * columns);
    const uint64_t records = kinds.size();
    streams.push_back(std::move(kinds));
    streams.push_back(std::move(raw));
    Bytes types(columns, 0);
    const ByteView text(data, body);
    for (uint32_t j = 0; j < columns; ++j) {
        encode_column(text, cols[j], types[j], streams);
        Column().swap(cols[j]);
    }
    return write_image(static_cast<uint8_t>(ImageMode::Delimited), delimiter, columns, records, trailing, types,
                       streams);
}

}  // namespace zarn::record
