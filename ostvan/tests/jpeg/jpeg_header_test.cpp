// The raw JPEG header parser: segment loop, refusals, tables and geometry.
#include "jpeg/jpeg_header.h"

#include <gtest/gtest.h>

#include "jpeg/truncate_components.h"
#include "jpeg_bytes.h"

namespace ostvan {
namespace {

using namespace ostvan::test;

// One parse's outcome: the header as left by the parser, its result, and how many bytes the reader
// took.
struct Parsed {
    JpegHeader header;
    Result<bool> result = false;
    size_t consumed = 0;
};

// The bytes start with the first segment (no SOI); the result is true when an SOS was reached and
// false when the input ended without one.
Parsed parse(const Bytes& bytes, const DecoderFeatures& f = {}) {
    Parsed p;
    SliceReader r(bytes.data(), bytes.size());
    p.result = p.header.parse(r, f);
    p.consumed = r.position();
    return p;
}

// Errors may carry more lines after the first; the tests compare only the first.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Each case must parse without error; only the returned flag and the reader position differ
// between them.
TEST(JpegHeader, SegmentLoopEnds) {
    // A DQT, an empty APP0 and a COM segment, none of which ends the loop.
    const Bytes tables = cat({dqt(0), segment(0xE0, {}), segment(0xFE, {'h', 'i'})});
    struct Case {
        const char* what;
        Bytes bytes;
        bool scan;
        size_t consumed;
    } cases[] = {
        {"empty", {}, false, 0},
        {"end after a segment", tables, false, tables.size()},
        {"EOI", cat({tables, {0xFF, 0xD9}, dqt(1)}), false, tables.size() + 2},
        {"scan", cat({gray_header(8, 8), {0x12, 0x34}}), true, gray_header(8, 8).size()},
        {"DRI with extra bytes", cat({segment(0xDD, {0, 5, 9}), gray_header(8, 8)}), true, gray_header(8, 8).size() + 7},
    };
    // EOI stops the loop after its two bytes, leaving the dqt(1) behind it unread; an SOS stops
    // right after its body, leaving the scan data unread; a DRI whose length claims three body
    // bytes has its extra byte skipped, so 4 + 3 = 7 bytes precede the gray header.
    for (auto& c : cases) {
        Parsed p = parse(c.bytes);
        ASSERT_TRUE(p.result.ok()) << c.what << ": " << p.result.error().message();
        EXPECT_EQ(p.result.value(), c.scan) << c.what;
        EXPECT_EQ(p.consumed, c.consumed) << c.what;
    }
    // The DRI body is a big-endian interval: 0, 5 gives 5.
    EXPECT_EQ(parse(cat({segment(0xDD, {0, 5}), gray_header(8, 8)})).header.restart_interval, 5u);
}

// narrow lowers the size limit to 100 x 7000, and strict turns a zero DQT entry into an error.
TEST(JpegHeader, Refusals) {
    const Bytes frame = sof(0xC0, 8, 8, {{1, 0x11, 0}});
    DecoderFeatures narrow;
    narrow.max_width = 100;
    narrow.max_height = 7000;
    DecoderFeatures strict;
    strict.reject_dqt_zero = true;
    Bytes zero_dqt = {0};
    zero_dqt.insert(zero_dqt.end(), 64, 3);
    // Byte 0 is the precision and slot byte, so index 11 is table entry 10.
    zero_dqt[11] = 0;
    // Exit codes seen here: 42 for refused headers, 3 when the input ends inside a segment, 10 for
    // the sampling factors 0x31 and 0x13, and 43 for a zero DQT entry under strict. The message
    // "SOF too small" is also what short DRI, DHT, DQT and SOS bodies give. The "no quantizer" and
    // "zero sampling" cases fail only at SOS, with the incomplete-components message.
    struct Case {
        const char* what;
        Bytes bytes;
        uint16_t code;
        std::string text;
        DecoderFeatures features = {};
    } cases[] = {
        {"not a marker", {0x12}, 42, "invalid header encountered"},
        // A fill byte makes FF the marker and the real marker byte part of the length.
        {"fill byte before a marker", {0xFF, 0xFF, 0xDB, 0x00, 0x02}, 3, "failed to fill whole buffer"},
        {"marker FF FF with a body", cat({segment(0xFF, {1, 2})}), 42, "unknown marker found: FF FF"},
        {"marker below C0", segment(0x01, {}), 42, "unknown marker found: FF 1"},
        {"JPG marker", segment(0xC8, {}), 42, "unknown marker found: FF C8"},
        {"DNL", segment(0xDC, {0, 0}), 42, "unknown marker found: FF DC"},
        {"marker F0", segment(0xF0, {}), 42, "unknown marker found: FF F0"},
        {"no marker byte", {0xFF}, 3, "failed to fill whole buffer"},
        {"one length byte", {0xFF, 0xDB, 0x00}, 3, "failed to fill whole buffer"},
        {"body cut", {0xFF, 0xE0, 0x00, 0x05, 1}, 3, "failed to fill whole buffer"},
        {"length 1", {0xFF, 0xE0, 0x00, 0x01}, 42, "segment is too short"},
        {"RST", segment(0xD3, {}), 42, "rst marker found out of place"},
        {"SOI", segment(0xD8, {}), 42, "soi marker found out of place"},
        {"second SOF", cat({frame, frame}), 42, "image cannot have multiple SOF blocks"},
        {"SOF short", segment(0xC0, {8, 0, 8, 0, 8}), 42, "SOF too small"},
        {"12 bit", segment(0xC1, {12, 0, 8, 0, 8, 1, 1, 0x11, 0}), 42, "12 bit data precision is not supported"},
        {"zero height", sof(0xC0, 8, 0, {{1, 0x11, 0}}), 42, "image dimensions can't be zero"},
        {"too wide", sof(0xC0, 101, 8, {{1, 0x11, 0}}), 42, "image dimensions larger than 100x7000", narrow},
        {"five components", segment(0xC0, {8, 0, 8, 0, 8, 5}), 42, "image has 5 components, max 4 are supported"},
        {"component cut", segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11}), 42, "SOF too small"},
        {"sampling 0x31", sof(0xC0, 8, 8, {{1, 0x31, 0}}), 10, "Sampling type beyond to not supported"},
        {"sampling 0x13", sof(0xC0, 8, 8, {{1, 0x13, 0}}), 10, "Sampling type beyond to not supported"},
        {"qtable 4", sof(0xC0, 8, 8, {{1, 0x11, 4}}), 42, "quantizationTableValue too big"},
        {"DRI short", segment(0xDD, {0}), 42, "SOF too small"},
        {"DHT class 2", segment(0xC4, Bytes(17 + 1, 0x20)), 42, "size mismatch in dht marker"},
        {"DHT cut", segment(0xC4, {0x00, 1, 0}), 42, "SOF too small"},
        {"DHT symbols missing", segment(0xC4, cat({{0x00, 2}, Bytes(15, 0), {7}})), 42, "SOF too small"},
        {"DQT index", segment(0xDB, cat({{0x04}, Bytes(64, 1)})), 42, "DQT has invalid index"},
        {"DQT 16-bit cut", segment(0xDB, cat({{0x10}, Bytes(64, 1)})), 42, "SOF too small"},
        {"DQT zero rejected", segment(0xDB, zero_dqt), 43, "DQT has zero value", strict},
        {"SOS empty", cat({frame, segment(0xDA, {})}), 42, "SOF too small"},
        {"SOS zero", cat({frame, segment(0xDA, {0, 0, 63, 0})}), 42, "zero components in scan"},
        {"SOS too many", cat({frame, sos({1, 1})}), 42, "2 components in scan, only 1 are allowed"},
        {"SOS before SOF", sos({1}), 42, "1 components in scan, only 0 are allowed"},
        {"SOS unknown id", cat({frame, sos({2})}), 42, "component id mismatch in start-of-scan"},
        {"SOS tables", cat({frame, segment(0xDA, {1, 1, 0x04, 0, 63, 0})}), 42, "huffman table number mismatch"},
        {"SOS tables 0x40", cat({frame, segment(0xDA, {1, 1, 0x40, 0, 63, 0})}), 42, "huffman table number mismatch"},
        {"SOS cut", cat({frame, segment(0xDA, {1, 1, 0, 0, 63})}), 42, "SOF too small"},
        {"Ss > Se", cat({frame, sos({1}, 1, 0)}), 42, "spectral selection parameter out of range"},
        {"Se 64", cat({frame, sos({1}, 0, 64)}), 42, "spectral selection parameter out of range"},
        {"Ah 12", cat({frame, sos({1}, 0, 63, 0xC0)}), 42, "successive approximation parameter out of range"},
        {"Al 12", cat({frame, sos({1}, 0, 63, 0x0C)}), 42, "successive approximation parameter out of range"},
        {"no frame components", cat({segment(0xC0, {8, 0, 8, 0, 8, 0}), sos({1})}), 42,
         "1 components in scan, only 0 are allowed"},
        {"no quantizer", cat({frame, sos({1})}), 42, "header contains incomplete information (components)"},
        {"zero sampling", cat({dqt(0), sof(0xC0, 8, 8, {{1, 0x01, 0}}), sos({1})}), 42,
         "header contains incomplete information (components)"},
    };
    // Every case must fail with both its exit code and the first line of its message.
    for (auto& c : cases) {
        Parsed p = parse(c.bytes, c.features);
        ASSERT_FALSE(p.result.ok()) << c.what;
        EXPECT_EQ(p.result.error().exit_code(), c.code) << c.what;
        EXPECT_EQ(first_line(p.result.error().message()), c.text) << c.what;
    }
    // The other frame markers the parser refuses, each with its own message; the body is a valid 8
    // x 8 one-component frame, so only the marker decides.
    const std::pair<uint8_t, const char*> refused[] = {
        {0xC3, "sof3 marker found, image is coded lossless"},
        {0xC5, "sof5 marker found, image is coded diff. sequential"},
        {0xC6, "sof6 marker found, image is coded diff. progressive"},
        {0xC7, "sof7 marker found, image is coded diff. lossless"},
        {0xC9, "sof9 marker found, image is coded arithm. sequential"},
        {0xCA, "sof10 marker found, image is coded arithm. progressive"},
        {0xCB, "sof11 marker found, image is coded arithm. lossless"},
        {0xCD, "sof13 marker found, image is coded arithm. diff. sequential"},
        {0xCE, "sof14 marker found, image is coded arithm. diff. progressive"},
        {0xCF, "sof15 marker found, image is coded arithm. diff. lossless"},
    };
    for (auto [marker, text] : refused) {
        Parsed p = parse(segment(marker, {8, 0, 8, 0, 8, 1, 1, 0x11, 0}));
        ASSERT_FALSE(p.result.ok());
        EXPECT_EQ(first_line(p.result.error().message()), text);
    }
}

