// The JPEG structure parser: what it accepts and refuses, what it keeps of
// the tables, and the bound on the planes a frame header may ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "jpeg/make.h"
#include "jpeg/parser.h"
#include "jpeg/writer.h"

namespace zarn::jpg {
namespace {

using namespace test;

// One block: DC 0 and EOB, ones to the byte end.
Buf one_block() { return ScanBits().dc(0).eob().end().bytes; }

std::optional<Jpeg> parse(const Buf& b) { return parse_with(b, nullptr, 1); }

TEST(JpegParser, AcceptsAndRefusesStructures) {
    const Buf head = cat({kSoi, dqt(), sof(8, 8, {Comp{}}), simple_tables()});
    const Buf scan = cat({sos({{1, 0x00}}), one_block()});
    struct Case {
        const char* name;
        Buf file;
        bool accepted;
    };
    const Case cases[] = {
        {"a whole image", cat({head, scan, kEoi}), true},
        {"SOI then EOI", cat({kSoi, kEoi, Buf(4, 0)}), false},
        {"a frame but no scan", cat({head, kEoi}), true},
        {"bytes after EOI", cat({head, scan, kEoi, Buf{'t', 'a', 'i', 'l'}}), true},
        {"no EOI after a segment", cat({head}), false},
        {"no EOI after the scan", cat({head, scan}), false},
        {"0xFF fill before a marker", cat({kSoi, Buf{0xFF}, dqt(), sof(8, 8, {Comp{}}), simple_tables(), scan, kEoi}),
         false},
        {"DQT after the scans", cat({kSoi, sof(8, 8, {Comp{}}), simple_tables(), scan, dqt(), kEoi}), true},
        {"no DQT for the frame's slot", cat({kSoi, dqt(1), sof(8, 8, {Comp{}}), simple_tables(), scan, kEoi}), false},
        {"TEM and RST between segments", cat({kSoi, Buf{0xFF, 0x01, 0xFF, 0xD3}, dqt(), sof(8, 8, {Comp{}}),
                                              simple_tables(), scan, kEoi}),
         true},
        {"extended sequential", cat({kSoi, dqt(), sof(8, 8, {Comp{}}, 0xC1), simple_tables(), scan, kEoi}), true},
        {"progressive", cat({kSoi, dqt(), sof(8, 8, {Comp{}}, 0xC2), simple_tables(), scan, kEoi}), false},
        {"arithmetic", cat({kSoi, dqt(), sof(8, 8, {Comp{}}, 0xC9), simple_tables(), scan, kEoi}), false},
        {"lossless", cat({kSoi, dqt(), sof(8, 8, {Comp{}}, 0xC3), simple_tables(), scan, kEoi}), false},
        {"12-bit samples", cat({kSoi, dqt(), sof(8, 8, {Comp{}}, 0xC1, 12), simple_tables(), scan, kEoi}), false},
        {"five components", cat({kSoi, dqt(), sof(8, 8, {{1}, {2}, {3}, {4}, {5}}), simple_tables(), scan, kEoi}),
         false},
        {"sampling factor 5", cat({kSoi, dqt(), sof(8, 8, {{1, 0x51, 0}}), simple_tables(), scan, kEoi}), false},
        {"height 0 (DNL)", cat({kSoi, dqt(), sof(8, 0, {Comp{}}), simple_tables(), scan, kEoi}), false},
        {"a DNL segment", cat({head, scan, seg(0xDC, {0, 8}), kEoi}), false},
        {"DRI of one byte", cat({head, seg(0xDD, {1}), scan, kEoi}), false},
        {"SOS before the frame", cat({kSoi, dqt(), simple_tables(), scan, kEoi}), false},
        {"SOS with Ss = 1", cat({head, sos({{1, 0x00}}, 1), one_block(), kEoi}), false},
        {"SOS with Se = 62", cat({head, sos({{1, 0x00}}, 0, 62), one_block(), kEoi}), false},
        {"SOS with Al = 1", cat({head, sos({{1, 0x00}}, 0, 63, 1), one_block(), kEoi}), false},
        {"SOS naming no frame component", cat({head, sos({{2, 0x00}}), one_block(), kEoi}), false},
        {"SOS naming an empty AC slot", cat({head, sos({{1, 0x01}}), one_block(), kEoi}), false},
        {"SOS naming the component twice",
         cat({head, sos({{1, 0x00}, {1, 0x00}}), ScanBits().dc(0).eob().dc(0).eob().end().bytes, kEoi}), true},
        {"a zero quantizer", cat({kSoi, seg(0xDB, Buf(65, 0)), sof(8, 8, {Comp{}}), simple_tables(), scan, kEoi}),
         false},
        {"a code longer than its length", cat({head, dht(0x01, {3}, {0, 1, 2}), scan, kEoi}), false},
        {"a DHT class 2", cat({head, dht(0x20, {1}, {0}), scan, kEoi}), false},
        {"a segment past the end", cat({kSoi, Buf{0xFF, 0xE0, 0x40, 0x00, 1, 2}}), false},
        {"a segment length of 1", cat({kSoi, Buf{0xFF, 0xE0, 0x00, 0x01}, head, kEoi}), false},
    };
    for (const Case& c : cases) {
        for (size_t workers : {size_t{1}, size_t{16}}) {
            const auto j = parse_with(c.file, nullptr, workers);
            EXPECT_EQ(j.has_value(), c.accepted) << c.name;
            if (!j) continue;
            const auto w = write(*j, workers);
            ASSERT_TRUE(w) << c.name;
            EXPECT_EQ(*w, c.file) << c.name;
        }
    }
}

TEST(JpegParser, KeepsWhatTheCoderNeeds) {
    // No scan: the whole file is the only verbatim run.
    const Buf still = cat({kSoi, dqt(), sof(8, 8, {Comp{}}), kEoi});
    const auto s = parse(still);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->parts.size(), 1u);
    EXPECT_EQ(std::get<Raw>(s->parts[0]).bytes, still);

