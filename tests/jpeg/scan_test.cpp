// Scan decoding and re-encoding over hand-made scans: block syntax, restart
// markers, pad records and bands. Every accepted scan must write back to
// the same bytes with 1 and with 16 workers.
#include <gtest/gtest.h>

#include <string>

#include "jpeg/make.h"
#include "jpeg/parser.h"
#include "jpeg/scan.h"
#include "jpeg/writer.h"

namespace zarn::jpg {
namespace {

using namespace test;

// Parses with 1 and 16 workers; when accepted, both parses agree and write
// the file back exactly.
std::optional<Jpeg> round_trip(const Buf& file, const char* name) {
    auto one = parse_with(file, nullptr, 1);
    const auto many = parse_with(file, nullptr, 16);
    EXPECT_EQ(one.has_value(), many.has_value()) << name;
    if (!one || !many) return std::nullopt;
    EXPECT_TRUE(one->planes == many->planes) << name;
    EXPECT_EQ(pad_lists(*one), pad_lists(*many)) << name;
    for (size_t workers : {size_t{1}, size_t{16}}) {
        const auto w = write(*one, workers);
        EXPECT_TRUE(w && *w == file) << name << " with " << workers << " workers";
    }
    return one;
}

TEST(JpegScan, BlockSyntax) {
    struct Case {
        const char* name;
        ScanBits bits;
        bool accepted;
        int at;         // a coefficient to check, -1 for none
        int16_t value;
    };
    auto zrl3 = [] { return ScanBits().dc(0).ac(0xF0).ac(0xF0).ac(0xF0); };  // k = 49
    const Case cases[] = {
        {"DC and EOB", ScanBits().dc(3, 0b010).eob(), true, 0, -5},
        {"no EOB after coefficient 63", zrl3().ac(0xE1, 1), true, 63, 1},
        {"17 zeros then a coefficient", ScanBits().dc(0).ac(0xF0).ac(0x12, 0b01).eob(), true, 18, -2},
        {"a run past 63", zrl3().ac(0xF1, 1), false, -1, 0},
        {"DC size 11", ScanBits().dc(11, 0x7FF).eob(), true, 0, 2047},
        {"DC size 12", ScanBits().dc(12, 0xFFF).eob(), false, -1, 0},
        {"AC size 10", ScanBits().dc(0).ac(0x0A, 0).eob(), true, 1, -1023},
        {"AC size 11", ScanBits().dc(0).ac(0x0B, 0).eob(), false, -1, 0},
        {"a code the table lacks", ScanBits().dc(0).put(0xFF, 8).put(0xFF, 8), false, -1, 0},
        {"data ending inside the block", ScanBits().dc(0).ac(0x01, 1), false, -1, 0},
    };
    for (Case c : cases) {
        const Buf file = gray(8, 8, c.bits.end().bytes);
        const auto j = round_trip(file, c.name);
        EXPECT_EQ(j.has_value(), c.accepted) << c.name;
        if (j && c.at >= 0) {
            EXPECT_EQ(j->planes[0][0][c.at], c.value) << c.name;
        }
    }
}

TEST(JpegScan, ZrlAt49EndsTheBlock) {
    // Decoded without error; the re-encoder writes EOB for it, so the file
    // is one that verification turns away.
    const Buf file = gray(8, 8, ScanBits().dc(0).ac(0xF0).ac(0xF0).ac(0xF0).ac(0xF0).end().bytes);
    const auto j = parse_with(file, nullptr, 1);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->planes[0][0], Block{});
    const auto w = write(*j, 1);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, gray(8, 8, ScanBits().dc(0).eob().end().bytes));
}

TEST(JpegScan, DcPredictorWrapsAt16Bits) {
    ScanBits bits;
    for (int i = 0; i < 17; ++i) bits.dc(11, 0x7FF).eob();
    const auto j = round_trip(gray(8, 8 * 17, bits.end().bytes), "wrap");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->planes[0][16][0], static_cast<int16_t>(17 * 2047 - 65536));
}

// Five blocks of 12 bits with one restart marker after each but the last.
struct Restarts {
    const char* name;
    std::vector<uint8_t> markers;       // the marker bytes written
    std::vector<uint32_t> fills;        // fill bits (4 of them) before each marker, then at the end
    bool accepted;
    std::vector<Pad> pads;
};

