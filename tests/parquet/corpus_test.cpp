// The reader and the re-encoders on files written by real Parquet writers
// (tests/parquet/fixtures, made by generate.sh there).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "parquet/fixture_pages.h"
#include "parquet/meta.h"
#include "parquet/rle.h"
#include "support.h"

namespace zarn::parquet {
namespace {

const std::string& kDir = test::kParquetFixtures;
const auto& kFiles = test::kParquetFiles;

struct Expected {
    std::string created_by;
    std::vector<std::vector<int64_t>> rows;  // row group, column, codec, start, sizes, values, type
};

// A missing file or a first line without the created_by prefix gives an empty Expected, which the
// caller then sees as mismatches. The 11 that is skipped is the length of "created_by\t".
Expected expected(const std::string& name) {
    std::ifstream in(kDir + name + ".chunks");
    Expected e;
    std::string line;
    if (!std::getline(in, line) || line.rfind("created_by\t", 0) != 0) return e;
    e.created_by = line.substr(11);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<int64_t> row;
        int64_t v;
        while (fields >> v) row.push_back(v);
        e.rows.push_back(row);
    }
    return e;
}

struct File {
    Bytes bytes;
    Metadata meta;
};

// Failures are only reported, not thrown, so a refused file comes back with default metadata and
// no chunks.
File load(const std::string& name) {
    File f;
    f.bytes = test::read_file(kDir + name + ".parquet");
    if (f.bytes.empty()) ADD_FAILURE() << "missing fixture " << name;
    auto m = chunks(f.bytes.data(), f.bytes.size());
    if (!m) ADD_FAILURE() << "chunks refused " << name;
    if (m) f.meta = std::move(*m);
    return f;
}

TEST(ParquetCorpus, ChunksMatchTheWritersMetadata) {
    size_t row_groups = 0;
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        const File f = load(name);
        const Expected e = expected(name);
        EXPECT_EQ(f.meta.created_by, e.created_by);
        ASSERT_EQ(f.meta.chunks.size(), e.rows.size());
        for (size_t i = 0; i < e.rows.size(); ++i) {
            const Chunk& c = f.meta.chunks[i];
            const auto& r = e.rows[i];
            // Each row holds eight values, in the order of Chunk fields tested below.
            ASSERT_EQ(r.size(), 8u);
            EXPECT_EQ(static_cast<int64_t>(c.row_group), r[0]);
            EXPECT_EQ(static_cast<int64_t>(c.column), r[1]);
            EXPECT_EQ(static_cast<int64_t>(c.codec), r[2]);
            EXPECT_EQ(c.start, r[3]) << i;
            EXPECT_EQ(c.compressed_size, r[4]);
            EXPECT_EQ(c.uncompressed_size, r[5]);
            EXPECT_EQ(c.num_values, r[6]);
            EXPECT_EQ(c.physical_type, r[7]);
            EXPECT_NE(c.max_def_level, 0xFFFF);
            // Tracks the highest row-group count over all files, so at least one fixture must have
            // three or more row groups.
            row_groups = std::max<size_t>(row_groups, c.row_group + 1);
        }
    }
    EXPECT_GE(row_groups, 3u);
}

TEST(ParquetCorpus, LevelsFollowTheSchemas) {
    // (file, column, definition, repetition): required, optional and list
    // columns of each writer.
    struct Case {
        const char* file;
        size_t column;
        uint16_t def, rep;
    } cases[] = {
        {"duckdb_v1", 0, 1, 0},      {"duckdb_v1", 11, 3, 1},    {"polars_uncompressed", 9, 1, 0},
        {"polars_uncompressed", 11, 3, 1}, {"hyparquet_uncompressed", 0, 1, 0}, {"hyparquet_uncompressed", 8, 1, 0},
        {"parquetjs_v1", 0, 0, 0},   {"parquetjs_v1", 5, 1, 0},  {"parquetjs_v1", 7, 1, 1},
    };
    for (const auto& c : cases) {
        const File f = load(c.file);
        ASSERT_LT(c.column, f.meta.chunks.size());
        EXPECT_EQ(f.meta.chunks[c.column].max_def_level, c.def) << c.file << " " << c.column;
        EXPECT_EQ(f.meta.chunks[c.column].max_rep_level, c.rep) << c.file << " " << c.column;
    }
}

TEST(ParquetCorpus, PagesEndAtEveryChunkEnd) {
    std::map<int32_t, size_t> by_type;
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        const File f = load(name);
        for (const Chunk& c : f.meta.chunks) {
            auto ps = pages(f.bytes.data(), f.bytes.size(), c);
            ASSERT_TRUE(ps) << c.row_group << "/" << c.column;
            ASSERT_FALSE(ps->empty());
            // The pages must cover the chunk exactly: the first header starts at the chunk start,
            // and the last page's data ends at start plus compressed size.
            EXPECT_EQ(ps->front().header_offset, static_cast<uint64_t>(c.start));
            const Page& last = ps->back();
            EXPECT_EQ(last.data_offset + static_cast<uint64_t>(last.compressed_size),
                      static_cast<uint64_t>(c.start + c.compressed_size));
            int64_t values = 0, uncompressed = 0;
            for (const Page& p : *ps) {
                ++by_type[p.page_type];
                // Dictionary pages hold no row values, so only data pages add to the count
                // compared with the chunk's num_values.
                if (p.page_type == DATA_PAGE || p.page_type == DATA_PAGE_V2) values += p.num_values;
                // Header bytes are counted along with each page's uncompressed payload, because
                // the test expects the chunk's uncompressed size to include page headers.
                uncompressed += static_cast<int64_t>(p.data_offset - p.header_offset) + p.uncompressed_size;
            }
            EXPECT_EQ(values, c.num_values) << c.row_group << "/" << c.column;
            EXPECT_EQ(uncompressed, c.uncompressed_size) << c.row_group << "/" << c.column;
        }
    }
    // Each of the three page kinds must appear somewhere in the corpus.
    EXPECT_GT(by_type[DATA_PAGE], 0u);
    EXPECT_GT(by_type[DATA_PAGE_V2], 0u);
    EXPECT_GT(by_type[DICTIONARY_PAGE], 0u);
}