TEST(JpegHeader, HuffmanTables) {
    // Pads the counts to 16 bytes, so callers list only the lengths they use.
    auto dht = [](uint8_t cls_slot, std::vector<uint8_t> counts, std::vector<uint8_t> symbols) {
        counts.resize(16);
        return segment(0xC4, cat({{cls_slot}, counts, symbols}));
    };
    {  // counts total 0: no codes; then an AC table with EOB-run symbols, in one segment
        // Two segments built separately; the first table's body is 17 bytes (a class and slot
        // byte, then 16 zero counts, no symbols).
        Bytes two = cat({dht(0x00, {}, {}), dht(0x13, {1, 1}, {0x00, 0xE0})});
        // merge the two bodies into one DHT segment
        Bytes body(two.begin() + 4, two.begin() + 4 + 17);
        // Skips the second segment's own marker and length, so the combined body holds both tables
        // back to back.
        body.insert(body.end(), two.begin() + 4 + 17 + 4, two.end());
        Parsed p = parse(segment(0xC4, body));
        ASSERT_TRUE(p.result.ok()) << p.result.error().message();
        // Class 0 slot 0, present but with no codes: every length is zero and the EOB run limit is
        // 0.
        const HuffCodes& empty = p.header.huffman_codes[0][0];
        EXPECT_TRUE(p.header.table_present[0][0]);
        EXPECT_EQ(empty.max_eob_run, 0);
        for (unsigned s = 0; s < 256; ++s) EXPECT_EQ(empty.length[s], 0);
        // Slot byte 0x13 is class 1, slot 3. Counts {1, 1} give code 0 of length 1 to symbol 0x00
        // and code 0b10 of length 2 to 0xE0; 0xE0's low nibble is 0, so length plus size is still
        // 2.
        const HuffCodes& ac = p.header.huffman_codes[1][3];
        EXPECT_TRUE(p.header.table_present[1][3]);
        // Symbol 0xE0 raises the EOB run limit to 2^15 - 1; a table whose only symbol is 0x00 gets
        // 1.
        EXPECT_EQ(ac.max_eob_run, 32767);
        EXPECT_EQ(ac.code[0x00], 0);
        EXPECT_EQ(ac.length[0x00], 1);
        EXPECT_EQ(ac.code[0xE0], 2);
        EXPECT_EQ(ac.length[0xE0], 2);
        EXPECT_EQ(ac.length_plus_size[0xE0], 2);
        EXPECT_FALSE(p.header.table_present[0][3]);
    }
    {
        // construct_from_segment takes the body without the class and slot byte: 16 counts, then
        // the symbols.
        auto only_eob = HuffCodes::construct_from_segment(cat({{1}, Bytes(15, 0), {0x00}}).data(), 17);
        ASSERT_TRUE(only_eob.ok());
        EXPECT_EQ(only_eob.value().max_eob_run, 1);
        // shifted entries: symbol 0x23 (3 size bits) with code 0b10 of length 2
        const Bytes seg = cat({{1, 1}, Bytes(14, 0), {0x01, 0x23}});
        const HuffCodes h = HuffCodes::construct_from_segment(seg.data(), seg.size()).value();
        // shifted[s] is the code moved above the symbol's low-nibble size bits: 0b10 << 3 = 16.
        // shifted[256 + s] fills those size bits with ones, 16 | 7 = 23. A symbol with no code
        // gets 0 and, for 0x05 (five size bits), 31.
        EXPECT_EQ(h.shifted[0x23], 0b10u << 3);
        EXPECT_EQ(h.shifted[256 + 0x23], (0b10u << 3) | 7);
        EXPECT_EQ(h.shifted[0x05], 0u);
        EXPECT_EQ(h.shifted[256 + 0x05], 31u);
        EXPECT_EQ(h.length_plus_size[0x23], 5);
    }
    {  // counts 2, 3: codes 0 and 1 at length 1, then too many codes
        // Two codes of length 1 use both one-bit codes 0 and 1, so nothing is left for three codes
        // of length 2. Through the parser the same layout ends in exit code 42.
        const Bytes seg = cat({{2, 3}, Bytes(14, 0), {10, 11, 12, 13, 14}});
        auto h = HuffCodes::construct_from_segment(seg.data(), seg.size());
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(first_line(h.error().message()), "invalid huffman code layout, too many codes for a given length");
        Parsed p = parse(dht(0x01, {2, 3}, {10, 11, 12, 13, 14}));
        EXPECT_EQ(p.result.error().exit_code(), 42);
    }
    {  // symbol index wraps: 257 codes of length 16 over 2 symbol bytes read as index 16 + k mod 256
        Bytes counts(16, 0);
        // 256 codes in all: symbol 0 gets the single 9-bit code, symbols 1..255 the 16-bit ones.
        counts[8] = 1;    // length 9: one code
        counts[15] = 255;  // length 16
        Bytes symbols(256);
        for (int i = 0; i < 256; ++i) symbols[i] = static_cast<uint8_t>(i);
        const Bytes seg = cat({counts, symbols});
        const HuffCodes h = HuffCodes::construct_from_segment(seg.data(), seg.size()).value();
        EXPECT_EQ(h.length[0], 9);
        EXPECT_EQ(h.length[255], 16);
        // the tree cannot hold 255 codes of 16 bits: skipped, or refused
        auto lenient = HuffTree::construct_hufftree(h, true);
        ASSERT_TRUE(lenient.ok());
        EXPECT_EQ(lenient.value().peek[0].length, 255);
        auto strict = HuffTree::construct_hufftree(h, false);
        ASSERT_FALSE(strict.ok());
        EXPECT_EQ(first_line(strict.error().message()), "Huffman table out of space");
                // 1 code of 9 bits, 2 of 14 and 255 of 15: 258 codes for 258 symbol bytes.
                Bytes more = counts;
        more[15] = 0;
        more[14] = 255;
        more[13] = 2;
        // with 258 codes the last two take symbols[0] and symbols[1] again
        const Bytes seg2 = cat({more, symbols, {0xAA, 0xBB}});
        const HuffCodes wrapped = HuffCodes::construct_from_segment(seg2.data(), seg2.size()).value();
        EXPECT_EQ(wrapped.length[0], 15);
        EXPECT_EQ(wrapped.length[1], 15);
        // The 9-bit code 0 is followed by next code 1; moved to 14 bits that is 1 << 5 = 32, so
        // the 14-bit codes are 32 and 33 and the 15-bit ones start at 34 << 1 = 68. The 255th of
        // them, 68 + 254, is the last code, which lands on symbol 1, while symbol 2 keeps its
        // 14-bit length.
        EXPECT_EQ(wrapped.code[1], 68 + 254);
        EXPECT_EQ(wrapped.length[2], 14);
        // 0xAA is 170, which is also symbols[170], read at k = 170 with length 15.
        EXPECT_EQ(wrapped.length[0xAA], 15);
    }
    {  // decode tree and peek: '0' -> 5, '10' -> 7, '11' has no code
        // Counts {1, 1} with symbols 5 and 7: '0' decodes to 5 and '10' to 7.
        const Bytes seg = cat({{1, 1}, Bytes(14, 0), {5, 7}});
        const HuffCodes h = HuffCodes::construct_from_segment(seg.data(), seg.size()).value();
        const HuffTree t = HuffTree::construct_hufftree(h, false).value();
        // Node entries of 256 or more are leaves holding 256 + symbol; smaller ones are the index
        // of the next node, and kNoCode marks a branch with no code.
        EXPECT_EQ(t.nodes[0][0], 256 + 5);
        EXPECT_EQ(t.nodes[0][1], 1);
        EXPECT_EQ(t.nodes[1][0], 256 + 7);
        EXPECT_EQ(t.nodes[1][1], HuffTree::kNoCode);
        // peek is indexed by the next 8 input bits: 0x00..0x7F start with 0 and give 5 in one bit,
        // 0x80..0xBF start with 10 and give 7 in two, and 0xC0..0xFF start with 11 and get length
        // 255.
        for (unsigned v = 0; v < 256; ++v) {
            const auto pk = t.peek[v];
            if (v < 0x80) {
                EXPECT_EQ(pk.symbol, 5);
                EXPECT_EQ(pk.length, 1);
            } else if (v < 0xC0) {
                EXPECT_EQ(pk.symbol, 7);
                EXPECT_EQ(pk.length, 2);
            } else {
                EXPECT_EQ(pk.length, 255);
            }
        }
    }
}

