// Every file of the cjpeg/jpegtran corpus (ostvan/tests/fixtures.sh) and of the
// JPEG codec's producer corpus: its header up to the first scan parses with the
// geometry that the frame header gives, worked out here in integers, also from
// inside a compressed header made by Python's zlib; arithmetic-coded files are
// refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "jpeg/jpeg_header.h"
#include "structs/ostvan_header.h"

namespace ostvan {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Lists the entries of OSTVAN_FIXTURES/sub, sorted so the run order is stable; a missing directory
// gives an empty list, which the callers' size assertions then refuse.
std::vector<fs::path> files(const char* sub) {
    std::vector<fs::path> out;
    const fs::path dir = fs::path(OSTVAN_FIXTURES) / sub;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Integer division rounding up: ceil_div(17, 8) is 3.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// What the frame and first scan headers say, read by walking the segments.
struct Expected {
    uint8_t sof = 0;
    uint32_t width = 0, height = 0, restart = 0;
    std::vector<std::array<uint8_t, 4>> comps;  // id, H, V, table
    std::vector<uint8_t> scan_ids;
    size_t scan_data = 0;  // offset after SOI where the first scan's data begins
};

// Walks the segments from just past SOI, each as FF, marker and a big-endian length that counts
// its own two bytes, and stops at the first SOS.
Expected walk(const Bytes& f) {
    Expected e;
    size_t pos = 2;
    while (pos + 4 <= f.size()) {
        EXPECT_EQ(f[pos], 0xFF);
        const uint8_t marker = f[pos + 1];
        const size_t len = size_t{f[pos + 2]} << 8 | f[pos + 3];
        const uint8_t* b = f.data() + pos + 4;
        // Frame headers are the C0..CF markers except C4, C8 and CC.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            e.sof = marker;
            // Frame body: precision in b[0], then height, then width, both big-endian, the
            // component count in b[5], and three bytes per component.
            e.height = uint32_t{b[1]} << 8 | b[2];
            e.width = uint32_t{b[3]} << 8 | b[4];
            for (int i = 0; i < b[5]; ++i)
                e.comps.push_back({b[6 + 3 * i], static_cast<uint8_t>(b[7 + 3 * i] >> 4),
                                   static_cast<uint8_t>(b[7 + 3 * i] & 15), b[8 + 3 * i]});
        } else if (marker == 0xDD) {
            e.restart = uint32_t{b[0]} << 8 | b[1];
        } else if (marker == 0xDA) {
            for (int i = 0; i < b[0]; ++i) e.scan_ids.push_back(b[1 + 2 * i]);
            // pos + 2 + len is the file offset just past the SOS body; subtracting 2 makes it
            // relative to the parser's reader, which starts after SOI.
            e.scan_data = pos + 2 + len - 2;
            return e;
        }
        pos += 2 + len;
    }
    ADD_FAILURE() << "no scan header";
    return e;
}

// The fixture corpus comes first in the list and the producer corpus after it, so an index k at or
// past `own` marks a producer file, the only kind that may fail.
TEST(JpegCorpus, HeadersParseWithTheFrameGeometry) {
    auto paths = files("jpeg");
    ASSERT_GE(paths.size(), 80u) << "no JPEG corpus in " << OSTVAN_FIXTURES << ": run ostvan/tests/fixtures.sh";
    // The JPEG codec's corpus of many producers (tests/jpeg/fixtures.sh).
    const auto producers = files("../jpeg/accept");
    ASSERT_GE(producers.size(), 100u) << "no producer corpus: run tests/jpeg/fixtures.sh";
    const size_t own = paths.size();
    paths.insert(paths.end(), producers.begin(), producers.end());
    // Files of other producers that the legacy format never held (sampling
    // factors it has no layout for, say) are refused with their reason;
    // every other header gives the frame's geometry.
    std::map<std::string, size_t> refusals;
    for (size_t k = 0; k < paths.size(); ++k) {
        const auto& path = paths[k];
        SCOPED_TRACE(path.filename().string());
        const Bytes file = read_file(path);
        ASSERT_GE(file.size(), 4u);
        const Expected e = walk(file);
        JpegHeader h;
        SliceReader r(file.data() + 2, file.size() - 2);
        auto scan = h.parse(r, DecoderFeatures{});
        // A producer file that fails is counted under the first line of its message, so files
        // refused for the same reason share one tally.
        if (k >= own && !scan.ok()) {
            const std::string m = scan.error().message();
            ++refusals[m.substr(0, m.find('\n'))];
            continue;
        }
        ASSERT_TRUE(scan.ok()) << scan.error().message();
        EXPECT_TRUE(scan.value());
        EXPECT_EQ(r.position(), e.scan_data);
        EXPECT_EQ(h.width, e.width);
        EXPECT_EQ(h.height, e.height);
        EXPECT_EQ(h.restart_interval, e.restart);
        // Only C2 counts as progressive here; every other accepted frame marker is expected to
        // parse as sequential.
        EXPECT_EQ(h.jpeg_type, e.sof == 0xC2 ? JpegType::Progressive : JpegType::Sequential);
        ASSERT_EQ(h.component_count, e.comps.size());
        uint32_t hmax = 0, vmax = 0;
        for (const auto& c : e.comps) hmax = std::max<uint32_t>(hmax, c[1]), vmax = std::max<uint32_t>(vmax, c[2]);
        // The MCU grid follows from the largest sampling factors: a 17 x 9 image in 4:2:0 (hmax =
        // vmax = 2) gives ceil(17/16) = 2 by ceil(9/16) = 1 MCUs.
        const uint32_t mcuh = ceil_div(e.width, 8 * hmax), mcuv = ceil_div(e.height, 8 * vmax);
        EXPECT_EQ(h.max_h, hmax);
        EXPECT_EQ(h.max_v, vmax);
        EXPECT_EQ(h.mcuh, mcuh);
        EXPECT_EQ(h.mcuv, mcuv);
        EXPECT_EQ(h.mcu_count, mcuh * mcuv);
        for (size_t i = 0; i < e.comps.size(); ++i) {
            const FrameComponent& c = h.components[i];
            const uint32_t H = e.comps[i][1], V = e.comps[i][2];
            EXPECT_EQ(c.id, e.comps[i][0]);
            EXPECT_EQ(c.qtable, e.comps[i][3]);
            EXPECT_EQ(c.h_samp, H);
            EXPECT_EQ(c.v_samp, V);
            EXPECT_EQ(c.blocks_per_row, H * mcuh);
            EXPECT_EQ(c.block_rows, V * mcuv);
            EXPECT_EQ(c.block_count, H * mcuh * V * mcuv);
            // Used columns scale the width by H / hmax before rounding up: for a chroma component
            // with H = 1 in a 17-wide 4:2:0 image, ceil(17/16) = 2.
            EXPECT_EQ(c.used_cols, ceil_div(e.width * H, 8 * hmax)) << i;
            EXPECT_EQ(c.used_rows, ceil_div(e.height * V, 8 * vmax)) << i;
        }
        ASSERT_EQ(h.scan_component_count, e.scan_ids.size());
        // scan_components hold indexes into the frame's components, so the comparison goes through
        // components[] to their ids.
        for (size_t i = 0; i < e.scan_ids.size(); ++i) EXPECT_EQ(h.components[h.scan_components[i]].id, e.scan_ids[i]);
        // A single scan means a non-progressive frame whose first scan names every frame
        // component.
        EXPECT_EQ(h.is_single_scan().value(), e.sof != 0xC2 && e.scan_ids.size() == e.comps.size());
    }
    size_t refused = 0;
    for (const auto& [why, n] : refusals) {
        std::printf("producer corpus: %zu refused: %s\n", n, why.c_str());
        refused += n;
    }
    // At least three quarters of the producer files must parse: with 100 of them, 100 * 3 / 4 =
    // 75, so at most 25 may be refused.
    EXPECT_GE(producers.size() - refused, producers.size() * 3 / 4);
}

// Each corpus file has a matching .ohdr section in the fixtures; the declared size is set to the
// file's size before the section is read.
TEST(JpegCorpus, CompressedHeadersOfPythonsZlib) {
    const auto paths = files("jpeg");
    ASSERT_GE(paths.size(), 80u) << "no JPEG corpus in " << OSTVAN_FIXTURES << ": run ostvan/tests/fixtures.sh";
    for (const auto& path : paths) {
        SCOPED_TRACE(path.filename().string());
        const Bytes file = read_file(path);
        const Bytes section = read_file(fs::path(OSTVAN_FIXTURES) / "ohdr" / path.filename().replace_extension(".ohdr"));
        ASSERT_FALSE(section.empty());
        const Expected e = walk(file);
        auto h = OstvanHeader::create();
        h->declared_jpeg_size = static_cast<uint32_t>(file.size());
        Status s = h->read_compressed_ostvan_header(section.data(), section.size(), DecoderFeatures{});
        ASSERT_TRUE(s.ok()) << s.error().message();
        // The raw header kept is every byte after SOI up to the end of the first SOS segment,
        // which is where the reader index must stop.
        EXPECT_EQ(h->rinfo.raw_jpeg_header, Bytes(file.begin() + 2, file.begin() + 2 + e.scan_data));
        EXPECT_EQ(h->raw_jpeg_header_read_index, e.scan_data);
        EXPECT_EQ(h->rinfo.pad_bit, 0);
        uint32_t vmax = 0;
        for (const auto& c : e.comps) vmax = std::max<uint32_t>(vmax, c[2]);
        // Luma block rows are component 0's V times the MCU rows.
        const uint32_t luma_rows = e.comps[0][2] * ceil_div(e.height, 8 * vmax);
        EXPECT_EQ(h->jpeg_header.components[0].block_rows, luma_rows);
        // The expectations split luma rows into two handoffs, row 0 up to min(1, rows) and the
        // rest; with one luma row the second is the empty range 1..1.
        ASSERT_EQ(h->thread_handoffs.size(), 2u);
        EXPECT_EQ(h->thread_handoffs[0].luma_y_end, std::min(1u, luma_rows));
        EXPECT_EQ(h->thread_handoffs[1].luma_y_start, std::min(1u, luma_rows));
        EXPECT_EQ(h->thread_handoffs[1].luma_y_end, luma_rows);
    }
}

// Every file in the refused directory must fail with exit code 42 and one of the two
// arithmetic-coding messages.
TEST(JpegCorpus, ArithmeticCodedFilesAreRefused) {
    const auto paths = files("refused");
    ASSERT_GE(paths.size(), 14u) << "no JPEG corpus in " << OSTVAN_FIXTURES << ": run ostvan/tests/fixtures.sh";
    for (const auto& path : paths) {
        const Bytes file = read_file(path);
        JpegHeader h;
        SliceReader r(file.data() + 2, file.size() - 2);
        auto scan = h.parse(r, DecoderFeatures{});
        ASSERT_FALSE(scan.ok()) << path;
        EXPECT_EQ(scan.error().exit_code(), 42);
        const std::string text = scan.error().message().substr(0, scan.error().message().find('\n'));
        EXPECT_TRUE(text == "sof9 marker found, image is coded arithm. sequential" ||
                    text == "sof10 marker found, image is coded arithm. progressive")
            << path << ": " << text;
    }
}

}  // namespace
}  // namespace ostvan