TEST(JpegScan, RestartMarkersAndPadRecords) {
    const Restarts cases[] = {
        {"numbered in order, ones", {0xD0, 0xD1, 0xD2, 0xD3}, {15, 15, 15, 15, 15}, true, {}},
        {"zero fill before RST1 and at the end", {0xD0, 0xD1, 0xD2, 0xD3}, {15, 0, 15, 15, 0}, true, {{1, 0}, {4, 0}}},
        {"fill 0b0101", {0xD0, 0xD1, 0xD2, 0xD3}, {5, 15, 15, 15, 15}, true, {{0, 5}}},
        {"RST2 then RST4", {0xD0, 0xD1, 0xD2, 0xD4}, {15, 15, 15, 15, 15}, false, {}},
        {"RST1 first", {0xD1, 0xD2, 0xD3, 0xD4}, {15, 15, 15, 15, 15}, false, {}},
    };
    for (const Restarts& c : cases) {
        ScanBits bits;
        for (size_t m = 0; m < 5; ++m) {
            bits.dc(0).eob().end(c.fills[m]);
            if (m < 4) bits.bytes.insert(bits.bytes.end(), {0xFF, c.markers[m]});
        }
        const auto j = round_trip(gray(8, 40, bits.bytes, 1), c.name);
        EXPECT_EQ(j.has_value(), c.accepted) << c.name;
        if (j) {
            EXPECT_EQ(std::get<Scan>(j->parts[1]).pads, c.pads) << c.name;
        }
    }
}

TEST(JpegScan, RestartEdges) {
    // Two pad bits 0b10 before RST3 give (3, 2); 0b11 give none.
    for (uint32_t fill : {2u, 3u}) {
        ScanBits bits;
        for (int m = 0; m < 5; ++m) {
            bits.dc(2, 0b11).eob();  // 14 bits
            bits.end(m == 3 ? fill : 3);
            if (m < 4) bits.bytes.insert(bits.bytes.end(), {0xFF, static_cast<uint8_t>(0xD0 + m)});
        }
        const auto j = round_trip(gray(8, 40, bits.bytes, 1), "two pad bits");
        ASSERT_TRUE(j);
        const std::vector<Pad> want = fill == 2 ? std::vector<Pad>{{3, 2}} : std::vector<Pad>{};
        EXPECT_EQ(std::get<Scan>(j->parts[1]).pads, want);
    }
    // Ten intervals: RST0..RST7 and RST0 again.
    ScanBits ten;
    for (int m = 0; m < 10; ++m) {
        ten.dc(0).eob();
        if (m < 9) ten.marker(static_cast<uint8_t>(0xD0 + m % 8));
    }
    EXPECT_TRUE(round_trip(gray(8, 80, ten.end().bytes, 1), "markers cycle"));
    // Five MCUs with an interval of 2: the last interval is partial.
    ScanBits part;
    part.dc(0).eob().dc(0).eob().marker(0xD0).dc(0).eob().dc(0).eob().marker(0xD1).dc(0).eob();
    EXPECT_TRUE(round_trip(gray(8, 40, part.end().bytes, 2), "partial last interval"));
    // An interval longer than the scan: no markers.
    ScanBits none;
    for (int m = 0; m < 5; ++m) none.dc(0).eob();
    EXPECT_TRUE(round_trip(gray(8, 40, none.end().bytes, 100), "interval past the scan"));
    // A scan ending on a byte boundary has no pad record.
    const auto whole = round_trip(gray(8, 8, ScanBits().dc(4, 9).eob().bytes), "byte boundary");
    ASSERT_TRUE(whole);
    EXPECT_TRUE(std::get<Scan>(whole->parts[1]).pads.empty());
    // 0xFF fill bytes, or a whole byte of ones, between the data and the marker refuse the file.
    EXPECT_FALSE(parse_with(gray(8, 8, cat({ScanBits().dc(0).eob().end().bytes, Buf{0xFF}})), nullptr, 1));
    EXPECT_FALSE(parse_with(gray(8, 8, ScanBits().dc(4, 9).eob().put(0xFF, 8).bytes), nullptr, 1));
}