// The first segment fills table 0 with 7s. The second holds two tables: table 0 again, 20 + i with
// entry 10 zero, then 16-bit table 1 (byte 0x11 is precision 1, slot 1) with big-endian entries i,
// 1.
TEST(JpegHeader, QuantizationTables) {
    Bytes first = {0x00};
    first.insert(first.end(), 64, 7);
    Bytes zero = {0x00};
    for (int i = 0; i < 64; ++i) zero.push_back(static_cast<uint8_t>(20 + i));
    zero[1 + 10] = 0;
    Bytes wide = {0x11};
    for (int i = 0; i < 64; ++i) wide.insert(wide.end(), {static_cast<uint8_t>(i), 0x01});
    const Bytes bytes = cat({segment(0xDB, first), segment(0xDB, cat({zero, wide}))});
    Parsed p = parse(bytes);
    ASSERT_TRUE(p.result.ok()) << p.result.error().message();
    const auto& t0 = p.header.qtables[0];
    // The expectations pin the outcome: entries before the zero take the new values, and entries
    // after it keep the 7s from the first segment.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(t0[i], 20 + i);
    EXPECT_EQ(t0[10], 0);
    for (int i = 11; i < 64; ++i) EXPECT_EQ(t0[i], 7) << i;
    // 16-bit entries are big-endian: bytes i, 0x01 give i << 8 | 1.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p.header.qtables[1][i], i << 8 | 1);
    DecoderFeatures strict;
    strict.reject_dqt_zero = true;
    // The same bytes under strict fail on the zero entry with exit code 43.
    Parsed s = parse(bytes, strict);
    ASSERT_FALSE(s.result.ok());
    EXPECT_EQ(s.result.error().exit_code(), 43);
    // 0x10 with 129 bytes, and an empty DQT
    EXPECT_TRUE(parse(segment(0xDB, {})).result.ok());
}

