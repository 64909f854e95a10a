// A small Parquet writer for tests, written from the file format alone: PLAIN
// values in version-1 or version-2 data pages, compressed by Debian's
// libsnappy, libzstd or zlib (GZIP), with a flat schema of required and
// optional columns. It makes the files whose every page the walk must record.
#pragma once

#include <snappy-c.h>
#include <zstd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "deflate/fakes.h"
#include "parquet/compact.h"
#include "record/varint.h"

namespace zarn::deflate::test {

// Ids follow Parquet's physical types and compression codecs; pq_write writes them straight into
// the schema, the column metadata and, for the codec, each PqPage.
enum PqType : int { PQ_INT32 = 1, PQ_INT64 = 2, PQ_DOUBLE = 5, PQ_BYTE_ARRAY = 6 };
enum PqCodec : int { PQ_UNCOMPRESSED = 0, PQ_SNAPPY = 1, PQ_GZIP = 2, PQ_ZSTD = 6 };

// pq_write takes the row count from the first column and reads values[r] of every column for each
// row, so no column may hold fewer rows than the first.
struct PqColumn {
    std::string name;
    int type = PQ_INT64;
    int codec = PQ_SNAPPY;
    // Only the zstd path reads this.
    int level = 1;          // zstd's level
    bool optional = false;  // nulls are the rows without a value
    std::vector<std::optional<Bytes>> values;  // PLAIN bytes of each row
    // Swapped in only for the page whose first row is row 0. The header then records this buffer's
    // length as the compressed size, but the real uncompressed size.
    std::optional<Bytes> first_page;           // stored in place of the first page's bytes
};

// Where the writer put one page: its compressed values (after the levels of
// a version-2 page) lie in [values_start, end).
struct PqPage {
    size_t column = 0;
    int codec = 0;
    // For a version-1 page this is where the stored bytes start, since levels sit inside the
    // compressed stream; for version 2 it skips the uncompressed levels.
    uint64_t values_start = 0;
    uint64_t end = 0;
};

struct PqOptions {
    // Version 2 writes page type 3 with levels left uncompressed ahead of the values; version 1
    // writes page type 0 and compresses levels and values together.
    bool v2 = false;
    // With 3000 rows and these defaults, a file has two row groups, each holding three pages per
    // column.
    size_t rows_per_group = 1500;
    size_t rows_per_page = 500;
    // A column whose chunks claim to run this many bytes past the file's end.
    int overrun_column = -1;
};

// Snappy and zstd first size the buffer for the worst case, then shrink it to the length the
// compressor reports. GZIP goes through raw_deflate, and any other id, UNCOMPRESSED included,
// copies the input.
inline Bytes pq_compress(int codec, int level, const Bytes& in) {
    Bytes out;
    if (codec == PQ_SNAPPY) {
        size_t n = snappy_max_compressed_length(in.size());
        out.resize(n);
        snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()), &n);
        out.resize(n);
    } else if (codec == PQ_ZSTD) {
        out.resize(ZSTD_compressBound(in.size()));
        out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level));
    } else if (codec == PQ_GZIP) {
        out = raw_deflate(in, 6, 31);
    } else {
        out = in;
    }
    return out;
}

// Definition levels (0 null, 1 present) as one bit-packed run of width 1.
inline Bytes pq_levels(const std::vector<bool>& present) {
    Bytes out;
    // Rows are padded to whole groups of eight. For 500 rows that is 63 groups: header varint 127,
    // one byte, then 63 bytes, so 64 bytes in all, with the last four bits zero.
    const size_t groups = (present.size() + 7) / 8;
    // Low bit 1 marks a bit-packed run in the hybrid encoding; the remaining bits count groups of
    // eight values.
    record::put_varint(out, groups << 1 | 1);
    for (size_t g = 0; g < groups; ++g) {
        uint8_t b = 0;
        // Row g*8+k lands in bit k, least significant first.
        for (size_t k = 0; k < 8 && g * 8 + k < present.size(); ++k) b |= static_cast<uint8_t>(present[g * 8 + k]) << k;
        out.push_back(b);
    }
    return out;
}

