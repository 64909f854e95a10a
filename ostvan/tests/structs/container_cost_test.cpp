// Containers that cost far more than their size can justify, restored in a
// forked child whose peak memory is measured (their time goes to the
// benchmark): the small crafted ones kept in data/ (their partitions hold no
// byte at all), and wide pictures built here whose partitions hold what
// coding them takes.
#include <gtest/gtest.h>

#include <sys/resource.h>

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

// A DHT segment of one table whose only code, "0", stands for `symbol`.
Bytes one_code_table(uint8_t class_and_slot, uint8_t symbol) {
    Bytes body = {class_and_slot, 1};
    body.insert(body.end(), 15, 0);
    body.push_back(symbol);
    return test::segment(0xC4, body);
}

// Grey, one quantiser table and one-code Huffman tables: a block of zeros
// is the two bits 00 in a sequential scan.
Bytes grey_raw_header(uint8_t sof_marker, uint16_t width, uint16_t height) {
    return cat({test::dqt(0), one_code_table(0x00, 0x00), one_code_table(0x10, 0x00),
                test::sof(sof_marker, width, height, {{1, 0x11, 0}}),
                sof_marker == 0xC0 ? test::sos({1}) : test::sos({1}, 0, 0, 0x00)});
}

// A container of one partition over the whole picture, sent `zeros` zero
// bytes in packets of 4096.
Bytes container(const Bytes& raw, uint32_t segment_size, uint32_t declared, size_t zeros) {
    Bytes body = {'H', 'D', 'R'};
    le(body, raw.size(), 4);
    body.insert(body.end(), raw.begin(), raw.end());
    body.insert(body.end(), {'P', '0', 'D', 0, 'H', 'H', 1, 0, 0});
    le(body, segment_size, 4);
    body.insert(body.end(), 8, 0);  // no overhang, DC predictors 0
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
    for (size_t at = 0; at < zeros; at += 4096) {
        c.push_back(0x10);  // partition 0, 4096 bytes
        c.insert(c.end(), 4096, 0);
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

TEST(ContainerCost, CraftedContainersFailInLittleMemory) {
    // Each declares the size its codec envelope recorded.
    struct Case {
        const char* file;
        uint16_t code;
        const char* first_line;
    } cases[] = {
        // 20,000 partition records, of which no packet can reach all but 16.
        {"wide_p20000.ostvan", 102, "more than 16 partitions"},
        // Baseline grey 65535x8256 (8.4 million blocks), 1 MiB declared, no
        // packet: the blocks would be read from nothing but zeros.
        {"big_d1048576.ostvan", 3, "failed to fill whole buffer"},
        // Progressive grey 65535x576 with 1,024 scan headers, no packet.
        {"scans_d65536.ostvan", 3, "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes container = test::read_file(fs::path(OSTVAN_TEST_DATA) / c.file);
        ASSERT_GT(container.size(), 28u) << "missing " << c.file;
        const uint64_t declared = uint64_t{container[20]} | uint64_t{container[21]} << 8 |
                                  uint64_t{container[22]} << 16 | uint64_t{container[23]} << 24;
        const uint64_t grown = test::peak_rss_growth([&] {
            const Outcome o = restore(container, &declared);
            EXPECT_EQ(o.code, c.code) << o.first_line;
            EXPECT_EQ(o.first_line, c.first_line);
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
    const Bytes c = container(raw, scan, static_cast<uint32_t>(file.size()), 8192);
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
    // Progressive grey 65535x65535 (67 million blocks, 8.6 GB as an image)
    // with no data: the partition fails once it has read its share of zero
    // bytes past its end, and no image reserved room for the whole picture
    // on the way (an address-space limit makes such a reservation fail;
    // the sanitizers reserve terabytes of their own, so there the memory
    // alone is measured).
    const Bytes raw = grey_raw_header(0xC2, 65535, 65535);
    const Bytes c = container(raw, 0, 128u << 20, 0);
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
        EXPECT_EQ(o.code, 3) << o.first_line;
        EXPECT_EQ(o.first_line, "failed to fill whole buffer");
    });
    EXPECT_LT(grown, 32 * kMiB);
}

}  // namespace
}  // namespace ostvan
