// The row decoder: hand-coded one-block streams from the tests' own bool
// encoder, the DC wrap, the block image's reservation bounds, and the bare
// partition streams of the independent writer, which must decode to the
// coefficients it coded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "bool_encoder.h"
#include "packet_source.h"
#include "structs/row_decoder.h"

namespace ostvan {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One adaptive count per named branch, so a test spells out which branch
// codes each decision without sharing the decoder's storage.
struct Stream {
    test::BoolEncoder enc;
    std::map<std::string, test::Counts> branches;

    void bit(const std::string& branch, bool v) { enc.put(v, branches[branch]); }
    void bits(const std::string& prefix, std::initializer_list<int> vs) {
        int i = 0;
        for (int v : vs) bit(prefix + std::to_string(i++), v != 0);
    }
    // A k-bit tree value, most significant bit first, nodes from 1.
    void tree(const std::string& prefix, unsigned value, unsigned k) {
        unsigned node = 1;
        for (unsigned i = k; i-- > 0;) {
            const bool b = (value >> i) & 1;
            bit(prefix + std::to_string(node), b);
            node = 2 * node + b;
        }
    }
    Bytes finish() { return enc.finish(); }
};

// A one-component image of w x h blocks, quantizers q, whole image coded.
struct Gray {
    JpegHeader header;
    TruncateComponents truncate;
    std::vector<QuantizationTables> qts;

    Gray(uint32_t w, uint32_t h, uint16_t q = 1) {
        header.component_count = 1;
        FrameComponent& c = header.components[0];
        c.blocks_per_row = w;
        c.block_rows = h;
        c.block_count = w * h;
        header.mcuv = h;
        header.mcuh = w;
        truncate.init(header);
        QuantizationTables t;
        t.quantization_table.fill(q);
        t.quantization_table_transposed.fill(q);
        qts.push_back(t);
    }

    Result<RowRangeResult> decode(const Bytes& stream, uint64_t declared = 1 << 20) {
        test::Source src(stream);
        return ostvan_decode_row_range(qts, header, truncate, src,
                                       {0, header.components[0].block_rows, true, declared}, {}, nullptr);
    }
};

TEST(RowDecoder, DcWrapsBy2049) {
    struct Case {
        int32_t predicted, residual;
        int16_t dc;
    } cases[] = {
        {1000, 100, -949}, {-1000, -100, 949}, {1024, 0, 1024}, {-1024, 0, -1024},
        {1025, 0, -1024},  {-1025, 0, 1024},   {0, -5, -5},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_dc(c.predicted, c.residual), c.dc) << c.predicted << " " << c.residual;
}

// A first block with only DC 5: no 7x7 values, empty edges, DC exponent 3
// (outcomes 1, 1, 1, 0), sign 1 (positive) and residual bits 0, 1.
Bytes dc5_block() {
    Stream s;
    s.tree("n7x7/0/", 0, 6);
    s.tree("row/0/0/", 0, 3);
    s.tree("col/0/0/", 0, 3);
    s.bits("dc/0/exp/0/", {1, 1, 1, 0});
    s.bit("sign/0/1", true);
    s.bit("dc/0/res/1", false);
    s.bit("dc/0/res/0", true);
    return s.finish();
}

TEST(RowDecoder, HandCodedOneBlockStreams) {
    Gray g(1, 1);
    auto r = g.decode(dc5_block());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value().images.size(), 1u);
    ASSERT_EQ(r.value().images[0].size(), 1u);
    AlignedBlock want;
    want.raw[0] = 5;
    EXPECT_EQ(r.value().images[0].get_block(0).raw, want.raw);

    // A 7x7 count of 1 with its value at the first position (block index 9),
    // -2 coded as exponent 2, sign 0, residual 0; then DC 0.
    Stream s;
    s.tree("n7x7/0/", 1, 6);
    s.bits("coef/bin0/z0/exp/", {1, 1, 0});
    s.bit("sign/0/0", false);
    s.bit("coef/bin0/z0/res/0", false);
    s.tree("row/1/0/", 0, 3);  // end estimates: u = 1, v = 1; bin (1 + 3) / 7 = 0
    s.tree("col/1/0/", 0, 3);
    s.bit("dc/0/exp/0/0", false);
    auto r2 = g.decode(s.finish());
    ASSERT_TRUE(r2.ok()) << r2.error().message();
    AlignedBlock want2;
    want2.raw[9] = -2;
    EXPECT_EQ(r2.value().images[0].get_block(0).raw, want2.raw);
}