TEST(JpegHeader, ScanComponents) {
    const Bytes frame = sof(0xC0, 16, 16, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}});
    // Component id 2 named twice: both entries resolve to index 1, and the second entry's table
    // byte 0x01 wins, giving DC table 0 and AC table 1.
    Parsed twice = parse(cat({dqt(0), frame, segment(0xDA, {2, 2, 0x10, 2, 0x01, 0, 63, 0})}));
    ASSERT_TRUE(twice.result.ok()) << twice.result.error().message();
    EXPECT_EQ(twice.header.scan_component_count, 2u);
    EXPECT_EQ(twice.header.scan_components[0], 1u);
    EXPECT_EQ(twice.header.scan_components[1], 1u);
    EXPECT_EQ(twice.header.components[1].dc_table, 0);
    EXPECT_EQ(twice.header.components[1].ac_table, 1);
    // Two scan entries for a three-component frame, so not a single scan.
    EXPECT_FALSE(twice.header.is_single_scan().value());

    // All three components in the order 3, 1, 2; order does not matter for a single scan.
    Parsed all = parse(cat({dqt(0), frame, sos({3, 1, 2}, 0, 63, 0x00)}));
    EXPECT_TRUE(all.header.is_single_scan().value());
    // Byte 0x01 sets Al = 1, and a progressive frame never counts as a single scan.
    Parsed progressive = parse(cat({dqt(0), sof(0xC2, 16, 16, {{1, 0x11, 0}}), sos({1}, 0, 0, 0x01)}));
    ASSERT_TRUE(progressive.result.ok());
    EXPECT_EQ(progressive.header.jpeg_type, JpegType::Progressive);
    EXPECT_EQ(progressive.header.approx_low, 1);
    EXPECT_FALSE(progressive.header.is_single_scan().value());
    // A header that never parsed has no scan, so is_single_scan fails with code 42.
    JpegHeader fresh;
    EXPECT_EQ(fresh.is_single_scan().error().exit_code(), 42);
}