// After a scan's last block, a stuffed 0xFF and two more bytes before the
// marker: the reader that takes bytes only as it needs them stops short of
// the marker, and such files have always been taken (the bytes left read as
// a segment of their own), whatever a reader that looks further ahead finds.
TEST(JpegScan, UnreadStuffedByteAfterTheLastBlock) {
    for (int variant = 0; variant < 3; ++variant)
        for (int n = 1; n <= 40; ++n) {
            ScanBits b;
            for (int i = 0; i < n; ++i) {
                const int size = variant == 0 ? 4 : variant == 1 ? (i * 5 + n) % 12 : (i + n) % 9;
                b.dc(size, static_cast<uint32_t>(i * 37) & ((1u << size) - 1)).eob();
            }
            b.end(variant == 1 ? 0 : 0xFF).put(0xFF, 8);
            const Buf file = gray(8, static_cast<uint16_t>(8 * n), cat({b.bytes, Buf{0x00, 0x02}}));
            const std::string name = "variant " + std::to_string(variant) + ", " + std::to_string(n) + " blocks";
            EXPECT_TRUE(round_trip(file, name.c_str())) << name;
        }
}

TEST(JpegScan, BandLayout) {
    struct Case {
        uint64_t total;
        uint16_t ri;
        size_t workers;
        std::vector<uint64_t> edges;
    };
    const Case cases[] = {
        {2047, 0, 16, {0, 2047}},
        {4096, 0, 16, {0, 2048, 4096}},
        {4096, 0, 1, {0, 4096}},
        {4096, 1000, 16, {0, 2000, 4096}},
        {5000, 6000, 16, {0, 5000}},
        {100000, 0, 64, {0,     6250,  12500, 18750, 25000, 31250, 37500, 43750, 50000,
                         56250, 62500, 68750, 75000, 81250, 87500, 93750, 100000}},
        {6144, 2500, 16, {0, 2500, 6144}},
    };
    for (const Case& c : cases) {
        const auto bands = Layout::bands(Layout{c.total, c.total, false}, c.ri, c.workers);
        std::vector<uint64_t> edges{bands.front().begin};
        for (const Band& b : bands) edges.push_back(b.end);
        EXPECT_EQ(edges, c.edges) << c.total << " / " << c.ri << " / " << c.workers;
    }
}

// 4096 blocks whose codes are all ones, so that the stream is 0xFF 0x00
// throughout and every band join falls inside a stuffed byte.
Buf all_ones(uint16_t ri) {
    std::array<uint8_t, 16> dcc{}, acc{};
    dcc[3] = 16;  // sizes 1..15 then 0: size 0 is 1111
    Buf dc;
    for (int i = 1; i < 16; ++i) dc.push_back(static_cast<uint8_t>(i));
    dc.push_back(0);
    acc[6] = 1;    // 0x01: 0000000
    acc[7] = 254;  // 0x02..0xFE, then EOB: 11111111
    Buf ac{0x01};
    for (int i = 2; i < 255; ++i) ac.push_back(static_cast<uint8_t>(i));
    ac.push_back(0x00);
    ScanBits bits;
    // Two blocks of DC +1 and -1 (size 1 is 0000) move the join off the byte grid.
    bits.put(0, 4).put(1, 1).put(0xFF, 8).put(0, 4).put(0, 1).put(0xFF, 8);
    for (int m = 2; m < 4096; ++m) {
        if (ri && m % ri == 0) bits.marker(static_cast<uint8_t>(0xD0 + (m / ri - 1) % 8));
        bits.put(0xF, 4).put(0xFF, 8);
    }
    return cat({kSoi, dqt(), sof(512, 512, {Comp{}}), dht(0x00, dcc, dc), dht(0x10, acc, ac), ri ? dri(ri) : Buf{},
                sos({{1, 0x00}}), bits.end().bytes, kEoi});
}

TEST(JpegScan, BandsAgreeAcrossStuffedJoins) {
    for (uint16_t ri : {0, 7, 2048}) {
        const Buf file = all_ones(ri);
        const auto j = round_trip(file, "all ones");
        ASSERT_TRUE(j) << ri;
        EXPECT_EQ(j->planes[0][0][0], 1);
        EXPECT_EQ(j->planes[0][4095][0], 0);
    }
}

