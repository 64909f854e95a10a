// The scan writer's pieces on hand-made blocks: bit output with stuffing,
// fill bits and overhang; baseline blocks; restart markers and the restart
// counts; EOB runs of progressive scans; merging the partitions' images.
// The expected bits are spelled out from the tables' canonical codes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "jpeg/jpeg_write.h"
#include "jpeg_bytes.h"

namespace ostvan {
namespace {

using test::Bytes;
using test::cat;
using test::segment;

// Bytes of a bit string ('0'/'1', spaces ignored), the last byte filled
// with ones, every 0xFF followed by 0x00.
Bytes pack(const std::string& bits) {
    std::string b;
    for (char c : bits)
        if (c != ' ') b += c;
    while (b.size() % 8) b += '1';
    Bytes out;
    for (size_t i = 0; i < b.size(); i += 8) {
        const auto v = static_cast<uint8_t>(std::stoi(b.substr(i, 8), nullptr, 2));
        out.push_back(v);
        if (v == 0xFF) out.push_back(0);
    }
    return out;
}

void put(BitWriter& w, const std::string& bits) {
    for (char c : bits)
        if (c != ' ') w.write(c == '1', 1);
}

// A DHT segment of one table: class, slot, then the symbols by code length.
Bytes dht(uint8_t cls, uint8_t slot, const std::vector<std::vector<uint8_t>>& by_length) {
    Bytes body = {static_cast<uint8_t>(cls << 4 | slot)};
    Bytes symbols;
    for (size_t len = 0; len < 16; ++len) {
        const auto* s = len < by_length.size() ? &by_length[len] : nullptr;
        body.push_back(s ? static_cast<uint8_t>(s->size()) : 0);
        if (s) symbols.insert(symbols.end(), s->begin(), s->end());
    }
    return segment(0xC4, cat({body, symbols}));
}

// The luminance DC table of T.81 K.3: 0 = 00, 1 = 010, 2 = 011, 3 = 100, ...
Bytes dc_table() { return dht(0, 0, {{}, {0}, {1, 2, 3, 4, 5}, {6}, {7}, {8}, {9}, {10}, {11}}); }

// A small AC table. Codes: EOB 00; 0x01 010, 0x02 011, ZRL 100; 0x10 1010,
// 0x20 1011, 0x11 1100; 0x61 11010, 0x62 11011, 0x21 11100, 0x03 11101,
// 0xE1 11110. Its EOB-run classes 0-2 give runs of at most 7.
Bytes ac_table() {
    return dht(1, 0, {{}, {0x00}, {0x01, 0x02, 0xF0}, {0x10, 0x20, 0x11}, {0x61, 0x62, 0x21, 0x03, 0xE1}});
}

// The same without any EOB-run symbol.
Bytes ac_table_without_eob() { return dht(1, 0, {{}, {}, {0x01, 0x02, 0xF0}, {0x11}, {0x61}}); }

Bytes dri(uint16_t interval) { return segment(0xDD, {static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)}); }

std::unique_ptr<JpegHeader> parse_header(const Bytes& bytes) {
    auto h = std::make_unique<JpegHeader>();
    SliceReader reader(bytes.data(), bytes.size());
    auto r = h->parse(reader, DecoderFeatures{});
    EXPECT_TRUE(r.ok() && r.value()) << (r.ok() ? "no scan" : r.error().message());
    return h;
}

// A gray baseline header of the given size and restart interval.
std::unique_ptr<JpegHeader> gray(uint16_t width, uint16_t height, uint16_t restart = 0) {
    return parse_header(cat({test::dqt(0), dc_table(), ac_table(), dri(restart),
                             test::sof(0xC0, width, height, {{1, 0x11, 0}}), test::sos({1})}));
}

// Whole-component image whose blocks have the given DC values (others 0).
BlockBasedImage image_of(const JpegHeader& h, const std::vector<int16_t>& dcs) {
    const FrameComponent& c = h.components[0];
    auto img = BlockBasedImage::create(h, 0, 0, c.block_rows, c.block_count);
    EXPECT_TRUE(img.ok());
    for (int16_t dc : dcs) {
        AlignedBlock b;
        b.raw[0] = dc;
        EXPECT_TRUE(img.value().append_block(b).ok());
    }
    return std::move(img).value();
}

TEST(JpegWrite, BitOutput) {
    struct Case {
        const char* name;
        uint8_t overhang;
        unsigned overhang_bits;
        std::string bits;
        uint8_t pad;
        Bytes want;
    } cases[] = {
        {"3 free bits filled with ones", 0, 0, "10101", 0xFF, {0xAF}},
        {"3 free bits filled with zeros", 0, 0, "10101", 0x00, {0xA8}},
        {"k-th fill bit is bit k of the pad", 0, 0, "10101", 0x05, {0xAD}},
        {"a whole byte needs no fill", 0, 0, "01010000", 0xFF, {0x50}},
        {"FF is followed by 00", 0, 0, "1111 1111 0", 0x00, {0xFF, 0x00, 0x00}},
        {"across the 64-bit accumulator", 0, 0,
         std::string(32, '1') + std::string(31, '0') + "11", 0x00,
         {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80}},
        {"overhang continued", 0xA0, 3, "11111", 0x00, {0xBF}},
        {"overhang completed to FF", 0xFE, 7, "1", 0x00, {0xFF, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w(c.overhang, c.overhang_bits);
        put(w, c.bits);
        w.pad(c.pad);
        EXPECT_EQ(w.data(), c.want);
    }
    // Several bits at once: the low n bits of the value.
    BitWriter w;
    w.write(0x1FFFFu, 3);
    w.write(0xFFFFFFFFu, 32);
    w.write(0u, 5);
    w.pad(0x00);
    EXPECT_EQ(w.data(), (Bytes{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xE0}));

    // Whole bytes out, the partial byte's bits kept for the next partition;
    // a flush drops them.
    BitWriter p;
    put(p, "10110011 101");
    p.emit_whole_bytes();
    EXPECT_EQ(p.data(), Bytes{0xB3});
    EXPECT_EQ(p.partial_bits(), 3u);
    EXPECT_EQ(p.partial_byte(), 0xA0);
    p.flush();
    EXPECT_EQ(p.data(), Bytes{0xB3});
    EXPECT_EQ(p.partial_bits(), 0u);
}

TEST(JpegWrite, BaselineBlocks) {
    auto h = gray(8, 8);
    const HuffCodes& dc = h->huffman_codes[0][0];
    const HuffCodes& ac = h->huffman_codes[1][0];
    auto zz = [](std::initializer_list<std::pair<int, int16_t>> values) {
        std::array<int16_t, 64> b{};
        for (auto [k, v] : values) b[k] = v;
        return b;
    };
    struct Case {
        const char* name;
        std::array<int16_t, 64> block;
        std::string bits;
    } cases[] = {
        {"all zero: DC 0, EOB", zz({}), "00 00"},
        {"DC -3", zz({{0, -3}}), "011 00  00"},
        {"DC +3", zz({{0, 3}}), "011 11  00"},
        {"DC -1024 (11 bits)", zz({{0, -1024}}), "111111110 01111111111  00"},
        // 62 zeros: three ZRL, then run 14; no EOB after position 63.
        {"only coefficient 63", zz({{63, 1}}), "00  100 100 100 11110 1"},
        // Position 1, then 38 zeros: two ZRL and run 6 for position 40 (-2: 01), then EOB.
        {"positions 1 and 40", zz({{1, 1}, {40, -2}}), "00  010 1  100 100 11011 01  00"},
        {"negative one", zz({{1, -1}}), "00  010 0  00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        encode_block_seq(w, dc, ac, c.block);
        w.pad(0xFF);
        EXPECT_EQ(w.data(), pack(c.bits));
    }
}

TEST(JpegWrite, RestartMarkers) {
    // 5 x 4 blocks, R = 4: the row starting at MCU 10 (MCU row 2) has two
    // MCUs to its first restart point, whose marker is FF D2. DC predictors
    // restart there.
    auto h = gray(40, 32, 4);
    ASSERT_EQ(h->mcuh, 5u);
    const std::vector<BlockBasedImage> images = {image_of(*h, std::vector<int16_t>(20, 1))};
    ReconstructionInfo rinfo;
    rinfo.pad_bit = 0xFF;
    rinfo.truncate_components.init(*h);
    JpegIncrementalWriter w(*h, rinfo, 0);
    auto r = w.process_row(2, true, images);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r.value());
    auto skipped = w.process_row(1, false, images);
    ASSERT_TRUE(skipped.ok());
    EXPECT_FALSE(skipped.value());
    w.writer().flush();
    // DC +1 then 0, filled with ones; marker; +1, 0, 0 and the row ends
    // without fill (its 6 last bits dropped by the flush).
    EXPECT_EQ(w.writer().data(), cat({pack("010 1 00  00 00"), {0xFF, 0xD2}, {0x50}}));

    // 2 x 2 blocks with R = 1: three restart points. Restart counts say how
    // many of them got markers in the file (per scan).
    auto small = gray(16, 16, 1);
    const std::vector<BlockBasedImage> blank = {image_of(*small, std::vector<int16_t>(4, 0))};
    struct Case {
        const char* name;
        bool present;
        std::vector<uint32_t> counts;
        uint32_t scan_index;
        Bytes want;
    } cases[] = {
        {"no counts", false, {}, 0, {0x0F, 0xFF, 0xD0, 0x0F, 0xFF, 0xD1, 0x0F, 0xFF, 0xD2, 0x0F}},
        {"counts present but empty", true, {}, 0, {0x0F, 0xFF, 0xD0, 0x0F, 0xFF, 0xD1, 0x0F, 0xFF, 0xD2, 0x0F}},
        {"counts not present", false, {2}, 0, {0x0F, 0xFF, 0xD0, 0x0F, 0xFF, 0xD1, 0x0F, 0xFF, 0xD2, 0x0F}},
        {"two markers in scan 0", true, {2}, 0, {0x0F, 0xFF, 0xD0, 0x0F, 0xFF, 0xD1, 0x0F, 0x0F}},
        {"none in scan 1", true, {5, 0}, 1, {0x0F, 0x0F, 0x0F, 0x0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReconstructionInfo ri;
        ri.pad_bit = 0xFF;
        ri.restart_counts_present = c.present;
        ri.restart_counts = c.counts;
        ri.truncate_components.init(*small);
        auto out = jpeg_write_entire_scan(blank, *small, ri, c.scan_index);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out.value(), c.want);
    }
}

TEST(JpegWrite, RefusesWhatWouldReadOutsideItsLists) {
    // A scan index beyond a non-empty restart count list.
    auto small = gray(16, 16, 1);
    const std::vector<BlockBasedImage> blank = {image_of(*small, std::vector<int16_t>(4, 0))};
    ReconstructionInfo ri;
    ri.restart_counts_present = true;
    ri.restart_counts = {2};
    ri.truncate_components.init(*small);
    auto beyond = jpeg_write_entire_scan(blank, *small, ri, 1);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().exit_code(), 42);

    // A scan component without an image.
    auto three = parse_header(cat({test::dqt(0), dc_table(), ac_table(),
                                   test::sof(0xC0, 16, 16, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}}),
                                   test::sos({1, 2, 3})}));
    JpegIncrementalWriter w(*three, ri, 0);
    auto missing = w.process_row(0, true, blank);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().exit_code(), 42);
    // Four images are more than the row order takes.
    std::vector<BlockBasedImage> four(4, blank[0]);
    auto too_many = jpeg_write_entire_scan(four, *small, ri, 0);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().exit_code(), 42);
    // A header that never reached a scan.
    JpegHeader empty;
    std::array<int16_t, 4> last_dc{};
    auto unparsed = recode_one_mcu_row(w.writer(), 0, last_dc, blank, empty, ri, 0);
    ASSERT_FALSE(unparsed.ok());
    EXPECT_EQ(unparsed.error().exit_code(), 42);
}