// 17 x 9 in 4:2:0: hmax = vmax = 2 gives 2 x 1 MCUs; luma has 4 x 2 blocks, of which ceil(17/8) =
// 3 by ceil(9/8) = 2 are used, and chroma 2 x 1, all used. 33 x 17 in 4:2:2 (hmax 2, vmax 1) gives
// ceil(33/16) = 3 by ceil(17/8) = 3 MCUs and luma's 5 used columns of 6. 65535 / 8 rounds up to
// 8192.
TEST(JpegHeader, Geometry) {
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t mcuh, mcuv;
        // per component: blocks_per_row, block_rows, used_cols, used_rows
        std::vector<std::array<uint32_t, 4>> comps;
    } cases[] = {
        {"17x9 gray", gray_header(17, 9), 3, 2, {{3, 2, 3, 2}}},
        {"17x9 4:2:0",
         cat({dqt(0), sof(0xC0, 17, 9, {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}}), sos({1, 2, 3})}), 2, 1,
         {{4, 2, 3, 2}, {2, 1, 2, 1}, {2, 1, 2, 1}}},
        {"33x17 4:2:2", cat({dqt(0), sof(0xC0, 33, 17, {{1, 0x21, 0}, {2, 0x11, 0}, {3, 0x11, 0}}), sos({1, 2, 3})}),
         3, 3, {{6, 3, 5, 3}, {3, 3, 3, 3}, {3, 3, 3, 3}}},
        {"1x1", gray_header(1, 1), 1, 1, {{1, 1, 1, 1}}},
        {"65535x65535", gray_header(65535, 65535), 8192, 8192, {{8192, 8192, 8192, 8192}}},
    };
    for (auto& c : cases) {
        Parsed p = parse(c.bytes);
        ASSERT_TRUE(p.result.ok()) << c.what << ": " << p.result.error().message();
        const JpegHeader& h = p.header;
        EXPECT_EQ(h.mcuh, c.mcuh) << c.what;
        EXPECT_EQ(h.mcuv, c.mcuv) << c.what;
        EXPECT_EQ(h.mcu_count, c.mcuh * c.mcuv) << c.what;
        ASSERT_EQ(h.component_count, c.comps.size());
        for (size_t i = 0; i < c.comps.size(); ++i) {
            const FrameComponent& fc = h.components[i];
            EXPECT_EQ(fc.blocks_per_row, c.comps[i][0]) << c.what << " " << i;
            EXPECT_EQ(fc.block_rows, c.comps[i][1]) << c.what << " " << i;
            EXPECT_EQ(fc.used_cols, c.comps[i][2]) << c.what << " " << i;
            EXPECT_EQ(fc.used_rows, c.comps[i][3]) << c.what << " " << i;
            EXPECT_EQ(fc.block_count, fc.blocks_per_row * fc.block_rows);
            EXPECT_EQ(fc.used_blocks, fc.used_cols * fc.used_rows);
            // A component's blocks per MCU is H * V, and a block's index is its position in the
            // frame.
            EXPECT_EQ(fc.blocks_per_mcu, fc.h_samp * fc.v_samp);
            EXPECT_EQ(fc.index, i);
        }
        // A frame with fewer than four components leaves slot 3 with h_samp 0xFFFFFFFF.
        EXPECT_EQ(h.components[c.comps.size() < 4 ? 3 : 0].h_samp, c.comps.size() < 4 ? 0xFFFFFFFFu : 1u);
    }
}