// Pages are laid out group by group, column by column, each as a compact page header followed by
// its stored bytes. Offsets add 4 for the leading Parquet magic ahead of the body.
inline Bytes pq_write(const std::vector<PqColumn>& cols, const PqOptions& o, std::vector<PqPage>* written = nullptr) {
    using zarn::test::Compact;
    const size_t rows = cols.empty() ? 0 : cols[0].values.size();
    Bytes body;
    struct ChunkMeta {
        int64_t start, compressed, uncompressed, values;
    };
    std::vector<std::vector<ChunkMeta>> groups;
    for (size_t g0 = 0; g0 < rows; g0 += o.rows_per_group) {
        const size_t g1 = std::min(rows, g0 + o.rows_per_group);
        std::vector<ChunkMeta> metas;
        for (size_t ci = 0; ci < cols.size(); ++ci) {
            const PqColumn& c = cols[ci];
            // start is the file offset of the chunk's first page header; values counts every row
            // of the group, nulls included.
            ChunkMeta m{static_cast<int64_t>(4 + body.size()), 0, 0, static_cast<int64_t>(g1 - g0)};
            for (size_t p0 = g0; p0 < g1; p0 += o.rows_per_page) {
                const size_t p1 = std::min(g1, p0 + o.rows_per_page);
                Bytes values, levels;
                std::vector<bool> present;
                int32_t nulls = 0;
                for (size_t r = p0; r < p1; ++r) {
                    present.push_back(c.values[r].has_value());
                    if (c.values[r]) append(values, c.values[r]->data(), c.values[r]->size());
                    else ++nulls;
                }
                // A required column has no levels at all, because its maximum definition level is
                // 0.
                if (c.optional) levels = pq_levels(present);
                Bytes uncompressed, stored;
                if (o.v2) {
                    const Bytes packed = pq_compress(c.codec, c.level, values);
                    uncompressed = levels;
                    append(uncompressed, values.data(), values.size());
                    stored = levels;
                    append(stored, packed.data(), packed.size());
                } else {
                    // A version-1 page prefixes its levels with their 4-byte length.
                    if (c.optional) append_u32le(uncompressed, static_cast<uint32_t>(levels.size()));
                    append(uncompressed, levels.data(), levels.size());
                    append(uncompressed, values.data(), values.size());
                    stored = pq_compress(c.codec, c.level, uncompressed);
                }
                if (c.first_page && p0 == 0) stored = *c.first_page;
                const auto n = static_cast<int64_t>(p1 - p0);
                Compact h;
                h.begin();
                // Fields 1 to 3 are the page type, the uncompressed size and the compressed size.
                h.i32(1, o.v2 ? 3 : 0).i32(2, static_cast<int64_t>(uncompressed.size())).i32(3, static_cast<int64_t>(stored.size()));
                if (o.v2) {
                    // Field 8, a struct: values, nulls, rows, PLAIN encoding, definition-level
                    // bytes and zero repetition-level bytes.
                    h.field(8, 12).begin();
                    h.i32(1, n).i32(2, nulls).i32(3, n).i32(4, 0).i32(5, static_cast<int64_t>(levels.size())).i32(6, 0);
                    h.end();
                } else {
                    // Field 5, a struct: values, PLAIN encoding, and RLE (3) for both level
                    // encodings.
                    h.field(5, 12).begin();
                    h.i32(1, n).i32(2, 0).i32(3, 3).i32(4, 3);
                    h.end();
                }
                h.end();
                append(body, h.out.data(), h.out.size());
                const uint64_t at = 4 + body.size();
                append(body, stored.data(), stored.size());
                if (written) written->push_back({ci, c.codec, at + (o.v2 ? levels.size() : 0), 4 + body.size()});
                // Chunk sizes count page headers too, as Parquet's chunk totals do.
                m.compressed += static_cast<int64_t>(h.out.size() + stored.size());
                m.uncompressed += static_cast<int64_t>(h.out.size() + uncompressed.size());
            }
            metas.push_back(m);
        }
        groups.push_back(metas);
    }
    const int64_t file_len_before_footer = static_cast<int64_t>(4 + body.size());

    Compact f;
    f.begin();
    // The schema list is a root element naming the column count, followed by one element per
    // column giving its type, its repetition (0 required, 1 optional) and its name.
    f.i32(1, 1);
    f.list(2, 12, cols.size() + 1);
    f.begin().binary(4, "schema").i32(5, static_cast<int64_t>(cols.size())).end();
    for (const PqColumn& c : cols) f.begin().i32(1, c.type).i32(3, c.optional ? 1 : 0).binary(4, c.name).end();
    f.i64(3, static_cast<int64_t>(rows));
    f.list(4, 12, groups.size());
    for (const auto& metas : groups) {
        f.begin();
        f.list(1, 12, metas.size());
        int64_t total = 0;
        for (size_t ci = 0; ci < metas.size(); ++ci) {
            const ChunkMeta& m = metas[ci];
            const PqColumn& c = cols[ci];
            total += m.uncompressed;
            const int64_t claimed =
                static_cast<int>(ci) == o.overrun_column ? file_len_before_footer - m.start + 4096 : m.compressed;
            f.begin().i64(2, m.start);
            f.field(3, 12).begin();
            f.i32(1, c.type);
            // Encodings are PLAIN, plus RLE for the levels of an optional column.
            f.list(2, 5, c.optional ? 2 : 1);
            f.zigzag(0);
            if (c.optional) f.zigzag(3);
            // The path list has one binary element, written as a raw length varint and the name.
            f.list(3, 8, 1);
            record::put_varint(f.out, c.name.size());
            f.out.insert(f.out.end(), c.name.begin(), c.name.end());
            // Field 9, the data page offset, equals the chunk start because no dictionary page is
            // written.
            f.i32(4, c.codec).i64(5, m.values).i64(6, m.uncompressed).i64(7, claimed).i64(9, m.start);
            f.end();
            f.end();
        }
        // The row group's byte total sums the chunks' uncompressed sizes, and its row count comes
        // from the first chunk.
        f.i64(2, total).i64(3, metas.empty() ? 0 : metas[0].values);
        f.end();
    }
    f.binary(6, "zarn test writer");
    f.end();
    return zarn::test::parquet_file(body, f.out);
}

