// The footer and page header reader on hand-made metadata: levels, codecs,
// chunk starts, page walks, and damaged or hostile bytes.
#include "parquet/meta.h"

#include <gtest/gtest.h>

#include "parquet/compact.h"
#include "support.h"

namespace zarn::parquet {
namespace {

using test::Compact;
using test::parquet_file;

// Writes one schema element as a Compact struct, with field 1 for the type, 3 for the repetition,
// 4 for the name and 5 for the child count, as in the Parquet schema element. A negative argument
// leaves that field out, so a group gets no type and the root gets no repetition.
void element(Compact& c, const char* name, int type, int repetition, int children) {
    c.begin();
    if (type >= 0) c.i32(1, type);
    if (repetition >= 0) c.i32(3, repetition);
    c.binary(4, name);
    if (children >= 0) c.i32(5, children);
    c.end();
}

// One column chunk's metadata for footer_with. A type or offset of -1 means that field is not
// written at all, while the codec and the three counts are always written.
struct Col {
    int type = -1;
    int64_t codec = 0;
    int64_t num_values = 0, uncompressed = 0, compressed = 0, data_offset = -1, dict_offset = -1;
};

// Writes a column chunk with file offset 0 and a nested metadata struct (field 3, type 12). That
// struct holds the type, an encodings list of the values 0 and 8, the codec, the value count, both
// sizes and the optional data and dictionary offsets as fields 9 and 11. No path is written, and
// the tests expect columns to match schema leaves in order.
void column(Compact& c, const Col& col) {
    c.begin().i64(2, 0).field(3, 12).begin();
    if (col.type >= 0) c.i32(1, col.type);
    c.list(2, 5, 2).zigzag(0).zigzag(8);
    c.i32(4, col.codec).i64(5, col.num_values).i64(6, col.uncompressed).i64(7, col.compressed);
    if (col.data_offset >= 0) c.i64(9, col.data_offset);
    if (col.dict_offset >= 0) c.i64(11, col.dict_offset);
    c.end().end();
}

// root { a: REQUIRED INT32; b: OPTIONAL INT64; g: REPEATED group { c: OPTIONAL DOUBLE } }
void schema(Compact& c) {
    // The list holds five struct elements in depth-first order, with the root naming three
    // children and g naming one, so the leaves are a, b and c in that order.
    c.list(2, 12, 5);
    element(c, "root", -1, -1, 3);
    element(c, "a", 1, 0, -1);
    element(c, "b", 2, 1, -1);
    element(c, "g", -1, 2, 1);
    element(c, "c", 5, 1, -1);
}

// Builds a whole footer: version 2, the fixed schema, 10 rows, one row group per entry of groups
// (its columns, a byte size of 100 and 10 rows) and the writer text as field 6.
Bytes footer_with(const std::vector<std::vector<Col>>& groups, const std::string& created_by = "zarn test") {
    Compact c;
    c.i32(1, 2);
    schema(c);
    c.i64(3, 10);
    c.list(4, 12, groups.size());
    for (const auto& g : groups) {
        c.begin().list(1, 12, g.size());
        for (const auto& col : g) column(c, col);
        c.i64(2, 100).i64(3, 10).end();
    }
    c.binary(6, created_by);
    c.end();
    return c.out;
}

TEST(ParquetChunks, TwelveByteFilesAndEmptyFooters) {
    // With no byte between the two magics, every footer length from 0 to 5 is refused, 0 included.
    for (uint32_t len = 0; len < 6; ++len) {
        Bytes f = {'P', 'A', 'R', '1'};
        append_u32le(f, len);
        f.insert(f.end(), {'P', 'A', 'R', '1'});
        EXPECT_FALSE(chunks(f.data(), f.size())) << len;
    }
    // With no data and the one-byte footer {0}, a lone stop byte, the 13-byte file gives metadata
    // with no chunks and an empty writer text.
    auto m = chunks(parquet_file({}, {0}).data(), 13);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->chunks.empty());
    EXPECT_EQ(m->created_by, "");