TEST(TruncateComponents, Bounds) {
    // 32 x 32 with luma 2 x 2 and chroma 1 x 1: a 2 x 2 MCU grid, luma 4 x 4 = 16 blocks, chroma 2
    // x 2 = 4.
    Parsed p = parse(cat({dqt(0), sof(0xC0, 32, 32, {{1, 0x22, 0}, {2, 0x11, 0}}), sos({1, 2})}));
    ASSERT_TRUE(p.result.ok());
    const JpegHeader& h = p.header;
    ASSERT_EQ(h.components[0].blocks_per_row, 4u);
    ASSERT_EQ(h.components[0].block_rows, 4u);
    ASSERT_EQ(h.mcuv, 2u);
    TruncateComponents t;
    t.init(h);
    ASSERT_EQ(t.info.size(), 2u);
    EXPECT_EQ(t.info[0].rows, 4u);
    EXPECT_EQ(t.info[0].blocks, 16u);
    EXPECT_EQ(t.info[1].blocks, 4u);
    EXPECT_EQ(t.mcuh, 2u);
    struct Case {
        uint32_t luma_dpos, chroma_dpos, luma_rows, luma_blocks, chroma_rows;
    } cases[] = {{4, 0, 2, 5, 1}, {8, 3, 4, 9, 2}, {0, 1, 2, 1, 1}, {15, 2, 4, 16, 2}, {1000, 1000, 4, 1001, 2}};
    for (const auto& c : cases) {
        ASSERT_TRUE(t.set_truncation_bounds(h, {c.luma_dpos, c.chroma_dpos, 0, 0}).ok());
        EXPECT_EQ(t.info[0].rows, c.luma_rows) << c.luma_dpos;
        EXPECT_EQ(t.info[0].blocks, c.luma_blocks) << c.luma_dpos;
        EXPECT_EQ(t.info[1].rows, c.chroma_rows) << c.chroma_dpos;
    }
    // A frame whose parse ended without a scan has no geometry.
    Parsed frame_only = parse(cat({dqt(0), sof(0xC0, 32, 32, {{1, 0x11, 0}})}));
    ASSERT_TRUE(frame_only.result.ok());
    TruncateComponents u;
    u.init(frame_only.header);
    // Bounds need the component geometry that only a parse reaching SOS gives, so they fail with
    // the incomplete-components message.
    auto s = u.set_truncation_bounds(frame_only.header, {0, 0, 0, 0});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(first_line(s.error().message()), "header contains incomplete information (components)");
}

}  // namespace
}  // namespace ostvan