    // A DHT between two scans changes only the later scan's tables; DRI 0
    // after a non-zero one turns restart markers off.
    const Buf first = ScanBits().dc(0).eob().marker(0xD0).dc(0).eob().end().bytes;
    const Buf later = ScanBits().dc(0).eob().dc(0).eob().end().bytes;
    std::array<uint8_t, 16> counts{};
    counts[3] = 16;
    Buf dc(16);
    for (int i = 0; i < 16; ++i) dc[i] = static_cast<uint8_t>(i);
    const Buf file = cat({kSoi, dqt(), sof(8, 16, {Comp{}}), simple_tables(), dri(1), sos({{1, 0x00}}), first,
                          dht(0x00, counts, dc), dri(0), sos({{1, 0x00}}), later, Buf{'x'}, kEoi, Buf{'!'}});
    // (a stray byte between the scan and EOI is refused; without it the file is taken)
    EXPECT_FALSE(parse(file));
    const Buf good = cat({kSoi, dqt(), sof(8, 16, {Comp{}}), simple_tables(), dri(1), sos({{1, 0x00}}), first,
                          dht(0x00, counts, dc), dri(0), sos({{1, 0x00}}), later, kEoi, Buf{'!'}});
    const auto j = parse(good);
    ASSERT_TRUE(j);
    ASSERT_EQ(j->scan_tables.size(), 2u);
    EXPECT_EQ(j->scan_tables[0][1][0], j->scan_tables[1][1][0]);
    EXPECT_NE(j->scan_tables[0][0][0], j->scan_tables[1][0][0]);
    ASSERT_EQ(j->parts.size(), 5u);
    EXPECT_EQ(std::get<Scan>(j->parts[1]).restart_interval, 1);
    EXPECT_EQ(std::get<Scan>(j->parts[3]).restart_interval, 0);
    EXPECT_EQ(std::get<Raw>(j->parts[4]).bytes, cat({kEoi, Buf{'!'}}));
    EXPECT_EQ(header_blob(*j).size(), good.size() - first.size() - later.size());