// The index section of a decompressed dictionary-index data page (for a
// DATA_PAGE_V2 its values alone): the bit-width byte and the run stream, and
// how many indices it holds.
struct Indices {
    Bytes values;
    uint64_t count;
};

// Returns nullopt if the page does not decompress, its level lengths do not fit, or no index bytes
// remain.
std::optional<Indices> indices_of(const Bytes& file, const Chunk& c, const Page& p) {
    auto page = test::page_values(file, c, p);
    if (!page) return std::nullopt;
    size_t skip = 0;
    if (p.page_type == DATA_PAGE) {
        // In a DATA_PAGE, repetition levels come first and then definition levels, each as a
        // 4-byte little-endian length plus that many bytes. Example: with only definition levels
        // of length 10, skip becomes 14.
        for (bool present : {c.max_rep_level != 0, c.max_def_level != 0}) {
            if (!present) continue;
            if (page->size() - skip < 4) return std::nullopt;
            skip += 4 + load_u32le(page->data() + skip);
        }
    }
    auto n = present_values(page->data(), page->size(), c, p);
    // A skip that reaches or passes the end of the page is rejected here, before the slice is
    // taken.
    if (!n || skip >= page->size()) return std::nullopt;
    // The kept bytes still begin with the bit-width byte.
    return Indices{Bytes(page->begin() + static_cast<ptrdiff_t>(skip), page->end()), *n};
}

TEST(ParquetCorpus, DictionaryIndicesReencodeExactly) {
    std::map<std::string, std::map<std::string, size_t>> tally;  // writer → family → pages
    std::vector<const char*> names(std::begin(kFiles), std::end(kFiles));
    // The newer files take part only here, since this test needs no chunk listing.
    names.insert(names.end(), std::begin(test::kParquetCurrentFiles), std::end(test::kParquetCurrentFiles));
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const File f = load(name);
        // The writer is the name up to the first underscore, so "polars_0261_snappy" counts as
        // "polars".
        const std::string writer = std::string(name).substr(0, std::string(name).find('_'));
        for (const Chunk& c : f.meta.chunks) {
            auto ps = pages(f.bytes.data(), f.bytes.size(), c);
            ASSERT_TRUE(ps);
            for (const Page& p : *ps) {
                const bool data_page = p.page_type == DATA_PAGE || p.page_type == DATA_PAGE_V2;
                // Only data pages with encodings 2 or 8 (the two dictionary encodings) carry
                // dictionary indices.
                if (!data_page || (p.encoding != 2 && p.encoding != 8)) continue;
                auto ix = indices_of(f.bytes, c, p);
                ASSERT_TRUE(ix) << "page at " << p.header_offset;
                const unsigned bw = ix->values[0];
                ASSERT_LE(bw, 32u);
                // Bit-packed groups hold multiples of eight values, so the decoder may return more
                // than count. Example: 5 indices packed in one group decode as 8 and are trimmed
                // to 5.
                auto decoded = rle_decode(ix->values.data() + 1, ix->values.size() - 1, bw, ix->count);
                ASSERT_TRUE(decoded) << "page at " << p.header_offset;
                ASSERT_GE(decoded->size(), ix->count);
                decoded->resize(static_cast<size_t>(ix->count));
                const Bytes runs(ix->values.begin() + 1, ix->values.end());
                std::string family = "none";
                // When several encoders reproduce the runs, the later check overwrites the
                // earlier, so generic wins over polars, and polars over duckdb.
                if (rle_encode_duckdb(*decoded, bw) == runs) family = "duckdb";
                if (rle_encode_polars(*decoded, bw) == runs) family = "polars";
                if (rle_encode(*decoded, bw) == runs) family = "generic";
                ++tally[writer][family];
                // Only duckdb and polars pages must match their own encoder byte for byte; pages
                // from other writers are only tallied.
                if (writer == "duckdb") {
                    EXPECT_EQ(rle_encode_duckdb(*decoded, bw), runs) << "page at " << p.header_offset;
                } else if (writer == "polars") {
                    EXPECT_EQ(rle_encode_polars(*decoded, bw), runs) << "page at " << p.header_offset;
                }
            }
        }
    }
    // Generic is added in because a page that both encoders match is tallied as generic.
    EXPECT_GT(tally["duckdb"]["duckdb"] + tally["duckdb"]["generic"], 10u);
    EXPECT_GT(tally["polars"]["polars"] + tally["polars"]["generic"], 3u);
    for (const auto& [writer, families] : tally) {
        std::string line = writer + ":";
        for (const auto& [family, n] : families) line += " " + family + "=" + std::to_string(n);
        // The tally is printed for inspection only and is not checked.
        std::printf("dictionary-index pages %s\n", line.c_str());
    }
}

}  // namespace
}  // namespace zarn::parquet
