// Log lines: each line is reduced to its template (the digit-bearing words
// as holes); the templates are stored once and the words of each hole go to
// a column of their own template.
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "bytes_map.h"
#include "image.h"
#include "scan.h"
#include "transform.h"
#include "varint.h"

namespace zarn::record {

namespace {

using scan::is_digit;
constexpr const auto& WORD = scan::WORD_BYTES;

}  // namespace

std::optional<Bytes> transform_logs(const uint8_t* data, size_t len) {
    // 0x00 is the hole byte of templates.
    if (len > 0 && std::memchr(data, 0, len)) return std::nullopt;
    const uint8_t trailing = len > 0 && data[len - 1] == '\n' ? 1 : 0;
    const size_t body = len - trailing;

    BytesMap templates;
    std::vector<uint32_t> first;  // first column of each template
    std::vector<Column> cols;
    Bytes kinds, raw, tmpl_stream, ids, tmpl;
    kinds.reserve(body / 64 + 1);
    size_t raw_lines = 0;

    for (size_t start = 0;;) {
        const auto* lf = static_cast<const uint8_t*>(std::memchr(data + start, '\n', body - start));
        const size_t end = lf ? static_cast<size_t>(lf - data) : body;
        const uint8_t* line = data + start;
        const size_t n = end - start;

        const uint64_t holes = template_of(line, n, tmpl);
        uint32_t t = templates.find(tmpl.data(), tmpl.size());
        if (t == BytesMap::NONE && cols.size() + holes <= MAX_KEYED_COLUMNS) {
            bool added;
            t = templates.find_or_add(tmpl.data(), tmpl.size(), SIZE_MAX, added);
            append(tmpl_stream, tmpl.data(), tmpl.size());
            tmpl_stream.push_back('\n');
            first.push_back(static_cast<uint32_t>(cols.size()));
            cols.resize(cols.size() + holes);
        }
        if (t != BytesMap::NONE) {
            kinds.push_back(0);
            put_varint(ids, t);
            // The k-th word holding a digit fills the template's k-th hole.
            uint32_t col = first[t];
            for (size_t i = 0; i < n;) {
                if (!WORD[line[i]]) {
                    ++i;
                    continue;
                }
                size_t j = i;
                bool digit = false;
                while (j < n && WORD[line[j]]) digit |= is_digit(line[j++]);
                if (digit) {
                    cols[col++].push_back(Span{static_cast<uint32_t>(start + i), static_cast<uint32_t>(start + j)});
                }
                i = j;
            }
        } else {
            // A new template past the column limit; a later line of the same
            // template is tried again.
            kinds.push_back(1);
            if (raw_lines++) raw.push_back('\n');
            append(raw, line, n);
        }
        if (!lf) break;
        start = end + 1;
    }

    const size_t ncols = cols.size();
    std::vector<Bytes> streams;
    streams.reserve(4 + 3 * ncols);
    const uint64_t records = kinds.size();
    streams.push_back(std::move(kinds));
    streams.push_back(std::move(raw));
    streams.push_back(std::move(tmpl_stream));
    streams.push_back(std::move(ids));
    Bytes types(ncols, 0);
    const ByteView text(data, len);
    for (size_t c = 0; c < ncols; ++c) {
        encode_column(text, cols[c], types[c], streams);
        Column().swap(cols[c]);
    }
    return write_image(static_cast<uint8_t>(ImageMode::LogTemplates), 0, ncols, records, trailing, types, streams);
}

}  // namespace zarn::record
