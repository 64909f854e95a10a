// Opening zstd frames and the SNAPPY and ZSTD pages of Parquet files: frames
// made by the recipes and by the zstd program, files of the test-only
// Parquet writer and of the real writers, and the limits on what a page or
// a frame may expand to.
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "deflate/corpus.h"
#include "deflate/fakes.h"
#include "deflate/parquet_writer.h"
#include "deflate/walk.h"
#include "deflate/walks.h"
#include "parquet/fixture_pages.h"
#include "parquet/meta.h"
#include "parquet/model.h"
#include "rezstd/mod.h"
#include "support.h"
#include "tar_writer.h"

namespace zarn::deflate {
namespace {

using test::kinds_of;
using test::opens_and_closes;
using test::reader_of;
using zarn::test::concat;

Bytes text(size_t n, unsigned seed = 1) {
    Bytes out;
    for (size_t i = 0; out.size() < n; ++i) {
        const std::string line = "entry " + std::to_string((i * 7919 + seed) % 1000) + " of the zstd walk, seed " +
                                 std::to_string(seed) + "\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

Bytes frame(const Bytes& content, size_t row = 1) {
    return rezstd::compress(content.data(), content.size(), rezstd::BUILDS[row]);
}

using zarn::test::tar_of;

// A frame whose RLE blocks of 128 KiB expand `blocks` x 131,072 bytes out of
// 4 bytes each; with `declared` its header states that size, as every
// recipe's frame does.
Bytes rle_bomb(size_t blocks, bool declared = false) {
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD};
    if (declared) {
        f.push_back(0xE0);  // single segment, an 8-byte content size
        for (int k = 0; k < 8; ++k) f.push_back(static_cast<uint8_t>((uint64_t{blocks} * 131072) >> (8 * k)));
    } else {
        f.insert(f.end(), {0x00, 0x38});  // a window of 128 KiB, no content size
    }
    for (size_t i = 0; i < blocks; ++i) {
        const uint32_t h = (131072u << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
        f.insert(f.end(), {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16), 0x61});
    }
    return f;
}

TEST(DeflateZstd, FramesAndTheirContent) {
    const Bytes t = text(300000);
    const Bytes tar = tar_of({{"a.txt", text(40000, 2)}, {"b.gz", test::raw_deflate(text(70000, 3), 6, 31)}});
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    jpeg.insert(jpeg.end(), t.begin(), t.begin() + 50000);
    const Bytes f = frame(t);
    struct Case {
        const char* what;
        Bytes file;
        unsigned depth;
        std::vector<int> kinds;  // empty: nothing
    };
    const std::vector<Case> cases = {
        {"one frame", f, 0, {15}},
        {"a frame of the zstd library", [&] {
             Bytes z(ZSTD_compressBound(t.size()));
             z.resize(ZSTD_compress(z.data(), z.size(), t.data(), t.size(), 3));
             return z;
         }(), 0, {15}},
        {"every recipe row", frame(t, 17), 0, {15}},
        {"two frames", concat({f, frame(text(1000))}), 0, {}},
        {"a trailing byte", concat({f, {0}}), 0, {}},
        {"a frame cut short", Bytes(f.begin(), f.end() - 1), 0, {}},
        {"a tar archive at depth 0", frame(tar), 0, {17}},
        {"a tar archive at depth 3", frame(tar), 3, {15}},
        {"a JPEG image", frame(jpeg), 0, {15}},
        {"content over 200 times and 256 MiB", rle_bomb(2100, true), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = opens_and_closes(c.file, c.depth);
        ASSERT_EQ(p.has_value(), !c.kinds.empty());
        if (p) {
            EXPECT_EQ(kinds_of(*p), c.kinds);
        }
    }
    // A frame as a tar member: StoredNested whose nest block holds one Zstd
    // record written at depth 1.
    auto p = opens_and_closes(tar_of({{"a.txt", text(5000)}, {"b.zst", f}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(kinds_of(*p), (std::vector<int>{0, 6, 0}));
    auto segs = segments_with(reader_of(*p), {});
    const auto* nested = std::get_if<seg::StoredNested>(&(*segs)[1]);
    ASSERT_TRUE(nested);
    auto inner = segments_with(nested->inner, {});
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<seg::Zstd>((*inner)[0]));
}

// Where each top-level record lies in the input.
struct Piece {
    int kind;
    uint64_t start, end;
};
std::vector<Piece> pieces_of(const Parts& p) {
    std::vector<Piece> out;
    auto segs = segments_with(reader_of(p), {});
    EXPECT_TRUE(segs);
    uint64_t at = 0;
    for (const Seg& s : *segs) {
        auto made = produce(s);
        EXPECT_TRUE(made);
        const uint64_t n = made ? made->bytes().size() : 0;
        out.push_back({test::kKindOfSegment[s.index()], at, at + n});
        at += n;
    }
    return out;
}

struct Writer {
    const char* what;
    int codec, level;
    bool v2;
};
const Writer kWriters[] = {
    {"snappy v1", test::PQ_SNAPPY, 0, false}, {"snappy v2", test::PQ_SNAPPY, 0, true},
    {"zstd -1 v1", test::PQ_ZSTD, 1, false},  {"zstd -1 v2", test::PQ_ZSTD, 1, true},
    {"zstd -3 v1", test::PQ_ZSTD, 3, false},  {"zstd -3 v2", test::PQ_ZSTD, 3, true},
};

TEST(DeflateParquet, EveryPageOfTheTestWriterIsRecorded) {
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.what);
        test::PqOptions o;
        o.v2 = w.v2;
        std::vector<test::PqPage> written;
        const Bytes file = test::pq_write(test::pq_table(w.codec, w.level), o, &written);
        auto p = opens_and_closes(file);
        ASSERT_TRUE(p);
        // The records lie exactly over the compressed values of the SNAPPY
        // and ZSTD pages; headers, v2 levels and the GZIP column in gaps.
        std::vector<Piece> records;
        for (const Piece& r : pieces_of(*p))
            if (r.kind != 0) records.push_back(r);
        std::vector<test::PqPage> opened;
        for (const test::PqPage& pg : written)
            if (pg.codec != test::PQ_GZIP) opened.push_back(pg);
        std::vector<std::pair<uint64_t, uint64_t>> want, got;
        for (const test::PqPage& pg : opened) want.emplace_back(pg.values_start, pg.end);
        for (const Piece& r : records) got.emplace_back(r.start, r.end);
        EXPECT_EQ(got, want);
        const bool zstd = w.codec == test::PQ_ZSTD;
        std::map<int, size_t> by_kind;
        for (size_t i = 0; i < records.size(); ++i) {
            ++by_kind[records[i].kind];
            EXPECT_EQ(records[i].kind == 15 || records[i].kind == 16, zstd);
            // The noise column: no model pays, so its pages are unmodelled.
            if (i < opened.size() && opened[i].column == 3) {
                EXPECT_EQ(records[i].kind, zstd ? 15 : 13);
            }
        }
        EXPECT_GT(by_kind[zstd ? 16 : 14], 0u);  // sequential ids and prices model
        // The same description serially (depth 1) as in parallel (depth 0).
        auto serial = open_parquet(file, 1, false);
        ASSERT_TRUE(serial);
        EXPECT_EQ(serial->records, p->records);
        EXPECT_EQ(serial->plain, p->plain);
        EXPECT_EQ(serial->raw, p->raw);
    }
}

TEST(DeflateParquet, FilesThatGiveNothing) {
    // A ZSTD chunk whose pages run past the end: nothing, though the other
    // chunks open.
    test::PqOptions o;
    o.overrun_column = 2;
    const Bytes overrun = test::pq_write(test::pq_table(test::PQ_ZSTD, 3), o);
    EXPECT_FALSE(open_parts(overrun.data(), overrun.size(), 0, false));
    // Only GZIP and uncompressed chunks: nothing recorded.
    auto cols = test::pq_table(test::PQ_GZIP, 0);
    cols[0].codec = test::PQ_UNCOMPRESSED;
    const Bytes gzip = test::pq_write(cols, {});
    EXPECT_FALSE(open_parts(gzip.data(), gzip.size(), 0, false));
    // A footer that does not read.
    Bytes bad = test::pq_write(test::pq_table(test::PQ_SNAPPY, 0), {});
    bad[bad.size() - 9] ^= 0x40;
    EXPECT_FALSE(open_parts(bad.data(), bad.size(), 0, false));
}

// Counts the streams that reach the deflate reconstruction engine.
std::atomic<int> engine_calls{0};
std::optional<kovrin::Parsed> counting_parse(View, const kovrin::Config&) {
    ++engine_calls;
    return std::nullopt;
}
std::optional<kovrin::Whole> counting_analyse(View, const kovrin::Config&) {
    ++engine_calls;
    return std::nullopt;
}

TEST(DeflateParquet, PageModelsMeasureWithoutOpeningTheValues) {
    // INT64 values whose bytes are a gzip file that the reflate engine does
    // not take (its side info does not pay on a one-byte member): measured
    // with the detector chain, each would go on to the reconstruction engine.
    const kovrin::Engine engine{counting_parse, counting_analyse, test::fake_whole, test::fake_params, test::fake_chunk};
    kovrin::install_for_tests(&engine);
    Bytes member = test::raw_deflate(Bytes{'x'}, 6, 31);
    member.resize(24, 0);
    std::vector<test::PqColumn> cols = {{"v", test::PQ_INT64, test::PQ_ZSTD, 3, false, {}, {}}};
    for (int rep = 0; rep < 4; ++rep)
        for (size_t i = 0; i < member.size(); i += 8) cols[0].values.push_back(Bytes(member.begin() + i, member.begin() + i + 8));
    test::PqOptions o;
    o.rows_per_group = 3;
    o.rows_per_page = 3;  // each page's values: the gzip file
    const Bytes file = test::pq_write(cols, o);
    {
        ASSERT_TRUE(is_container(member.data(), member.size()));
        parquet::cost(member.data(), member.size());
        ASSERT_GT(engine_calls.load(), 0) << "the probe sees no opening";
    }
    engine_calls = 0;
    auto p = opens_and_closes(file);
    ASSERT_TRUE(p);
    EXPECT_EQ(engine_calls.load(), 0);
    kovrin::install_for_tests(nullptr);
}

TEST(DeflateParquet, ExpansionIsBoundedPerPage) {
    // A ZSTD page of 1 GiB of RLE blocks in 32 KiB that does not state its
    // size: it stays raw, the other pages are recorded, and no more than the
    // page's limit (256 MiB) is ever decoded.
    auto cols = test::pq_table(test::PQ_ZSTD, 1, 1500);
    cols[0].first_page = rle_bomb(8192);
    std::vector<test::PqPage> written;
    const Bytes file = test::pq_write(cols, {}, &written);
    const uint64_t grown = zarn::test::peak_rss_growth([&] {
        auto p = open_parts(file.data(), file.size(), 0, false);
        ASSERT_TRUE(p);
        std::vector<Piece> records;
        for (const Piece& r : pieces_of(*p))
            if (r.kind != 0) records.push_back(r);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].start, written[1].values_start);
    });
    EXPECT_LT(grown, uint64_t{600} << 20);
}

// The Parquet files of the real writers and of the test writer: every one
// restores through the C interface; the pages recorded per kind and recipe.
TEST(DeflateParquet, WritersRoundTrip) {
    std::map<std::string, std::map<std::string, size_t>> table;  // writer: "kind/recipe": pages
    std::map<std::string, size_t> compressed_pages;  // writer: pages of SNAPPY and ZSTD chunks
    auto tally = [&](const std::string& writer, const Bytes& file) {
        if (auto meta = parquet::chunks(file.data(), file.size()))
            for (const parquet::Chunk& c : meta->chunks)
                if (c.codec == 1 || c.codec == 6)
                    if (auto ps = parquet::pages(file.data(), file.size(), c)) compressed_pages[writer] += ps->size();
        auto p = open_parts(file.data(), file.size(), 0, false);
        // The same description with the pages opened one by one.
        auto serial = open_parquet(file, 1, false);
        EXPECT_EQ(p.has_value(), serial.has_value()) << writer;
        if (p && serial) {
            EXPECT_TRUE(p->records == serial->records && p->plain == serial->plain && p->raw == serial->raw) << writer;
        }
        auto segs = p ? segments_with(reader_of(*p), {}) : std::nullopt;
        if (!segs) return;
        for (const Seg& s : *segs) {
            const int kind = test::kKindOfSegment[s.index()];
            int recipe = -1;
            if (const auto* a = std::get_if<seg::Snappy>(&s)) recipe = a->recipe;
            if (const auto* a = std::get_if<seg::SnappyModelled>(&s)) recipe = a->recipe;
            if (const auto* a = std::get_if<seg::Zstd>(&s)) recipe = a->recipe;
            if (const auto* a = std::get_if<seg::ZstdModelled>(&s)) recipe = a->recipe;
            if (recipe >= 0) ++table[writer][std::to_string(kind) + "/" + std::to_string(recipe)];
        }
    };
    size_t i = 0;
    for (const char* name : zarn::test::kParquetFiles) {
        const Bytes file = zarn::test::read_file(zarn::test::kParquetFixtures + name + ".parquet");
        ASSERT_FALSE(file.empty()) << name;
        tally(std::string(name).substr(0, std::string(name).find('_')), file);
        if (zarn::test::kSanitized && i++ % 4 != 0) continue;
        test::round_trips(file, name);
    }
    // The current writers' files of the fixture script.
    const auto current = test::fixture_files("parquet", ".parquet");
    ASSERT_EQ(current.size(), 5u);
    for (const auto& f : current) {
        const std::string name = f.filename().string();
        const Bytes file = zarn::test::read_file(f.string());
        tally(name.substr(0, name.find('_')), file);
        if (zarn::test::kSanitized && i++ % 4 != 0) continue;
        test::round_trips(file, name);
    }
    for (const Writer& w : kWriters) {
        test::PqOptions o;
        o.v2 = w.v2;
        const Bytes file = test::pq_write(test::pq_table(w.codec, w.level), o);
        tally("test writer", file);
        if (zarn::test::kSanitized && i++ % 4 != 0) continue;
        test::round_trips(file, w.what);
    }
    for (const auto& [writer, counts] : table) {
        std::string line;
        for (const auto& [k, n] : counts) line += " " + k + "=" + std::to_string(n);
        std::printf("parquet pages %s (kind/recipe):%s, of %zu SNAPPY/ZSTD pages\n", writer.c_str(), line.c_str(),
                    compressed_pages[writer]);
    }
    EXPECT_GT(table["duckdb"].size() + table["polars"].size() + table["hyparquet"].size(), 0u);
}

// The files of the zstd program: every one restores through the C
// interface; every file of levels 1 and 3 is recorded, and the two-frame
// file is not.
TEST(DeflateZstd, ZstdProgramFilesRoundTrip) {
    const auto files = test::fixture_files("zstd", ".zst");
    ASSERT_GE(files.size(), 26u);
    size_t i = 0;
    for (const auto& f : files) {
        const std::string name = f.filename().string();
        SCOPED_TRACE(name);
        const Bytes d = zarn::test::read_file(f.string());
        auto p = open_parts(d.data(), d.size(), 0, false);
        const bool expect = name.find("-19") == std::string::npos && name != "two-frames.zst";
        std::printf("zstd %s: %s\n", name.c_str(), p ? "recorded" : "raw");
        if (expect) {
            ASSERT_TRUE(p);
            // Only the tar of gzip files holds members that open.
            EXPECT_EQ(kinds_of(*p), (std::vector<int>{name.rfind("targz", 0) == 0 ? 17 : 15}));
        }
        if (name == "two-frames.zst") {
            EXPECT_FALSE(p);
        }
        if (zarn::test::kSanitized ? i++ % 6 != 0 : i++ % 2 != 0) continue;
        test::round_trips(d, name);
    }
}

}  // namespace
}  // namespace zarn::deflate