// PLAIN values.
inline Bytes pq_i64(int64_t v) {
    Bytes b;
    // PLAIN numbers are little-endian at fixed width.
    append_u64le(b, static_cast<uint64_t>(v));
    return b;
}
inline Bytes pq_i32(int32_t v) {
    Bytes b;
    append_u32le(b, static_cast<uint32_t>(v));
    return b;
}
inline Bytes pq_double(double v) {
    uint64_t u;
    // A double's bits are stored unchanged.
    std::memcpy(&u, &v, 8);
    Bytes b;
    append_u64le(b, u);
    return b;
}
inline Bytes pq_string(const std::string& s) {
    Bytes b;
    // A PLAIN byte array is a 4-byte length followed by the bytes.
    append_u32le(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

// The writer's standard table: sequential ids, prices with two decimals,
// names, noise that no model shrinks, an optional column with nulls, and
// text in one GZIP column; `codec` and `level` for all but the GZIP one.
inline std::vector<PqColumn> pq_table(int codec, int level, size_t rows = 3000) {
    std::vector<PqColumn> cols = {
        {"id", PQ_INT64, codec, level, false, {}, {}},    {"price", PQ_DOUBLE, codec, level, false, {}, {}},
        {"name", PQ_BYTE_ARRAY, codec, level, false, {}, {}}, {"noise", PQ_INT64, codec, level, false, {}, {}},
        {"maybe", PQ_INT32, codec, level, true, {}, {}},  {"note", PQ_BYTE_ARRAY, PQ_GZIP, 6, false, {}, {}},
    };
    static const char* const kWords[] = {"amber", "blue", "green", "north", "south", "teal", "up", "down"};
    // A xorshift64 generator feeds the noise column, so its values do not compress.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < rows; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        cols[0].values.push_back(pq_i64(static_cast<int64_t>(100000 + i)));
        // For example, row 1 gives 7919 % 100000 / 100 = 79.19.
        cols[1].values.push_back(pq_double(static_cast<double>((i * 7919) % 100000) / 100.0));
        // For example, row 7 picks word (217 + 1) % 8 = 2, giving "green-7".
        cols[2].values.push_back(pq_string(std::string(kWords[(i * 31 + i / 7) % 8]) + "-" + std::to_string(i % 97)));
        cols[3].values.push_back(pq_i64(static_cast<int64_t>(x)));
        // Every fifth row, starting at row 0, is null, so 3000 rows hold 600 nulls.
        if (i % 5 == 0) cols[4].values.push_back(std::nullopt);
        else cols[4].values.push_back(pq_i32(static_cast<int32_t>(i * 3)));
        cols[5].values.push_back(pq_string("row " + std::to_string(i) + " of the test writer's note column"));
    }
    return cols;
}

}  // namespace zarn::deflate::test
