// Opening PNG images: the first IDAT run joined into one zlib stream and
// recorded with its chunk table, on hand-cut images for the rules and on the
// images of the fixture script (PIL, ImageMagick, optipng, system icons).
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "deflate/corpus.h"
#include "deflate/fakes.h"
#include "deflate/walk.h"
#include "deflate/walks.h"
#include "format/block_header.h"
#include "support.h"

namespace zarn::deflate {
namespace {

using test::kinds_of;
using test::opens_and_closes;
using test::reader_of;
using zarn::test::concat;
using zarn::test::from_string;

Bytes chunk(const char* type, const Bytes& data, bool good_crc = true) {
    Bytes c;
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int k = 3; k >= 0; --k) c.push_back(static_cast<uint8_t>(n >> (8 * k)));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    uint32_t crc = static_cast<uint32_t>(::crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4)));
    if (!good_crc) crc ^= 0x5A5A5A5A;
    for (int k = 3; k >= 0; --k) c.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    return c;
}

// A 96 x 120 grey image with its rows filtered (filter byte 0).
Bytes image_rows() {
    Bytes rows;
    for (int y = 0; y < 120; ++y) {
        rows.push_back(0);
        for (int x = 0; x < 96; ++x) rows.push_back(static_cast<uint8_t>((x * y / 7 + (x ^ y)) & 0xFF));
    }
    return rows;
}