TEST(JpegWrite, EobRunsOfProgressiveScans) {
    // Ten empty blocks in an AC-first scan: the run is written as soon as
    // it reaches 7 (class 2: 1011 and 11), the other 3 at the scan's end
    // (class 1: 1010 and 1).
    const Bytes frame = test::sof(0xC2, 80, 8, {{1, 0x11, 0}});
    auto h = parse_header(cat({test::dqt(0), ac_table(), frame, test::sos({1}, 1, 63, 0)}));
    EXPECT_EQ(h->huffman_codes[1][0].max_eob_run, 7);
    const std::vector<BlockBasedImage> blank = {image_of(*h, std::vector<int16_t>(10, 0))};
    ReconstructionInfo ri;
    ri.pad_bit = 0xFF;
    ri.truncate_components.init(*h);
    auto out = jpeg_write_entire_scan(blank, *h, ri, 0);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value(), pack("1011 11  1010 1"));

    // Without an EOB-run symbol the first block ending in zeros fails.
    auto bare = parse_header(cat({test::dqt(0), ac_table_without_eob(), frame, test::sos({1}, 1, 63, 0)}));
    EXPECT_EQ(bare->huffman_codes[1][0].max_eob_run, 0);
    auto refused = jpeg_write_entire_scan(blank, *bare, ri, 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().exit_code(), 42);
    EXPECT_EQ(refused.error().message().substr(0, 46), "there must be at least one EOB symbol run in t");
}