TEST(RowDecoder, InconsistentCountsFail) {
    Gray g(1, 1);
    {
        // Row edge count 2, then one value +1 and six zeros.
        Stream s;
        s.tree("n7x7/0/", 0, 6);
        s.tree("row/0/0/", 2, 3);
        s.bits("edge/1/0/exp/0/", {1, 0});
        s.bit("sign/0/0", true);
        for (int k = 1; k < 7; ++k) s.bit("edge/0/" + std::to_string(k) + "/exp/0/0", false);
        auto r = g.decode(s.finish());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), 7);
        EXPECT_EQ(r.error().message().substr(0, 18), "StreamInconsistent");
    }
    {
        // A 7x7 count of 50, then of 1 with 49 zero values.
        Stream s;
        s.tree("n7x7/0/", 50, 6);
        auto r = g.decode(s.finish());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), 7);
        EXPECT_EQ(r.error().message().substr(0, 20), "numNonzeros7x7 > 49\n");
    }
    {
        Stream s;
        s.tree("n7x7/0/", 1, 6);
        for (int z = 0; z < 49; ++z) s.bit("coef/bin0/z" + std::to_string(z) + "/exp/0", false);
        auto r = g.decode(s.finish());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), 7);
        EXPECT_EQ(r.error().message().substr(0, 32), "not enough nonzeros in 7x7 block");
    }
}

TEST(RowDecoder, ZeroEdgeQuantizerFailsOnlyWithANeighbour) {
    // Two blocks in a row, the second reads a column edge with the left
    // block present: a zero quantizer there is code 43, raised before the
    // edge value is read; the first block, without neighbours, decodes.
    Gray g(2, 1);
    g.qts[0].quantization_table_transposed[1] = 0;
    Stream s;
    s.tree("n7x7/0/", 0, 6);
    s.tree("row/0/0/", 0, 3);
    s.tree("col/0/0/", 0, 3);
    s.bit("dc/0/exp/0/0", false);
    s.tree("n7x7/0/", 0, 6);
    s.tree("row/0/0/", 0, 3);
    s.tree("col/0/0/", 1, 3);
    const Bytes stream = s.finish();
    auto r = g.decode(stream);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), 43);
    // With a quantizer the same stream gets to read the edge, whose zero
    // bits leave the count unmet.
    g.qts[0].quantization_table_transposed[1] = 1;
    auto r2 = g.decode(stream);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().exit_code(), 7);
}

TEST(RowDecoder, ShortStreamDecodesAsZeros) {
    // Zero bits make every count and value 0: all blocks decode, DC 0.
    Gray g(5, 3);
    auto r = g.decode(Bytes{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value().images[0].size(), 15u);
    for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(r.value().images[0].get_block(i).raw, EMPTY.raw);
}

TEST(RowDecoder, ReservationBoundsAndBudget) {
    // A header claiming 8192 x 8192 blocks of which 10 are coded reserves
    // only what can be appended.
    Gray big(8192, 8192);
    big.truncate.info[0] = {1, 10};
    auto r = big.decode(Bytes{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().images[0].size(), 10u);
    EXPECT_LE(r.value().images[0].capacity(), 10u + 8192u);

    // Budget: blocks that can be decoded against 8 x declared size + 65536.
    Gray g(300, 300);  // 90000 blocks
    auto refused = g.decode(Bytes{}, 3000);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().exit_code(), 2000);
    TruncateComponents t = g.truncate;
    EXPECT_TRUE(check_block_budget(t, (90000 - 65536) / 8).ok());
    EXPECT_FALSE(check_block_budget(t, (90000 - 65536) / 8 - 1).ok());

    // An append beyond the reservation adds nothing.
    auto img = BlockBasedImage::create(g.header, 0, 0, 1, 2);
    ASSERT_TRUE(img.ok());
    EXPECT_LE(img.value().capacity(), 300u);
    while (img.value().size() < img.value().capacity()) ASSERT_TRUE(img.value().append_block(EMPTY).ok());
    auto over = img.value().append_block(EMPTY);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().exit_code(), 2000);
}

TEST(RowDecoder, RefusesFourComponents) {
    Gray g(1, 1);
    g.header.component_count = 4;
    for (int c = 1; c < 4; ++c) g.header.components[c] = g.header.components[0];
    g.truncate.init(g.header);
    g.qts.resize(4, g.qts[0]);
    auto r = g.decode(Bytes{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), 42);
}

TEST(RowDecoder, EmptyRangeDecodesNothing) {
    Gray g(4, 4);
    test::Source src(dc5_block());
    auto r = ostvan_decode_row_range(g.qts, g.header, g.truncate, src, {2, 2, false, 1 << 20}, {}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().images[0].size(), 0u);
}

