// The compressed header: inflation under the size limit, its sections, the
// embedded JPEG header and the partitions' bounds.
#include "structs/ostvan_header.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "jpeg_bytes.h"

namespace ostvan {
namespace {

using namespace ostvan::test;

// Appends `v` little-endian, lowest byte first, so 0x01020304 becomes 04 03 02 01; every length
// and value these builders write uses this order.
void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Keeps only the low 16 bits of `v`, low byte first; a row of 3 becomes 03 00.
void put_u16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Builds the "HDR" section: the tag, the raw header's length as a u32, then the raw JPEG bytes,
// which the reader returns unchanged in `rinfo.raw_jpeg_header`.
Bytes hdr(const Bytes& raw) {
    Bytes b = {'H', 'D', 'R'};
    put_u32(b, static_cast<uint32_t>(raw.size()));
    return cat({b, raw});
}

// One partition record as written by `hh`: its starting luma row and its segment size; the other
// record fields are fixed.
struct Handoff {
    uint16_t y;
    uint32_t segment;
};
// Builds one "HH" section. The count byte is the record count cut to 8 bits, and each record is 14
// bytes: u16 row, u32 segment size, overhang byte 0xA5 with 3 bits, then the DC values 1, 0xFFFF
// and 0x8000, which read back as 1, -1 and -32768.
Bytes hh(std::initializer_list<Handoff> records) {
    Bytes b = {'H', 'H', static_cast<uint8_t>(records.size())};
    for (const auto& r : records) {
        put_u16(b, r.y);
        put_u32(b, r.segment);
        b.insert(b.end(), {0xA5, 3});
        for (uint16_t dc : {uint16_t{1}, uint16_t{0xFFFF}, uint16_t{0x8000}}) put_u16(b, dc);
    }
    return b;
}

// `n` records starting at row 0, in one section.
Bytes hh_of(unsigned n) {
    // Each 14-byte record holds row 0 (00 00), segment size 1 (01 00 00 00) and zeros for the
    // overhang and DC fields, so only the count differs between calls.
    Bytes b = {'H', 'H', static_cast<uint8_t>(n)};
    for (unsigned i = 0; i < n; ++i) b.insert(b.end(), {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return b;
}

// Builds a tagged section whose u32 length counts the bytes of `body`; the tests use it for FRS
// and GRB.
Bytes sized(const char* tag, const Bytes& body) {
    Bytes b(tag, tag + 3);
    put_u32(b, static_cast<uint32_t>(body.size()));
    return cat({b, body});
}

// The u32 after "CRS" counts values, not bytes, so `crs({1, 2})` is 3 + 4 + 8 bytes long.
Bytes crs(std::initializer_list<uint32_t> values) {
    Bytes b = {'C', 'R', 'S'};
    put_u32(b, static_cast<uint32_t>(values.size()));
    for (uint32_t v : values) put_u32(b, v);
    return b;
}

// Always writes 7 and 8 first and only varies `third` and the four positions; a `third` of 255 is
// read back as `eee_third`, while 300 is refused.
Bytes eee(uint32_t third, std::array<uint32_t, 4> dpos) {
    Bytes b = {'E', 'E', 'E'};
    put_u32(b, 7);
    put_u32(b, 8);
    put_u32(b, third);
    for (uint32_t d : dpos) put_u32(b, d);
    return b;
}

// zlib (Debian's, the library Python's zlib module binds) at its default level.
Bytes deflated(const Bytes& data) {
    // `compressBound` sizes the buffer for the worst case; `len` then shrinks to the bytes
    // actually written.
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    out.resize(len);
    return out;
}

// A zlib stream of stored blocks written by hand, `block` bytes a block.
Bytes stored(const Bytes& data, size_t block = 65535) {
    // 0x78 0x01 is a zlib header whose 16-bit value, 30721, is a multiple of 31 as the format
    // requires.
    Bytes out = {0x78, 0x01};
    size_t at = 0;
    // A do-while so that empty data still gets one final, empty stored block.
    do {
        const size_t n = std::min(block, data.size() - at);
        // The block header byte is 1 only on the last block, setting the final-block bit; the
        // block type bits stay 00, meaning stored.
        out.push_back(at + n == data.size() ? 1 : 0);
        put_u16(out, static_cast<uint32_t>(n));
        // NLEN is the one's complement of LEN; for a 5-byte block that is FA FF.
        put_u16(out, static_cast<uint32_t>(~n & 0xFFFF));
        out.insert(out.end(), data.begin() + at, data.begin() + at + n);
        at += n;
    } while (at < data.size());
    uint32_t a = 1, b = 0;
    // Adler-32 over the uncompressed data, modulo 65521. For the single byte 0x01, a = 2 and b =
    // 2, giving 0x00020002.
    for (uint8_t c : data) a = (a + c) % 65521, b = (b + a) % 65521;
    const uint32_t adler = b << 16 | a;
    // Unlike the section fields, the checksum is written big-endian, as zlib expects.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(adler >> (8 * i)));
    return out;
}

// A freshly created header paired with the status of one read.
struct Read {
    std::unique_ptr<OstvanHeader> header = OstvanHeader::create();
    Status status;
};

// `declared_jpeg_size` must be set before the read: the reader refuses sizes above 128 MiB and
// uses it to derive the last segment's size after an early end of file.
Read read(const Bytes& section, DecoderFeatures f = {}, uint32_t declared = 100000) {
    Read r;
    r.header->declared_jpeg_size = declared;
    r.status = r.header->read_compressed_ostvan_header(section.data(), section.size(), f);
    return r;
}

// Error messages carry "\n at ..." location lines after the first line, so the tests compare only
// the first line.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The trailing FF D9 is not part of what the header parser consumes; with no GRB section, it
// becomes the garbage data.
const Bytes kRaw = cat({gray_header(64, 40), {0xFF, 0xD9}});  // 8x5 blocks; EOI after the scan's header

TEST(CompressedHeader, ReadsTheSections) {
    const Bytes inflated = cat({hdr(kRaw), hh({{0, 100}, {2, 200}}), crs({1, 2}),
                                sized("FRS", {9}), {'P', '0', 'D', 0x7F}, hh({{3, 300}, {4, 400}}),
                                crs({3}), sized("GRB", {1, 2, 3})});
    // The same sections as one compressed stream, as one stored block and as 5-byte stored blocks,
    // so that tag and field reads crossing block boundaries are exercised.
    for (const Bytes& section : {deflated(inflated), stored(inflated), stored(inflated, 5)}) {
        Read r = read(cat({section, {0xDE, 0xAD}}));  // bytes behind the stream are ignored
        ASSERT_TRUE(r.status.ok()) << r.status.error().message();
        const OstvanHeader& h = *r.header;
        EXPECT_EQ(h.rinfo.raw_jpeg_header, kRaw);
        EXPECT_EQ(h.raw_jpeg_header_read_index, gray_header(64, 40).size());
        // CRS values from both sections are appended in order: {1, 2} then {3}.
        EXPECT_EQ(h.rinfo.restart_counts, (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_TRUE(h.rinfo.restart_counts_present);
        EXPECT_EQ(h.rinfo.restart_errors, Bytes{9});
        EXPECT_EQ(h.rinfo.pad_bit, 0x7F);
        EXPECT_EQ(h.rinfo.garbage_data, (Bytes{1, 2, 3}));
        EXPECT_FALSE(h.rinfo.early_eof);
        ASSERT_EQ(h.thread_handoffs.size(), 4u);
        // Ends chain within a section only; the last ends at the luma rows (5).
        const uint32_t starts[] = {0, 2, 3, 4}, ends[] = {2, 0, 4, 5}, sizes[] = {100, 200, 300, 400};
        // The first section's records start at 0 and 2, so the first ends at 2 and the second,
        // being its section's last, ends at 0; the second section's last record ends at the
        // image's 5 luma rows.
        for (int i = 0; i < 4; ++i) {
            const ThreadHandoff& t = h.thread_handoffs[i];
            EXPECT_EQ(t.luma_y_start, starts[i]) << i;
            EXPECT_EQ(t.luma_y_end, ends[i]) << i;
            EXPECT_EQ(t.segment_size, sizes[i]) << i;
            EXPECT_EQ(t.overhang_byte, 0xA5);
            EXPECT_EQ(t.num_overhang_bits, 3);
            EXPECT_EQ(t.last_dc, (std::array<int16_t, 3>{1, -1, -32768}));
        }
        EXPECT_EQ(h.jpeg_header.width, 64u);
        // 40 pixels in 8-row blocks gives the 5 rows.
        EXPECT_EQ(h.rinfo.truncate_components.info[0].rows, 5u);
    }
}

TEST(CompressedHeader, DefaultsAndClamping) {
    {  // no GRB: the garbage is FF D9; GRB with n = 0 empties it; trailing "HH" ends the sections
        // The bare "HH" with no count byte still parses; the comment above has the reader treat it
        // as the end of the sections.
        Read plain = read(deflated(cat({hdr(kRaw), hh({{0, 1}}), {'H', 'H'}})));
        ASSERT_TRUE(plain.status.ok()) << plain.status.error().message();
        EXPECT_EQ(plain.header->rinfo.garbage_data, (Bytes{0xFF, 0xD9}));
        Read empty = read(deflated(cat({hdr(kRaw), hh({{0, 1}}), sized("GRB", {})})));
        ASSERT_TRUE(empty.status.ok());
        EXPECT_TRUE(empty.header->rinfo.garbage_data.empty());
    }
    {  // rows past the image clamp to it
        // Row 9 clamps to 5, so the record starting at 3 ends at the clamped 5 and the last record
        // is empty, spanning 5 to 5.
        Read r = read(deflated(cat({hdr(kRaw), hh({{0, 1}, {3, 1}, {9, 1}})})));
        ASSERT_TRUE(r.status.ok()) << r.status.error().message();
        const auto& t = r.header->thread_handoffs;
        EXPECT_EQ(t[1].luma_y_end, 5u);
        EXPECT_EQ(t[2].luma_y_start, 5u);
        EXPECT_EQ(t[2].luma_y_end, 5u);
    }
}

TEST(CompressedHeader, EarlyEndOfFile) {
    // 4:2:0 32x32: luma 4x4 blocks, mcuv 2; luma stopped at block 4 -> 2 rows
    const Bytes raw = cat({dqt(0), sof(0xC0, 32, 32, {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}}), sos({1, 2, 3})});
    // The APP0 segment's length includes its 4-byte marker and length field, so `raw200` is
    // exactly 200 bytes, the HDR size used in the formula below.
    Bytes raw200 = cat({segment(0xE0, Bytes(200 - raw.size() - 4, 0)), raw});
    ASSERT_EQ(raw200.size(), 200u);
    // A declared size of 1000 with 10 garbage bytes and a first segment of 500 leaves 288 for the
    // last segment.
    Read r = read(deflated(cat({hdr(raw200), eee(255, {4, 0, 0, 0}), hh({{0, 500}, {1, 400}}),
                                sized("GRB", Bytes(10, 0))})),
                  {}, 1000);
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    const OstvanHeader& h = *r.header;
    EXPECT_TRUE(h.rinfo.early_eof);
    EXPECT_EQ(h.rinfo.eee_third, 255);
    EXPECT_EQ(h.rinfo.truncate_components.info[0].rows, 2u);
    EXPECT_EQ(h.rinfo.truncate_components.info[0].blocks, 5u);
    // B = 1000 - (10 + 200) - 2 - 500 = 288
    EXPECT_EQ(h.thread_handoffs[0].segment_size, 500u);
    EXPECT_EQ(h.thread_handoffs[1].segment_size, 288u);
    EXPECT_EQ(h.thread_handoffs[1].luma_y_end, 2u);
}

TEST(CompressedHeader, Refusals) {
    DecoderFeatures small;
    small.max_jpeg_size = 1 << 20;
    const Bytes ok = cat({hdr(kRaw), hh({{0, 1}})});
    const Bytes frame_only = cat({dqt(0), sof(0xC0, 8, 8, {{1, 0x11, 0}})});
    struct Case {
        const char* what;
        Bytes section;
        uint16_t code;
        const char* text;
        DecoderFeatures features = {};
        // Defaults to a declared size well under the limit, so only the one case that sets its own
        // triggers the size refusal.
        uint32_t declared = 100000;
    } cases[] = {
        {"no HDR", deflated(cat({{'H', 'D', 'X'}, ok})), 102, "HDR marker not found"},
        {"HDR length cut", deflated({'H', 'D', 'R', 1, 0}), 3, "failed to fill whole buffer"},
        {"HDR longer than the data", deflated(cat({{'H', 'D', 'R', 0xFF, 0xFF, 0xFF, 0xFF}, kRaw})), 3,
         "failed to fill whole buffer"},
        {"GRB of 4 GiB stated", deflated(cat({ok, {'G', 'R', 'B', 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}})), 3,
         "failed to fill whole buffer"},
        {"CRS of 4G values stated", deflated(cat({ok, {'C', 'R', 'S', 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}})), 3,
         "failed to fill whole buffer"},
        {"HH record cut", deflated(cat({ok, {'H', 'H', 1, 0, 0, 0}})), 3, "failed to fill whole buffer"},
        {"unknown tag", deflated(cat({ok, {'X', 'Y', 'Z'}})), 102, "unknown data found"},
        {"CRX", deflated(cat({ok, {'C', 'R', 'X'}})), 102, "unknown data found"},
        {"EEE third 300", deflated(cat({ok, eee(300, {0, 0, 0, 0})})), 1000, "number too large to fit in target type"},
        {"empty raw header", deflated(hdr({})), 42, "header contains incomplete information"},
        {"frame without scan", deflated(cat({hdr(frame_only), hh({{0, 1}})})), 42,
         "header contains incomplete information"},
        {"frame without scan, early EOF", deflated(cat({hdr(frame_only), hh({{0, 1}}), eee(0, {0, 0, 0, 0})})), 42,
         "header contains incomplete information"},
        {"no partitions", deflated(hdr(kRaw)), 102, "no partitions in the compressed header"},
        // A packet names its partition in four bits.
        {"17 partitions", deflated(cat({hdr(kRaw), hh_of(17)})), 102, "more than 16 partitions"},
        {"17 partitions in two sections", deflated(cat({hdr(kRaw), hh_of(9), hh_of(8)})), 102,
         "more than 16 partitions"},
        {"255 partitions", deflated(cat({hdr(kRaw), hh_of(255)})), 102, "more than 16 partitions"},
        {"rows going down", deflated(cat({hdr(kRaw), hh({{0, 1}, {3, 1}, {2, 1}})})), 102, "partitions out of order"},
        {"rows going down across sections", deflated(cat({hdr(kRaw), hh({{2, 1}}), hh({{1, 1}})})), 102,
         "partitions out of order"},
        {"damaged stream", Bytes{0x78, 0x9C, 0xFF, 0xFF, 0xFF}, 33, "invalid block type"},
        {"not zlib", Bytes{'H', 'D', 'R', 0, 0, 0, 0}, 33, "incorrect header check"},
        {"raw header refused", deflated(cat({hdr({0x12}), hh({{0, 1}})})), 42, "invalid header encountered"},
        {"declared size", deflated(ok), 102, "Only support images < 128 megs", {}, (128u << 20) + 1},
        {"inflates past the limit", deflated(cat({ok, sized("GRB", Bytes(small.max_jpeg_size, 0))})), 102,
         "Too big compressed header", small},
    };
    // Each refusal must match both the exit code and the first message line, and must carry at
    // least one location line.
    for (auto& c : cases) {
        Read r = read(c.section, c.features, c.declared);
        ASSERT_FALSE(r.status.ok()) << c.what;
        EXPECT_EQ(r.status.error().exit_code(), c.code) << c.what;
        EXPECT_EQ(first_line(r.status.error().message()), c.text) << c.what;
        // every step adds its location
        EXPECT_NE(r.status.error().message().find("\n at "), std::string::npos) << c.what;
    }
    // 16 partitions are accepted, in one section or split 8 and 8; one more is refused.
    EXPECT_TRUE(read(deflated(cat({hdr(kRaw), hh_of(16)}))).status.ok());
    EXPECT_TRUE(read(deflated(cat({hdr(kRaw), hh_of(8), hh_of(8)}))).status.ok());
    // The rows clamp before the order is checked: starts 6 and 5 both become 5.
    EXPECT_TRUE(read(deflated(cat({hdr(kRaw), hh({{0, 1}, {6, 1}, {5, 1}})}))).status.ok());
}

TEST(CompressedHeader, SizeLimits) {
    DecoderFeatures f;
    const Bytes stream = deflated(cat({hdr(kRaw), hh({{0, 1}})}));
    f.max_jpeg_size = 4096;
    Bytes section = stream;
    // The section's size counts the bytes behind the stream as well, so padding alone reaches the
    // 4096-byte limit.
    section.resize(4096, 0xEE);  // padded behind the stream to exactly the limit
    EXPECT_TRUE(read(section, f, 4096).status.ok());
    section.push_back(0xEE);
    Read over = read(section, f, 4096);
    ASSERT_FALSE(over.status.ok());
    EXPECT_EQ(over.status.error().exit_code(), 102);
    EXPECT_EQ(first_line(over.status.error().message()), "Too big compressed header");
    // Inflated data of exactly the limit is accepted; one byte more is not.
    const Bytes base = cat({hdr(kRaw), hh({{0, 1}}), {'G', 'R', 'B'}});
    for (uint32_t extra : {0u, 1u}) {
        f.max_jpeg_size = 1 << 16;
        // `n` makes base, 4-byte length and body total exactly 65536 when `extra` is 0, and 65537
        // when it is 1.
        const uint32_t n = f.max_jpeg_size - static_cast<uint32_t>(base.size()) - 4 + extra;
        Bytes inflated = base;
        put_u32(inflated, n);
        inflated.resize(inflated.size() + n, 0x55);
        Read r = read(deflated(inflated), f, 4096);
        EXPECT_EQ(r.status.ok(), extra == 0) << extra;
        if (extra) {
            EXPECT_EQ(first_line(r.status.error().message()), "Too big compressed header");
        }
    }
}

TEST(CompressedHeader, FurtherScanHeaders) {
    // A progressive header: segments of the second and third scans follow the first.
    const Bytes first = cat({dqt(0), sof(0xC2, 16, 16, {{1, 0x11, 0}}), sos({1}, 0, 0, 0x01)});
    // A DHT segment for AC table 0 (0x10) with a single one-bit code for symbol 0, then an AC scan
    // over bands 1 to 63.
    const Bytes second = cat({segment(0xC4, cat({{0x10, 1}, Bytes(15, 0), {0x00}})), sos({1}, 1, 63, 0x01)});
    // The last argument packs the successive-approximation bits, high nibble first, so 0x10 is a
    // DC refinement with `approx_high` 1.
    const Bytes third = sos({1}, 0, 0, 0x10);
    const Bytes tail = {0xFF, 0xD9};
    Read r = read(deflated(cat({hdr(cat({first, second, third, tail})), hh({{0, 1}})})));
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    OstvanHeader& h = *r.header;
    EXPECT_EQ(h.raw_jpeg_header_read_index, first.size());
    EXPECT_FALSE(h.jpeg_header.is_single_scan().value());
    // Each call parses the next scan's segments and moves the read index past them; it returns
    // false once no scan remains.
    EXPECT_TRUE(h.advance_next_header_segment({}).value());
    EXPECT_EQ(h.raw_jpeg_header_read_index, first.size() + second.size());
    EXPECT_TRUE(h.jpeg_header.table_present[1][0]);
    EXPECT_EQ(h.jpeg_header.spectral_start, 1);
    EXPECT_TRUE(h.advance_next_header_segment({}).value());
    EXPECT_EQ(h.jpeg_header.approx_high, 1);
    EXPECT_FALSE(h.advance_next_header_segment({}).value());
    // After the last call, the index also covers the 2-byte EOI.
    EXPECT_EQ(h.raw_jpeg_header_read_index, first.size() + second.size() + third.size() + 2);
}

}  // namespace
}  // namespace ostvan