    // Changing only the first or only the last magic byte is enough for the file to be refused.
    Bytes bad_magic = parquet_file({}, {0});
    bad_magic[0] = 'Q';
    EXPECT_FALSE(chunks(bad_magic.data(), bad_magic.size()));
    bad_magic = parquet_file({}, {0});
    bad_magic.back() = 'Q';
    EXPECT_FALSE(chunks(bad_magic.data(), bad_magic.size()));
}

TEST(ParquetChunks, LevelsTypesAndExtraColumns) {
    // Each of the two row groups has four columns against three schema leaves, which gives eight
    // chunks numbered by row group and then by column.
    std::vector<Col> g(4);
    g[1].type = 6;  // the column's own type wins over the schema's
    const Bytes f = parquet_file({}, footer_with({g, g}));
    auto m = chunks(f.data(), f.size());
    ASSERT_TRUE(m);
    ASSERT_EQ(m->chunks.size(), 8u);
    EXPECT_EQ(m->created_by, "zarn test");
    struct Want {
        int32_t type;
        uint16_t def, rep;
    } want[] = {{1, 0, 0}, {6, 1, 0}, {5, 2, 1}, {-1, 0xFFFF, 0xFFFF}};
    for (size_t i = 0; i < 8; ++i) {
        const Chunk& c = m->chunks[i];
        EXPECT_EQ(c.row_group, i / 4);
        EXPECT_EQ(c.column, i % 4);
        EXPECT_EQ(c.physical_type, want[i % 4].type) << i;
        EXPECT_EQ(c.max_def_level, want[i % 4].def) << i;
        EXPECT_EQ(c.max_rep_level, want[i % 4].rep) << i;
        EXPECT_EQ(c.encodings, (std::vector<int32_t>{0, 8}));
    }
}

TEST(ParquetChunks, CodecsAndStarts) {
    struct Case {
        int64_t codec;
        uint32_t want_codec;
        int64_t data_offset, dict_offset, want_start;
    } cases[] = {
        {6, 6, 100, -1, 100},   // ZSTD; no dictionary
        {1, 1, 100, 0, 100},    // a dictionary offset of 0 means none
        {0, 0, 100, 200, 100},  // one above the data pages is ignored
        {9, 8, 100, 40, 40},    // unknown codec; the dictionary comes first
        {-1, 8, 100, 100, 100},
        {7, 7, -1, -1, 0},
    };
    // All cases share the counts and sizes, which pass through unchanged. codec_value keeps the
    // raw number, while codec maps the unknown -1 and 9 to 8. The start is the dictionary offset
    // when that is above 0 and below the data offset, and the data offset otherwise; with neither
    // offset written the start is 0.
    for (const auto& c : cases) {
        Col col;
        col.codec = c.codec;
        col.data_offset = c.data_offset;
        col.dict_offset = c.dict_offset;
        col.num_values = 12;
        col.compressed = 34;
        col.uncompressed = 56;
        const Bytes f = parquet_file({}, footer_with({{col}}));
        auto m = chunks(f.data(), f.size());
        ASSERT_TRUE(m);
        ASSERT_EQ(m->chunks.size(), 1u);
        const Chunk& k = m->chunks[0];
        EXPECT_EQ(k.codec, c.want_codec) << c.codec;
        EXPECT_EQ(k.codec_value, c.codec);
        EXPECT_EQ(k.start, c.want_start) << c.codec;
        EXPECT_EQ(k.num_values, 12);
        EXPECT_EQ(k.compressed_size, 34);
        EXPECT_EQ(k.uncompressed_size, 56);
    }
}

TEST(ParquetChunks, WriterTextIsRepairedUtf8) {
    // Bad UTF-8 in the writer text is repaired, not refused: each invalid sequence becomes one
    // U+FFFD and the valid sequence is kept.
    const Bytes f = parquet_file({}, footer_with({}, "ok \xC3\xA9 \xFF end \xE2\x82"));
    auto m = chunks(f.data(), f.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->created_by, "ok \xC3\xA9 \xEF\xBF\xBD end \xEF\xBF\xBD");
}

TEST(ParquetChunks, EveryTruncatedFooterIsRefused) {
    std::vector<Col> g(3);
    const Bytes footer = footer_with({g, g});
    // Every prefix of a real footer, from one byte up to one byte short of the whole, must be
    // refused, so each field read has to check its bounds.
    for (size_t k = 1; k < footer.size(); ++k) {
        const Bytes f = parquet_file({}, Bytes(footer.begin(), footer.begin() + static_cast<ptrdiff_t>(k)));
        EXPECT_FALSE(chunks(f.data(), f.size())) << k;
    }
    // A length that reaches into the leading magic, or past the file.
    Bytes f = parquet_file({}, footer);
    // The length sits in the four bytes before the trailing magic. With N bytes in all, a length
    // of N - 7 would start the footer at N - 8 - (N - 7) = -1, one byte before the file.
    store_u32le(f.data() + f.size() - 8, static_cast<uint32_t>(f.size() - 7));
    EXPECT_FALSE(chunks(f.data(), f.size()));
}

TEST(ParquetChunks, SkippedValuesAndHostileNesting) {
    // Field 15 of the footer, which it skips, holding `extra` (header included).
    auto with_extra = [](Bytes extra) {
        // The appended 0 is the stop byte that closes the footer struct after the skipped field.
        extra.push_back(0);
        return parquet_file({}, extra);
    };
    struct Case {
        const char* what;
        Bytes extra;
        bool ok;
    } cases[] = {
        {"booleans take a byte each", {0xF9, 0x31, 1, 2, 1}, true},
        {"more booleans than bytes", {0xF9, 0xF1, 0x64, 1, 2, 1}, false},
        {"a huge struct list", {0xF9, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}, false},
        {"a map of i32 to binary", {0xFB, 0x01, 0x58, 0x02, 0x01, 'x'}, true},
        {"a map without its pairs", {0xFB, 0x7F, 0x58, 0x02}, false},
        {"a double cut short", {0xF7, 1, 2, 3}, false},
        {"nested struct with long-form id", {0xFC, 0x0C, 0xE8, 0x07, 0x15, 0x04, 0x00, 0x00}, true},
        {"an unknown type", {0xFD}, false},
    };
    // Each extra field is skipped by its type alone. A field that claims more booleans, pairs or
    // bytes than remain, or has an unknown type, makes the whole file refused; the others leave a
    // footer that parses.
    for (const auto& c : cases) {
        const Bytes f = with_extra(c.extra);
        EXPECT_EQ(chunks(f.data(), f.size()).has_value(), c.ok) << c.what;
    }
    // Lists in lists and structs in structs far deeper than any real
    // metadata: refused, no crash.
    Bytes deep(200000, 0x19);
    // The leading byte makes field 15 a list, and the rest nest about 200000 levels deep.
    deep[0] = 0xF9;
    const Bytes f = with_extra(deep);
    EXPECT_FALSE(chunks(f.data(), f.size()));
    Bytes structs(200000, 0x1C);
    structs[0] = 0xFC;
    const Bytes g = with_extra(structs);
    EXPECT_FALSE(chunks(g.data(), g.size()));

    // Skipping directly on the deep bytes fails as well, and skip refuses types 0 and 13 to 15
    // whatever bytes follow.
    Reader r{deep.data(), deep.size(), 0};
    EXPECT_FALSE(r.skip(9));
    for (unsigned t : {0u, 13u, 14u, 15u}) {
        Reader e{deep.data(), deep.size(), 0};
        EXPECT_FALSE(e.skip(t)) << t;
    }
}

TEST(ParquetChunks, HugeDeclaredCountsFailFast) {
    // A schema and an encodings list that claim 2^40 elements.
    Compact c;
    // Only one element follows a schema list that claims 2^40, so the file must be refused instead
    // of being read up to the claimed count.
    c.list(2, 12, uint64_t{1} << 40);
    element(c, "root", -1, -1, 1);
    c.end();
    const Bytes f = parquet_file({}, c.out);
    EXPECT_FALSE(chunks(f.data(), f.size()));

    Compact d;
    // The same claim placed deep inside: one row group, one column and its metadata struct,
    // holding an encodings list of 2^40 i32 values with none present.
    d.list(4, 12, 1).begin().list(1, 12, 1).begin().field(3, 12).begin().list(2, 5, uint64_t{1} << 40);
    const Bytes g = parquet_file({}, d.out);
    EXPECT_FALSE(chunks(g.data(), g.size()));
}

TEST(ParquetVarint, TenthByteGivesOnlyBit63) {
    // Nine continuation bytes carry 9 × 7 = 63 bits of zeros, which leaves room only for the
    // lowest bit of the tenth byte, landing at bit 63.
    Bytes v(9, 0x80);
    v.push_back(0x01);
    size_t p = 0;
    EXPECT_EQ(get_varint(v.data(), v.size(), p), uint64_t{1} << 63);
    EXPECT_EQ(p, 10u);
    v.back() = 0x7F;  // bits 1 to 6 of the tenth byte are ignored
    p = 0;
    EXPECT_EQ(get_varint(v.data(), v.size(), p), uint64_t{1} << 63);
    // A tenth byte with its continuation bit set would need an eleventh byte, so it is refused.
    v.back() = 0x81;
    p = 0;
    EXPECT_FALSE(get_varint(v.data(), v.size(), p));
    p = 0;
    // Cut to five bytes, all continuation bytes, the varint runs out of data.
    EXPECT_FALSE(get_varint(v.data(), 5, p));
    Reader r{v.data(), 5, 0};
    EXPECT_FALSE(r.varint());
    EXPECT_EQ(r.pos, 5u);  // the position ends after what was read
}

// Page headers: a v1 data page, a dictionary page and a v2 data page.
Bytes page_header(int type, int64_t compressed, int nested, std::initializer_list<std::pair<int, int64_t>> fields,
                  int is_compressed_type = 0) {
    // Writes the type as field 1, an uncompressed size of compressed + 10 as field 2 and the
    // compressed size as field 3. It then writes a nested struct under id `nested` holding the
    // given i32 fields. A non-zero is_compressed_type writes field 7 as a bare compact field of
    // that type, which is a boolean with no payload.
    Compact c;
    if (type >= 0) c.i32(1, type);
    c.i32(2, compressed + 10).i32(3, compressed);
    c.field(nested, 12).begin();
    for (auto [id, v] : fields) c.i32(id, v);
    if (is_compressed_type) c.field(7, static_cast<unsigned>(is_compressed_type));
    c.end();
    c.end();
    return c.out;
}

struct PagedFile {
    Bytes file;
    Chunk chunk;
};

// Lays out the leading magic, then each header followed by sizes[i] filler bytes of value i + 1.
// The chunk starts just after the magic, and its compressed size runs to the file's end, so it
// covers every header and its data.
PagedFile paged(const std::vector<Bytes>& headers, const std::vector<size_t>& sizes) {
    PagedFile p;
    p.file = {'P', 'A', 'R', '1'};
    p.chunk.start = 4;
    for (size_t i = 0; i < headers.size(); ++i) {
        p.file.insert(p.file.end(), headers[i].begin(), headers[i].end());
        p.file.insert(p.file.end(), sizes[i], static_cast<uint8_t>(i + 1));
    }
    p.chunk.compressed_size = static_cast<int64_t>(p.file.size() - 4);
    return p;
}

TEST(ParquetPages, WalksHeadersToTheChunkEnd) {
    const Bytes dict = page_header(2, 5, 7, {{1, 3}, {2, 0}});
    const Bytes v1 = page_header(0, 7, 5, {{1, 9}, {2, 8}});
    const Bytes v2 = page_header(3, 6, 8, {{1, 10}, {2, 2}, {3, 4}, {4, 8}, {5, 3}, {6, 1}}, 2);
    const Bytes v2c = page_header(3, 6, 8, {{1, 4}, {4, 8}});
    // Each data size matches its header's compressed size, so every next header starts exactly
    // where the previous page's data ends.
    PagedFile p = paged({dict, v1, v2, v2c}, {5, 7, 6, 6});
    // The chunk may end exactly at the end of the bytes.
    auto pages_of = pages(p.file.data(), p.file.size(), p.chunk);
    ASSERT_TRUE(pages_of);
    ASSERT_EQ(pages_of->size(), 4u);
    const auto& d = (*pages_of)[0];
    // The dictionary header is at 4 and its data starts right after it. The next header comes 5
    // data bytes later, and the uncompressed size is 5 + 10 = 15, as page_header writes it.
    EXPECT_EQ(d.header_offset, 4u);
    EXPECT_EQ(d.data_offset, 4 + dict.size());
    EXPECT_EQ(d.page_type, 2);
    EXPECT_EQ(d.num_values, 3);
    EXPECT_EQ(d.encoding, 0);
    EXPECT_EQ(d.compressed_size, 5);
    EXPECT_EQ(d.uncompressed_size, 15);
    const auto& a = (*pages_of)[1];
    EXPECT_EQ(a.header_offset, d.data_offset + 5);
    EXPECT_EQ(a.encoding, 8);
    EXPECT_EQ(a.num_values, 9);
    // A v1 data page header carries no level length, so levels_size stays 0.
    EXPECT_EQ(a.levels_size, 0);
    const auto& b = (*pages_of)[2];
    EXPECT_EQ(b.page_type, 3);
    EXPECT_EQ(b.num_values, 10);
    EXPECT_EQ(b.num_nulls, 2);
    EXPECT_EQ(b.encoding, 8);
    EXPECT_EQ(b.levels_size, 4);
    // Field 7 written with compact type 2 reads as false, while the last header leaves field 7 out
    // and reads as compressed.
    EXPECT_FALSE(b.is_compressed);
    EXPECT_TRUE((*pages_of)[3].is_compressed);

    // A chunk of size zero walks no pages and gives an empty list, not a failure.
    Chunk empty = p.chunk;
    empty.compressed_size = 0;
    EXPECT_TRUE(pages(p.file.data(), p.file.size(), empty)->empty());
}

TEST(ParquetPages, RefusesBadWalks) {
    const Bytes v1 = page_header(0, 7, 5, {{1, 9}});
    PagedFile p = paged({v1}, {7});
    const int64_t start = p.chunk.start, size = p.chunk.compressed_size;
    struct Case {
        const char* what;
        int64_t start, size;
    } cases[] = {
        {"data one byte past the chunk end", start, size - 1},
        {"a chunk past the file", start, size + 1},
        {"a chunk starting inside a header", start + 1, size - 1},
        {"an end that overflows", -1, 2},
        {"a negative size", start, -1},
    };
    // Each chunk bound that misses the page layout by one byte, or that has a negative start or
    // size, must give no pages.
    for (const auto& c : cases) {
        Chunk k = p.chunk;
        k.start = c.start;
        k.compressed_size = c.size;
        EXPECT_FALSE(pages(p.file.data(), p.file.size(), k)) << c.what;
    }
    // Without a page type; with a negative size; with the size as type 6
    // (skipped, so the size stays 0 and the next header starts in the data).
    const std::vector<Bytes> bad = {
        Compact().i32(2, 17).i32(3, 7).end().out,
        Compact().i32(1, 0).i32(2, 17).i32(3, -7).end().out,
        Compact().i32(1, 0).i32(2, 17).i64(3, 7).end().out,
    };
    for (const auto& h : bad) {
        PagedFile q = paged({h}, {7});
        EXPECT_FALSE(pages(q.file.data(), q.file.size(), q.chunk));
    }
    // The uncompressed size written as i64 is skipped like the i64 compressed size above. The walk
    // still succeeds because the compressed size is present, and the page only reports an
    // uncompressed size of 0.
    Compact h2;
    h2.i32(1, 0).i64(2, 17).i32(3, 7).end();
    PagedFile q = paged({h2.out}, {7});
    auto ok = pages(q.file.data(), q.file.size(), q.chunk);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].uncompressed_size, 0);

    // A header cut anywhere gives nothing.
    for (size_t cut = 5; cut < 4 + v1.size(); ++cut) {
        Chunk k = p.chunk;
        k.compressed_size = 0;
        Bytes file(p.file.begin(), p.file.begin() + static_cast<ptrdiff_t>(cut));
        // The chunk ends exactly at the cut, so the refusal comes from the header running out, not
        // from the chunk passing the file.
        k.compressed_size = static_cast<int64_t>(cut - 4);
        EXPECT_FALSE(pages(file.data(), file.size(), k)) << cut;
    }
}

}  // namespace
}  // namespace zarn::parquet