TEST(JpegWrite, NeedsOnlyTheCodesItUses) {
    // An AC table without EOB: a block whose coefficient 63 is set needs
    // none, a block with all AC zero cannot be written.
    std::array<uint8_t, 16> acc{};
    acc[7] = 254;
    Buf ac;
    for (int i = 1; i < 255; ++i) ac.push_back(static_cast<uint8_t>(i));
    std::array<uint8_t, 16> dcc{};
    dcc[3] = 16;
    Buf dc(16);
    for (int i = 0; i < 16; ++i) dc[i] = static_cast<uint8_t>(i);
    // Symbol s has code s - 1: three ZRL, then run 14 size 1 at coefficient 63.
    const Buf scan = ScanBits().dc(0).put(0xEF, 8).put(0xEF, 8).put(0xEF, 8).put(0xE0, 8).put(1, 1).end().bytes;
    const Buf file = cat({kSoi, dqt(), sof(8, 8, {Comp{}}), dht(0x00, dcc, dc), dht(0x10, acc, ac), sos({{1, 0x00}}),
                          scan, kEoi});
    auto j = round_trip(file, "no EOB code");
    ASSERT_TRUE(j);
    j->planes[0][0][63] = 0;
    EXPECT_FALSE(write(*j, 1));
    // A magnitude of 16 bits fits no AC symbol.
    j->planes[0][0][5] = -32768;
    EXPECT_FALSE(write(*j, 1));
}

TEST(JpegWrite, RecreatesZeroFillBitsOfARealFile) {
    // Every interval of a file with restart markers re-written with zero
    // fill bits: the decoder finds them as pad records and writes them back.
    ScanBits bits;
    for (int m = 0; m < 64; ++m) {
        bits.dc(m % 12, static_cast<uint32_t>(m)).ac(static_cast<uint8_t>(m % 10 + 1), 1).eob();
        if (m < 63) bits.marker(static_cast<uint8_t>(0xD0 + m % 8));
    }
    auto j = parse_with(gray(64, 64, bits.end().bytes, 1), nullptr, 1);
    ASSERT_TRUE(j);
    Scan& scan = std::get<Scan>(j->parts[1]);
    scan.pads.clear();
    for (uint32_t i = 0; i < 64; ++i) scan.pads.push_back({i, 0});
    const auto patched = write(*j, 1);
    ASSERT_TRUE(patched);
    const auto again = round_trip(*patched, "zero fills");
    ASSERT_TRUE(again);
    const auto& pads = std::get<Scan>(again->parts[1]).pads;
    EXPECT_GE(pads.size(), 48u);
    for (const Pad& p : pads) EXPECT_EQ(p.bits, 0);
}

TEST(JpegWrite, StopsOncePastTheLimit) {
    // One band and sixteen, with restart markers and without: the file at
    // exactly its length, nothing a byte short of it.
    for (uint16_t ri : {0, 7}) {
        const Buf file = all_ones(ri);
        const auto j = parse_with(file, nullptr, 1);
        ASSERT_TRUE(j);
        for (size_t workers : {size_t{1}, size_t{16}}) {
            EXPECT_EQ(write(*j, workers, file.size()), file) << ri << ", " << workers;
            EXPECT_FALSE(write(*j, workers, file.size() - 1)) << ri << ", " << workers;
            EXPECT_FALSE(write(*j, workers, 100)) << ri << ", " << workers;
        }
    }
    // A header that repeats its scan 20,000 times (as a damaged stored
    // header may): stopped within the limit, not after coding every copy.
    auto j = parse_with(all_ones(0), nullptr, 1);
    ASSERT_TRUE(j);
    const Part raw = j->parts[0];
    const Part scan = j->parts[1];
    for (int i = 0; i < 20000; ++i) {
        j->parts.insert(j->parts.end() - 1, scan);
        j->parts.insert(j->parts.end() - 1, raw);
        j->scan_tables.push_back(j->scan_tables[0]);
    }
    EXPECT_FALSE(write(*j, 1, 1 << 20));
}

}  // namespace
}  // namespace zarn::jpg