    // The header blob parses with the pad lists; spare lists stay, too few refuse.
    const Buf blob = header_blob(*j);
    std::vector<std::vector<Pad>> lists{{}, {}, {{0, 3}}};
    PadSource src{lists};
    const auto h = parse_with(blob, &src, 1, good.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(src.next, 2u);
    EXPECT_EQ(lists[2].size(), 1u);
    std::vector<std::vector<Pad>> short_lists{{}};
    PadSource few{short_lists};
    EXPECT_FALSE(parse_with(blob, &few, 1, good.size()));
}

TEST(JpegParser, BoundsThePlanesByTheInput) {
    // 537 x 128 = 68736 blocks are allowed once the input stands for
    // (68736 - 65536) / 4 = 800 bytes (two bits a block), and not one byte less.
    const Buf big = cat({kSoi, dqt(), sof(4296, 1024, {Comp{}}), kEoi});
    EXPECT_TRUE(parse_with(big, nullptr, 1, 800));
    EXPECT_FALSE(parse_with(big, nullptr, 1, 799));
    // A second frame header counts with the first.
    const Buf twice = cat({kSoi, dqt(), sof(4296, 512, {Comp{}}), sof(4296, 512, {Comp{}}), kEoi});
    EXPECT_TRUE(parse_with(twice, nullptr, 1, 800));
    EXPECT_FALSE(parse_with(twice, nullptr, 1, 799));
    // The largest legal header, in a few bytes, refuses without allocating.
    const Buf huge = cat({kSoi, dqt(), sof(65535, 65535, {{1, 0x44, 0}, {2, 0x44, 0}, {3, 0x44, 0}, {4, 0x44, 0}}),
                          sof(65535, 65535, {{1, 0x44, 0}}), simple_tables(), sos({{1, 0x00}}), kEoi});
    EXPECT_FALSE(parse(huge));
    EXPECT_FALSE(parse(cat({kSoi, sof(65535, 65535, {Comp{}}), Buf{0xFF, 0xD9}})));
}

TEST(JpegParser, PlanesComeZeroedWhateverStorageTheyReuse) {
    // Block counts around the mapped planes' sizes (1 MiB, whole 2 MiB large
    // pages): a released plane's storage goes to the next ones whole, larger
    // or smaller, and more planes are alive at once than are ever kept.
    const size_t kib = 1024 / sizeof(Block);
    const std::vector<std::vector<size_t>> rounds = {
        {40 * kib, 2 * 1024 * kib, 3 * 1024 * kib + 1},
        {1024 * kib, 1024 * kib - 1, 5 * 1024 * kib},
        {2 * 1024 * kib + 1, 1500 * kib, 7, 4096 * kib, 1100 * kib, 2048 * kib, 3000 * kib, 1200 * kib, 1300 * kib,
         2500 * kib},
        {6 * 1024 * kib, 1024 * kib + 3},
    };
    for (const auto& sizes : rounds) {
        std::vector<Plane> planes;
        for (const size_t n : sizes) {
            planes.emplace_back(n);
            const Plane& p = planes.back();
            const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
            const size_t len = n * sizeof(Block);
            EXPECT_TRUE(std::all_of(bytes, bytes + len, [](uint8_t b) { return b == 0; })) << n << " blocks";
        }
        // Dirty every byte for the planes that reuse this storage.
        for (Plane& p : planes) std::memset(static_cast<void*>(p.data()), 0xA5, p.size() * sizeof(Block));
        std::reverse(planes.begin(), planes.end());
    }
}

}  // namespace
}  // namespace zarn::jpg