TEST(RowDecoder, RowOrderInterleavesComponents) {
    // 4:2:0: luma 2 rows an MCU row, chroma 1 each; two MCU rows, chroma 2
    // coded only in its first MCU row.
    JpegHeader h;
    h.component_count = 3;
    const uint32_t heights[] = {4, 2, 2};
    for (int c = 0; c < 3; ++c) {
        h.components[c].blocks_per_row = 1;
        h.components[c].block_rows = heights[c];
        h.components[c].block_count = heights[c];
    }
    std::vector<BlockBasedImage> images;
    for (unsigned c = 0; c < 3; ++c) images.push_back(BlockBasedImage::create(h, c, 0, 4, heights[c]).value());
    const std::array<uint32_t, 4> coded = {4, 2, 1, 0};
    struct Want {
        unsigned component;
        uint32_t luma_row, component_row, mcu_row;
        bool completes, skip, done;
    } want[] = {
        {2, 0, 0, 0, false, false, false}, {1, 0, 0, 0, false, false, false}, {0, 0, 0, 0, false, false, false},
        {0, 1, 1, 0, true, false, false},  {2, 2, 1, 1, false, true, false},  {1, 2, 1, 1, false, false, false},
        {0, 2, 2, 1, false, false, false}, {0, 3, 3, 1, true, false, false},  {2, 4, 2, 2, false, true, true},
    };
    for (uint32_t step = 0; step < std::size(want); ++step) {
        const RowSpec r = RowSpec::get_row_spec_from_index(step, images, 2, coded);
        const Want& w = want[step];
        EXPECT_EQ(r.component, w.component) << step;
        EXPECT_EQ(r.luma_row, w.luma_row) << step;
        EXPECT_EQ(r.component_row, w.component_row) << step;
        EXPECT_EQ(r.mcu_row, w.mcu_row) << step;
        EXPECT_EQ(r.completes_mcu_row, w.completes) << step;
        EXPECT_EQ(r.skip, w.skip) << step;
        EXPECT_EQ(r.done, w.done) << step;
    }
}

TEST(RowDecoder, RowCallbackFailureEndsTheRange) {
    Gray g(2, 3);
    test::Source src(Bytes{});
    int calls = 0;
    auto r = ostvan_decode_row_range(g.qts, g.header, g.truncate, src, {0, 3, true, 1 << 20}, {},
                                     [&](const RowSpec& spec, std::vector<BlockBasedImage>& images) -> Status {
                                         ++calls;
                                         EXPECT_EQ(images[0].size(), 2u * (spec.component_row + 1));
                                         if (spec.component_row == 1) return OstvanError(103, "receiver gone");
                                         return {};
                                     });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), 103);
    EXPECT_EQ(calls, 2);
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every bare partition stream of the independent writer decodes, as the one
// partition of the whole image, to the coefficients it coded.
TEST(RowDecoder, WriterPartitionStreamsDecodeToTheirCoefficients) {
    const fs::path dir(OSTVAN_WRITER_FIXTURES);
    std::vector<fs::path> streams;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".rows") streams.push_back(e.path());
    std::sort(streams.begin(), streams.end());
    ASSERT_FALSE(streams.empty()) << "no writer fixtures in " << dir << ": run ostvan/tests/writer/make_fixtures.sh";
    for (const auto& rows : streams) {
        SCOPED_TRACE(rows.filename().string());
        fs::path jpg = rows, coef = rows;
        jpg.replace_extension(".jpg");
        coef.replace_extension(".coef");
        const Bytes file = read_file(jpg), stream = read_file(rows), want = read_file(coef);
        JpegHeader header;
        SliceReader reader(file.data() + 2, file.size() - 2);
        auto scan = header.parse(reader, DecoderFeatures{});
        ASSERT_TRUE(scan.ok() && scan.value());
        TruncateComponents truncate;
        truncate.init(header);
        const auto qts = QuantizationTables::construct_quantization_tables(header);
        test::Source src(stream, {1, 7, 300, 65536});
        size_t rows_seen = 0;
        auto r = ostvan_decode_row_range(
            qts, header, truncate, src, {0, header.components[0].block_rows, true, file.size()}, {},
            [&](const RowSpec&, std::vector<BlockBasedImage>&) -> Status {
                ++rows_seen;
                return {};
            });
        ASSERT_TRUE(r.ok()) << r.error().message();
        size_t at = 0, total_rows = 0;
        for (uint32_t c = 0; c < header.component_count; ++c) {
            const BlockBasedImage& img = r.value().images[c];
            const uint32_t count = header.components[c].block_count;
            total_rows += header.components[c].block_rows;
            ASSERT_EQ(img.size(), count) << "component " << c;
            ASSERT_LE(at + size_t{count} * 128, want.size());
            for (uint32_t b = 0; b < count; ++b, at += 128) {
                std::array<int16_t, 64> expect;
                for (int i = 0; i < 64; ++i)
                    expect[i] = static_cast<int16_t>(want[at + 2 * i] | want[at + 2 * i + 1] << 8);
                ASSERT_EQ(img.get_block(b).raw, expect) << "component " << c << " block " << b;
            }
        }
        EXPECT_EQ(at, want.size());
        EXPECT_EQ(rows_seen, total_rows);
    }
}

}  // namespace
}  // namespace ostvan