TEST(JpegWrite, AcScansPassOverBlocksWithNothingInTheirBand) {
    // Sparse random blocks of a 4:2:0 picture whose luma rectangle leaves
    // out a column and a row of blocks; every AC scan of one component, with
    // and without restart intervals, under an EOB run of at most 32767 and of
    // at most 7, at shifts 0 and 2, first and refinement: written with the
    // index, the bytes are those written block by block.
    std::vector<std::vector<uint8_t>> full(8), short_runs(8);
    for (unsigned r = 0; r < 16; ++r)
        for (unsigned size = 1; size <= 10; ++size) {
            full[7].push_back(static_cast<uint8_t>(r << 4 | size));
            short_runs[7].push_back(static_cast<uint8_t>(r << 4 | size));
        }
    for (unsigned n = 0; n < 15; ++n) full[7].push_back(static_cast<uint8_t>(n << 4));
    short_runs[7].insert(short_runs[7].end(), {0x00, 0x10, 0x20});
    full[7].push_back(0xF0);
    short_runs[7].push_back(0xF0);
    auto h = parse_header(cat({test::dqt(0), dc_table(), dht(1, 0, full), dht(1, 1, short_runs),
                               test::sof(0xC2, 241, 129, {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}}),
                               test::sos({1}, 1, 63, 0)}));
    ASSERT_EQ(h->huffman_codes[1][0].max_eob_run, 32767);
    ASSERT_EQ(h->huffman_codes[1][1].max_eob_run, 7);
    ASSERT_EQ(h->components[0].blocks_per_row, 32u);
    ASSERT_EQ(h->components[0].used_cols, 31u);
    ASSERT_EQ(h->components[0].block_rows, 18u);
    ASSERT_EQ(h->components[0].used_rows, 17u);
    std::mt19937 random(7);
    std::vector<BlockBasedImage> images;
    for (unsigned c = 0; c < 3; ++c) {
        const FrameComponent& fc = h->components[c];
        auto img = BlockBasedImage::create(*h, c, 0, h->components[0].block_rows, fc.block_count);
        ASSERT_TRUE(img.ok());
        for (uint32_t i = 0; i < fc.block_count; ++i) {
            AlignedBlock b;
            // Mostly empty blocks, a dense band of rows, now and then a large value.
            const bool dense = i / fc.blocks_per_row == 3;
            for (unsigned k = 0, n = random() % (dense ? 12 : 30) == 0 ? 1 + random() % 3 : 0; k < n; ++k) {
                const int16_t v = static_cast<int16_t>(1 + random() % (random() % 8 == 0 ? 40 : 3));
                b.raw[1 + random() % 63] = random() % 2 ? v : static_cast<int16_t>(-v);
            }
            ASSERT_TRUE(img.value().append_block(b).ok());
        }
        images.push_back(std::move(img).value());
    }
    ReconstructionInfo ri;
    ri.pad_bit = 0xFF;
    ri.truncate_components.init(*h);
    BandIndex index(images);
    int written = 0;
    for (unsigned c = 0; c < 3; ++c)
        for (const auto& [ss, se] : {std::pair{1, 5}, std::pair{6, 63}, std::pair{1, 63}, std::pair{63, 63}})
            for (unsigned al : {0u, 2u})
                for (bool refine : {false, true})
                    for (uint32_t restart : {0u, 1u, 5u})
                        for (uint8_t table : {0, 1}) {
                            JpegHeader s = *h;
                            s.scan_component_count = 1;
                            s.scan_components[0] = c;
                            s.components[c].dc_table = 0;
                            s.components[c].ac_table = table;
                            s.spectral_start = static_cast<uint8_t>(ss);
                            s.spectral_end = static_cast<uint8_t>(se);
                            s.approx_low = static_cast<uint8_t>(al);
                            s.approx_high = static_cast<uint8_t>(refine ? al + 1 : 0);
                            s.restart_interval = restart;
                            BitWriter by_block, by_run;
                            std::array<int16_t, 4> dc1{}, dc2{};
                            auto one = recode_one_mcu_row(by_block, 0, dc1, images, s, ri, 0);
                            auto two = recode_one_mcu_row(by_run, 0, dc2, images, s, ri, 0, &index);
                            ASSERT_TRUE(one.ok() && one.value()) << (one.ok() ? "" : one.error().message());
                            ASSERT_TRUE(two.ok() && two.value()) << (two.ok() ? "" : two.error().message());
                            by_block.flush();
                            by_run.flush();
                            ASSERT_EQ(by_run.data(), by_block.data())
                                << "component " << c << ", band " << ss << "-" << se << ", al " << al
                                << (refine ? ", refinement" : ", first") << ", restart " << restart << ", table "
                                << int{table};
                            ++written;
                        }
    EXPECT_EQ(written, 288);
}

