// Containers that cost far more than their size can justify, restored in a
// forked child whose peak memory is measured (their time goes to the
// benchmark): the small crafted ones kept in data/ (their partitions hold no
// byte at all), grey pictures built here whose partitions hold no data, at
// the edge of what their declared size justifies, and wide pictures whose
// partitions hold what coding them takes.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <zlib.h>

#include "fixture_files.h"
#include "jpeg_bytes.h"
#include "peak_rss.h"
#include "support.h"
#include "ostvan.h"

namespace ostvan {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::cat;

constexpr uint64_t kMiB = 1 << 20;

void le(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t le32(const Bytes& b, size_t at) {
    return uint64_t{b[at]} | uint64_t{b[at + 1]} << 8 | uint64_t{b[at + 2]} << 16 | uint64_t{b[at + 3]} << 24;
}

// A DHT segment of one table whose only code, "0", stands for `symbol`.
Bytes one_code_table(uint8_t class_and_slot, uint8_t symbol) {
    Bytes body = {class_and_slot, 1};
    body.insert(body.end(), 15, 0);
    body.push_back(symbol);
    return test::segment(0xC4, body);
}

// Grey, one quantiser table and one-code Huffman tables: a block of zeros
// is the two bits 00 in a sequential scan, or no bit at all when the codes
// are for other symbols (`zero_symbol` false).
Bytes grey_raw_header(uint8_t sof_marker, uint16_t width, uint16_t height, bool zero_symbol = true) {
    const uint8_t symbol = zero_symbol ? 0x00 : 0x01;
    return cat({test::dqt(0), one_code_table(0x00, symbol), one_code_table(0x10, symbol),
                test::sof(sof_marker, width, height, {{1, 0x11, 0}}),
                sof_marker == 0xC0 ? test::sos({1}) : test::sos({1}, 0, 0, 0x00)});
}

struct Partition {
    uint16_t luma_y_start;
    uint32_t segment_size;
};

// A container of the given partitions (no overhang, DC predictors 0), the
// first of which is sent `data` in packets of up to 4096 bytes.
Bytes container(const Bytes& raw, const std::vector<Partition>& partitions, uint32_t declared, const Bytes& data) {
    Bytes body = {'H', 'D', 'R'};
    le(body, raw.size(), 4);
    body.insert(body.end(), raw.begin(), raw.end());
    body.insert(body.end(), {'P', '0', 'D', 0, 'H', 'H', static_cast<uint8_t>(partitions.size())});
    for (const Partition& p : partitions) {
        le(body, p.luma_y_start, 2);
        le(body, p.segment_size, 4);
        body.insert(body.end(), 8, 0);
    }
    uLongf zlen = compressBound(body.size());
    Bytes z(zlen);
    EXPECT_EQ(compress2(z.data(), &zlen, body.data(), body.size(), 9), Z_OK);
    z.resize(zlen);
    Bytes c = {0xCF, 0x84, 1, 'Z'};
    c.insert(c.end(), 16, 0);
    le(c, declared, 4);
    le(c, z.size(), 4);
    c.insert(c.end(), z.begin(), z.end());
    c.insert(c.end(), {'C', 'M', 'P'});
    for (size_t at = 0; at < data.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, data.size() - at);
        c.push_back(0x00);  // partition 0, a length follows
        le(c, n - 1, 2);
        c.insert(c.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    le(c, c.size() + 4, 4);
    return c;
}

struct Outcome {
    uint16_t code = 0;  // 0: restored
    std::string first_line;
    size_t size = 0;
};

Outcome restore(const Bytes& c, const uint64_t* expected = nullptr) {
    Bytes out;
    OstvanError e = restore_container(c.data(), c.size(), out, {}, expected);
    if (!e) return {0, "", out.size()};
    return {e.exit_code(), e.message().substr(0, e.message().find('\n')), 0};
}

TEST(ContainerCost, CraftedContainersCostWhatTheirDeclaredSizeJustifies) {
    // Each declares the size its codec envelope recorded.
    struct Case {
        const char* file;
        uint16_t code;  // 0: restored to its declared size
        const char* first_line;
        uint64_t memory;
    } cases[] = {
        // 20,000 partition records, of which no packet can reach all but 16.
        {"wide_p20000.ostvan", 102, "more than 16 partitions", 32 * kMiB},
        // Baseline grey 65535x8256 (8.4 million blocks), 1 MiB declared, no
        // packet: the rows end once the partition has written the declared
        // size, a few rows held at a time.
        {"big_d1048576.ostvan", 0, "", 32 * kMiB},
        // Progressive grey 65535x576 (590,000 blocks) with 1,024 scan
        // headers, no packet: 64 KiB justify 532,000 blocks (68 MB of
        // images), decoded before the partition fails.
        {"scans_d65536.ostvan", 3, "failed to fill whole buffer", 160 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes container = test::read_file(fs::path(OSTVAN_TEST_DATA) / c.file);
        ASSERT_GT(container.size(), 28u) << "missing " << c.file;
        const uint64_t declared = le32(container, 20);
        const uint64_t grown = test::peak_rss_growth([&] {
            const Outcome o = restore(container, &declared);
            EXPECT_EQ(o.code, c.code) << o.first_line;
            EXPECT_EQ(o.first_line, c.first_line);
            if (c.code == 0) {
                EXPECT_EQ(o.size, declared);
            }
        });
        EXPECT_LT(grown, c.memory);
    }
}

TEST(ContainerCost, GreyBlocksFromNoDataFollowTheDeclaredSize) {
    // Grey 65535x256 (262,144 blocks, 8,192 a row) in partitions of 8 and
    // 24 rows with no data at all, whose segments hold what the file's rows
    // take: each partition decodes all its blocks from the zeros past its
    // end. A declared size justifies 4 blocks a byte and a row more; the
    // partitions share what it justifies by their blocks.
    const Bytes two_bits = grey_raw_header(0xC0, 65535, 256);
    const uint32_t scan = 262144 * 2 / 8;
    const Bytes file = cat({{0xFF, 0xD8}, two_bits, Bytes(scan, 0), {0xFF, 0xD9}});
    const std::vector<Partition> parts = {{0, scan / 4}, {8, scan / 4 * 3}};
    const uint32_t all_blocks = (262144 - 8192) / 4, seven_eighths = (262144 / 8 * 7 - 8192) / 4;
    // Tables with no code for a zero block: the file holds no scan byte, so
    // the output never fills, and its declared size justifies a row and 560
    // blocks more.
    const Bytes no_bits = grey_raw_header(0xC0, 65535, 64, false);
    const Bytes no_bits_row = grey_raw_header(0xC0, 65535, 8, false);
    const Bytes empty = cat({{0xFF, 0xD8}, no_bits, {0xFF, 0xD9}});
    const Bytes empty_row = cat({{0xFF, 0xD8}, no_bits_row, {0xFF, 0xD9}});
    struct Case {
        const char* what;
        Bytes container;
        uint16_t code;  // 0: restores to the file cut to the declared size
        const Bytes* file;
    } cases[] = {
        {"the file's size", container(two_bits, parts, static_cast<uint32_t>(file.size()), {}), 0, &file},
        {"just all blocks", container(two_bits, parts, all_blocks, {}), 0, &file},
        {"7/8 of the blocks", container(two_bits, parts, seven_eighths, {}), 3, nullptr},
        {"no bits, one row", container(no_bits_row, {{0, 1 << 20}}, static_cast<uint32_t>(empty_row.size()), {}), 0,
         &empty_row},
        {"no bits, 8 rows", container(no_bits, {{0, 1 << 20}}, static_cast<uint32_t>(empty.size()), {}), 3,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t grown = test::peak_rss_growth([&] {
            const uint64_t declared = le32(c.container, 20);
            Bytes out;
            OstvanError e = restore_container(c.container.data(), c.container.size(), out, {}, &declared);
            EXPECT_EQ(e.exit_code(), c.code) << e.message();
            if (c.file) {
                // The file's first bytes, cut so that the end of image
                // (kept after the image, outside the cut) follows them.
                ASSERT_LE(declared, c.file->size());
                Bytes want(c.file->begin(), c.file->begin() + static_cast<std::ptrdiff_t>(declared) - 2);
                want.insert(want.end(), {0xFF, 0xD9});
                EXPECT_TRUE(out == want);
            }
        });
        EXPECT_LT(grown, 16 * kMiB);
    }
}

TEST(ContainerCost, ProgressiveBlocksWithoutCoefficientsCostTheirDc) {
    // Progressive grey 65535x1024 (8192 x 128 blocks, 134 MB as whole
    // blocks) with no data, and a DC scan and an AC scan whose only code,
    // "0", is a zero difference and an end of block: the file is the header
    // and two scans of 1,048,576 zero bits. The declared sizes justify every
    // block, which the zeros past the partitions' ends decode without AC
    // coefficients: they cost their DC, in one partition or four merged.
    const Bytes dc_scan = grey_raw_header(0xC2, 65535, 1024);
    const Bytes ac_header = test::sos({1}, 1, 63, 0x00);
    const Bytes raw = cat({dc_scan, ac_header});
    const Bytes zeros(1048576 / 8, 0);
    const Bytes file = cat({{0xFF, 0xD8}, dc_scan, zeros, ac_header, zeros, {0xFF, 0xD9}});
    const std::vector<Partition> one = {{0, 0}}, four = {{0, 0}, {32, 0}, {64, 0}, {96, 0}};
    struct Case {
        uint32_t declared;  // the output is cut to it
        const std::vector<Partition>* partitions;
    } cases[] = {{1 << 20, &one}, {1 << 20, &four}, {200000, &four}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.declared) + " declared, " + std::to_string(c.partitions->size()) +
                     " partitions");
        const Bytes container_bytes = container(raw, *c.partitions, c.declared, {});
        const uint64_t grown = test::peak_rss_growth([&] {
            Bytes out;
            OstvanError e = restore_container(container_bytes.data(), container_bytes.size(), out);
            ASSERT_FALSE(e) << e.message();
            // The end of image is kept after the image, outside the cut.
            const size_t kept = std::min<size_t>(c.declared, file.size()) - 2;
            Bytes want(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(kept));
            want.insert(want.end(), {0xFF, 0xD9});
            EXPECT_TRUE(out == want) << out.size();
        });
        EXPECT_LT(grown, 32 * kMiB);
    }
}

TEST(ContainerCost, WideBaselinePictureHoldsAFewRows) {
    // 65535x256 grey: 8192 x 32 blocks, 33 MB of blocks as a whole image.
    // Its partition holds the zeros that code them (about 3,400 bytes), so
    // it restores; each MCU row is written as it is decoded and only the
    // row above the next one is kept.
    const Bytes raw = grey_raw_header(0xC0, 65535, 256);
    const uint32_t scan = 8192 * 32 * 2 / 8;
    const Bytes file = cat({{0xFF, 0xD8}, raw, Bytes(scan, 0), {0xFF, 0xD9}});
    const Bytes c = container(raw, {{0, scan}}, static_cast<uint32_t>(file.size()), Bytes(8192, 0));
    const uint64_t grown = test::peak_rss_growth([&] {
        Bytes out;
        const uint64_t expected = file.size();
        OstvanError e = restore_container(c.data(), c.size(), out, {}, &expected);
        ASSERT_FALSE(e) << e.message();
        EXPECT_TRUE(out == file);
    });
    EXPECT_LT(grown, 12 * kMiB);
}

TEST(ContainerCost, NothingReservedBeyondWhatTheDataCodes) {
    // Progressive grey 65535x65535 (67 million blocks, 8.6 GB as an image),
    // whose declared size justifies them all, with one byte of data that
    // fails the partition as it starts: no image reserved room for the
    // whole picture on the way (an address-space limit makes such a
    // reservation fail; the sanitizers reserve terabytes of their own, so
    // there the memory alone is measured).
    const Bytes raw = grey_raw_header(0xC2, 65535, 65535);
    const Bytes c = container(raw, {{0, 0}}, 128u << 20, {0x80});
    const uint64_t grown = test::peak_rss_growth([&] {
        if (!zarn::test::kSanitized) {
            std::ifstream statm("/proc/self/statm");
            uint64_t pages = 0;
            statm >> pages;
            const rlim_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + 1024 * kMiB;
            const rlimit as{limit, limit};
            ASSERT_EQ(setrlimit(RLIMIT_AS, &as), 0);
        }
        const Outcome o = restore(c);
        EXPECT_EQ(o.code, 7) << o.first_line;
        EXPECT_EQ(o.first_line, "StreamInconsistent");
    });
    EXPECT_LT(grown, 32 * kMiB);
}

}  // namespace
}  // namespace ostvan