Bytes zlib_of(const Bytes& content, int level = 6) {
    uLongf n = compressBound(static_cast<uLong>(content.size()));
    Bytes out(n);
    compress2(out.data(), &n, content.data(), static_cast<uLong>(content.size()), level);
    out.resize(n);
    return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// The signature and IHDR, the given chunks, then IEND.
Bytes png(std::initializer_list<Bytes> chunks) {
    const Bytes ihdr = zarn::test::from_hex("00000060" "00000078" "0800000000");
    Bytes out = concat({zarn::test::from_hex("89504E470D0A1A0A"), chunk("IHDR", ihdr)});
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    const Bytes end = chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

const seg::PngReflate* png_record(const std::vector<Seg>& segs) {
    for (const Seg& s : segs)
        if (const auto* p = std::get_if<seg::PngReflate>(&s)) return p;
    return nullptr;
}

TEST(DeflatePng, IdatRunsAndTheirChunkTables) {
    const Bytes z = zlib_of(image_rows());
    const size_t a = z.size() / 3, b = 2 * z.size() / 3;
    const Bytes text = chunk("tEXt", from_string("Comment a note"));
    struct Case {
        const char* what;
        Bytes file;
        std::vector<uint64_t> lengths;  // the chunk table; empty: nothing recorded
    };
    const std::vector<Case> cases = {
        {"one IDAT", png({chunk("IDAT", z)}), {z.size()}},
        {"three IDATs", png({chunk("IDAT", slice(z, 0, a)), chunk("IDAT", slice(z, a, b)), chunk("IDAT", slice(z, b, z.size()))}),
         {a, b - a, z.size() - b}},
        {"zero-length IDATs", png({chunk("IDAT", {}), chunk("IDAT", slice(z, 0, a)), chunk("IDAT", {}), chunk("IDAT", slice(z, a, z.size())), chunk("IDAT", {})}),
         {0, a, 0, z.size() - a, 0}},
        {"a wrong CRC kept", png({chunk("IDAT", slice(z, 0, a)), chunk("IDAT", slice(z, a, z.size()), false)}), {a, z.size() - a}},
        {"chunks before and after", png({text, chunk("IDAT", z), text, text}), {z.size()}},
        {"a run complete before the interruption", png({chunk("IDAT", z), text, chunk("IDAT", {})}), {z.size()}},
        {"an interrupted run", png({chunk("IDAT", slice(z, 0, a)), text, chunk("IDAT", slice(z, a, z.size()))}), {}},
        {"bytes after the Adler-32", png({chunk("IDAT", concat({z, from_string("xy")}))}), {}},
        {"an Adler-32 cut short", png({chunk("IDAT", slice(z, 0, z.size() - 1))}), {}},
        {"no IDAT", png({text}), {}},
        {"a joined stream under 10 bytes", png({chunk("IDAT", slice(z, 0, 9))}), {}},
        {"no zlib header", png({chunk("IDAT", concat({{0x78, 0x9D}, slice(z, 2, z.size())}))}), {}},
        {"a chunk past the end before the run", concat({png({}), zarn::test::from_hex("7FFFFFF0") , from_string("IDAT"), z}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = opens_and_closes(c.file);
        ASSERT_EQ(p.has_value(), !c.lengths.empty());
        if (!p) continue;
        EXPECT_EQ(kinds_of(*p), (std::vector<int>{0, 11, 0}));
        auto segs = segments_with(reader_of(*p), {});
        const seg::PngReflate* r = png_record(*segs);
        ASSERT_TRUE(r);
        std::vector<uint64_t> lengths;
        for (const PngEntry& e : r->chunks) lengths.push_back(e.len);
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(r->plain.size(), image_rows().size());
        // The stored CRCs are the file's, right or wrong.
        const Bytes bad = chunk("IDAT", slice(z, a, z.size()), false);
        if (std::string(c.what) == "a wrong CRC kept") {
            EXPECT_TRUE(std::equal(r->chunks[1].crc.begin(), r->chunks[1].crc.end(), bad.end() - 4));
        }
    }
    // The image data is never opened as a container: a gzip file as pixels
    // stays plain bytes of the record.
    const Bytes inner = test::raw_deflate(image_rows(), 6, 31);
    auto p = opens_and_closes(png({chunk("IDAT", zlib_of(inner))}));
    ASSERT_TRUE(p);
    EXPECT_EQ(kinds_of(*p), (std::vector<int>{0, 11, 0}));
}

TEST(DeflatePng, ChunksCutFromTheStream) {
    const Bytes header = {0x78, 0x9C}, deflate = Bytes(40, 0xAB), adler = {1, 2, 3, 4};
    const Bytes crc = {9, 8, 7, 6};
    auto entries = [&](std::vector<uint64_t> lengths) {
        std::vector<PngEntry> out;
        for (uint64_t n : lengths) out.push_back({n, View(crc)});
        return out;
    };
    auto run = png_chunks(header, deflate, adler, entries({20, 0, 26}));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->size(), 46u + 3 * 12);
    EXPECT_EQ(View(*run).subspan(0, 8).size(), 8u);
    EXPECT_EQ((*run)[3], 20);
    EXPECT_EQ(std::string(run->begin() + 4, run->begin() + 8), "IDAT");
    EXPECT_TRUE(std::equal(crc.begin(), crc.end(), run->end() - 4));
    for (const auto& lengths : std::vector<std::vector<uint64_t>>{{20, 25}, {20, 27}, {}, {47}, {UINT64_MAX, 47}, {uint64_t{1} << 32}})
        EXPECT_FALSE(png_chunks(header, deflate, adler, entries(lengths))) << lengths.size();
}

// A stand-in engine that re-creates streams zlib made at some level from a
// one-byte "correction": the level.
std::optional<kovrin::Whole> level_analyse(View d, const kovrin::Config& config) {
    z_stream z{};
    inflateInit2(&z, -15);
    Bytes plain(config.plain_text_limit > (64u << 20) ? (64u << 20) : config.plain_text_limit);
    z.next_in = const_cast<uint8_t*>(d.data());
    z.avail_in = static_cast<uInt>(d.size());
    z.next_out = plain.data();
    z.avail_out = static_cast<uInt>(plain.size());
    const int rc = ::inflate(&z, Z_FINISH);
    plain.resize(z.total_out);
    const uint64_t consumed = z.total_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    for (int level = 1; level <= 9; ++level) {
        const Bytes again = test::raw_deflate(plain, level);
        if (again.size() == consumed && std::equal(again.begin(), again.end(), d.begin()))
            return kovrin::Whole{{static_cast<uint8_t>(level)}, std::move(plain), consumed};
    }
    return std::nullopt;
}

std::optional<Bytes> level_recreate(View plain, View corrections) {
    if (corrections.size() != 1) return std::nullopt;
    return test::raw_deflate(plain, corrections[0]);
}

TEST(DeflatePng, KovrinOnlyRecordsThroughTheEngine) {
    const kovrin::Engine engine{test::fake_parse, level_analyse, level_recreate, test::fake_params, test::fake_chunk};
    kovrin::install_for_tests(&engine);
    const Bytes z = zlib_of(image_rows(), 9);
    const Bytes file = png({chunk("IDAT", slice(z, 0, 100)), chunk("IDAT", slice(z, 100, z.size()))});
    auto p = opens_and_closes(file, 0, true);
    ASSERT_TRUE(p);
    EXPECT_EQ(kinds_of(*p), (std::vector<int>{0, 2, 0}));
    // Refused by the engine: nothing, and no other engine is tried.
    const Bytes bad = png({chunk("IDAT", concat({slice(z, 0, z.size() - 4), {0, 0, 0, 0}, {0x03, 0x00}}))});
    EXPECT_FALSE(open_parts(bad.data(), bad.size(), 0, true));
    kovrin::install_for_tests(nullptr);
}

// The images of the fixture script: every one restores through the C
// interface; PIL's and ImageMagick's (zlib inside) are recorded.
TEST(DeflatePng, FixtureImagesRoundTrip) {
    std::map<std::string, std::pair<size_t, size_t>> recorded;  // producer: recorded, files
    const auto files = test::fixture_files("png", ".png");
    ASSERT_GE(files.size(), 40u);
    size_t i = 0;
    for (const auto& f : files) {
        const std::string producer = f.parent_path().filename().string();
        const Bytes d = zarn::test::read_file(f.string());
        auto p = opens_and_closes(d);
        if (producer == "cut") {
            // Re-cut runs stay whole unless interrupted or followed by bytes.
            const std::string name = f.filename().string();
            EXPECT_EQ(p.has_value(), name != "interrupted.png" && name != "after-adler.png") << name;
        }
        auto& r = recorded[producer];
        r.first += p.has_value();
        ++r.second;
        if (zarn::test::kSanitized && i++ % 8 != 0) continue;
        const size_t max = test::round_trips(d, f.string()).first;
        // Never more than the plain fallback of bytes that do not compress:
        // under 64 KiB one block, stored behind its 36-byte header. Small
        // images whose pixels zlib packs better than max codes them come out
        // exactly at it, whatever the envelope would have cost.
        ASSERT_LT(d.size(), size_t{65536}) << f.string() << ": larger images are cut into blocks";
        EXPECT_LE(max, d.size() + format::HEADER_LEN) << f.string();
    }
    for (const auto& [producer, r] : recorded) std::printf("png %s: %zu of %zu recorded\n", producer.c_str(), r.first, r.second);
    EXPECT_EQ(recorded["pil"].first, recorded["pil"].second);
    EXPECT_EQ(recorded["imagemagick"].first, recorded["imagemagick"].second);
    EXPECT_EQ(recorded["cut"].second, 5u);
}

}  // namespace
}  // namespace zarn::deflate