TEST(JpegWrite, MergeOfPartitionImages) {
    auto h = gray(16, 32);  // 2 x 4 blocks
    // Block i: DC i, and AC coefficients where `ac` says so (-i at element
    // 1 + i, i at element 63).
    const auto block = [](int i, bool ac) {
        AlignedBlock b;
        b.raw[0] = static_cast<int16_t>(i);
        if (ac) {
            b.raw[1 + i] = static_cast<int16_t>(-i);
            b.raw[63] = static_cast<int16_t>(i);
        }
        return b;
    };
    const auto every_third = [](int i) { return i % 3 == 0; };
    auto part = [&](const JpegHeader& hh, uint32_t start, uint32_t end, int16_t first, int count,
                    const std::function<bool(int)>& ac) {
        auto img = BlockBasedImage::create(hh, 0, start, end, hh.components[0].block_count);
        EXPECT_TRUE(img.ok());
        for (int i = 0; i < count; ++i) EXPECT_TRUE(img.value().append_block(block(first + i, ac(first + i))).ok());
        std::vector<BlockBasedImage> v;
        v.push_back(std::move(img).value());
        return v;
    };
    std::vector<std::vector<BlockBasedImage>> parts = {part(*h, 0, 2, 0, 4, every_third),
                                                         part(*h, 2, 4, 4, 4, every_third)};
    EXPECT_EQ(parts[1][0].dpos_offset(), 4u);
    // Outside what a partition holds, blocks read as zeros.
    EXPECT_EQ(parts[1][0].get_block(3).raw, EMPTY.raw);
    EXPECT_EQ(parts[1][0].get_block(8).raw, EMPTY.raw);
    EXPECT_EQ(parts[1][0].get_block(4).raw[0], 4);
    auto merged = BlockBasedImage::merge(parts, 0);
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    EXPECT_EQ(merged.value().size(), 8u);
    EXPECT_EQ(merged.value().dpos_offset(), 0u);
    EXPECT_EQ(merged.value().block_width(), 2u);
    EXPECT_EQ(merged.value().original_height(), 4u);
    // Both partitions hold AC coefficients in the same page of blocks.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(merged.value().get_block(i).raw, block(i, every_third(i)).raw) << i;
    EXPECT_EQ(parts[0][0].size(), 0u);
    EXPECT_EQ(parts[1][0].size(), 0u);
    // AC coefficients in one of the two partitions only, either one; and in
    // neither.
    const std::function<bool(int)> kinds[] = {[](int i) { return i >= 4; }, [](int i) { return i < 4; },
                                              [](int) { return false; }};
    for (const auto& ac : kinds) {
        std::vector<std::vector<BlockBasedImage>> again = {part(*h, 0, 2, 0, 4, ac), part(*h, 2, 4, 4, 4, ac)};
        auto m = BlockBasedImage::merge(again, 0);
        ASSERT_TRUE(m.ok()) << m.error().message();
        for (int i = 0; i < 8; ++i) EXPECT_EQ(m.value().get_block(i).raw, block(i, ac(i)).raw) << i;
    }

    auto wide = gray(32, 32);
    auto tall = gray(16, 40);
    struct Case {
        const char* name;
        std::vector<BlockBasedImage> second;
        uint16_t code;
        std::string message;
    } cases[] = {
        {"offset mismatch", part(*h, 1, 4, 0, 6, every_third), 2000, "previous content should match new content"},
        {"width mismatch", part(*wide, 1, 4, 0, 4, every_third), 2000, "all block_width must match"},
        {"height mismatch", part(*tall, 2, 4, 0, 4, every_third), 2000, "all original_height must match"},
        {"no image of the component", {}, 42, "no block image of component 0 to merge"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<BlockBasedImage>> two = {part(*h, 0, 2, 0, 4, every_third), std::move(c.second)};
        auto r = BlockBasedImage::merge(two, 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), c.code);
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
    }
}

}  // namespace
}  // namespace ostvan
