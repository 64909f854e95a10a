// The scan writer against outside oracles, with no legacy encoder involved:
// the JPEG codec's parser gives the coefficients of every file of its
// real-producer corpus, and the writer must give back that file's scan bytes;
// jpegtran's progressive and multi-scan versions of those files
// (ostvan/tests/fixtures.sh) must come back byte for byte from the source
// file's coefficients and their own headers; the independent writer's bare
// partition streams decode to the JPEG codec's coefficients and write back
// their file's scan bytes row by row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "fixture_files.h"
#include "jpeg/jpeg_write.h"
#include "jpeg/parser.h"
#include "packet_source.h"
#include "structs/row_decoder.h"
#include "support.h"

namespace ostvan {
namespace {

namespace fs = std::filesystem;
using test::files_in;
using test::read_file;
using Bytes = std::vector<uint8_t>;

fs::path corpus_dir() {
    const char* env = std::getenv("ZARN_JPEG_FIXTURES");
    return env ? fs::path(env) : fs::path(ZARN_JPEG_CORPUS);
}

// The sanitized build takes every `n`-th file of a large set.
bool sampled(size_t index, size_t n) { return !zarn::test::kSanitized || index % n == 0; }

// Whole-component images from the JPEG codec's planes (zigzag blocks).
std::vector<BlockBasedImage> images_of(const JpegHeader& h, const zarn::jpg::Jpeg& j) {
    std::vector<BlockBasedImage> images;
    const uint32_t luma_rows = h.components[0].block_rows;
    for (uint32_t c = 0; c < h.component_count; ++c) {
        const FrameComponent& fc = h.components[c];
        EXPECT_EQ(j.components[c].blocks_per_row, fc.blocks_per_row) << "component " << c;
        EXPECT_EQ(j.planes[c].size(), fc.block_count) << "component " << c;
        auto image = BlockBasedImage::create(h, c, 0, luma_rows, fc.block_count);
        EXPECT_TRUE(image.ok());
        if (!image.ok()) return {};
        for (const auto& zz : j.planes[c]) {
            AlignedBlock b;
            for (unsigned k = 0; k < 64; ++k) b.raw[ZIGZAG_TO_TRANSPOSED[k]] = zz[k];
            EXPECT_TRUE(image.value().append_block(b).ok());
        }
        images.push_back(std::move(image).value());
    }
    return images;
}

// The fill of a file's scans as the container's pad bit: ones, zeros, or
// none that one bit describes.
std::optional<uint8_t> pad_of(const zarn::jpg::Jpeg& j) {
    bool any = false, zeros = true;
    for (const auto& part : j.parts)
        if (const auto* scan = std::get_if<zarn::jpg::Scan>(&part))
            for (const auto& p : scan->pads) {
                any = true;
                zeros = zeros && p.bits == 0;
            }
    if (!any) return 0xFF;
    if (zeros) return 0x00;
    return std::nullopt;
}

struct Written {
    std::string refused;  // the legacy header parser's refusal of the file
    uint32_t scans = 0;
};

// Writes every scan of `file` from the coefficients of `coef` with the
// file's own headers, comparing each with the file's scan bytes.
Written check_scans(const Bytes& file, const zarn::jpg::Jpeg& coef, uint8_t pad) {
    Written w;
    auto h = std::make_unique<JpegHeader>();
    ReconstructionInfo rinfo;
    rinfo.pad_bit = pad;
    std::vector<BlockBasedImage> images;
    size_t pos = 2;
    for (uint32_t scan = 0;; ++scan) {
        SliceReader reader(file.data() + pos, file.size() - pos);
        auto more = h->parse(reader, DecoderFeatures{});
        if (!more.ok()) {
            if (scan == 0) w.refused = more.error().message().substr(0, more.error().message().find('\n'));
            else ADD_FAILURE() << "scan " << scan << ": " << more.error().message();
            return w;
        }
        if (!more.value()) return w;
        pos += reader.position();
        if (scan == 0) {
            if (h->component_count > 3) {
                w.refused = "four components";
                return w;
            }
            rinfo.truncate_components.init(*h);
            images = images_of(*h, coef);
            if (images.empty()) return w;
        }
        auto out = jpeg_write_entire_scan(images, *h, rinfo, scan);
        if (!out.ok()) {
            ADD_FAILURE() << "scan " << scan << ": " << out.error().message();
            return w;
        }
        const Bytes& got = out.value();
        const size_t n = got.size();
        size_t diff = 0;
        while (diff < n && pos + diff < file.size() && got[diff] == file[pos + diff]) ++diff;
        if (diff < n || pos + n + 1 >= file.size() || file[pos + n] != 0xFF || file[pos + n + 1] == 0 ||
            (file[pos + n + 1] >= 0xD0 && file[pos + n + 1] <= 0xD7)) {
            ADD_FAILURE() << "scan " << scan << " (Ss " << int{h->spectral_start} << " Se " << int{h->spectral_end}
                          << " Ah " << int{h->approx_high} << " Al " << int{h->approx_low} << ", "
                          << h->scan_component_count << " components): " << n << " bytes written, first difference at "
                          << diff;
            return w;
        }
        pos += n;
        ++w.scans;
    }
}

// The baseline scan written by partitions of whole MCU rows, each with its
// own writer that starts with its predecessor's overhang bits and DC
// predictors, as the partitions of a container are; the partitions' images
// merge back into the whole.
void check_partitions(const Bytes& file, const zarn::jpg::Jpeg& coef, uint8_t pad, uint32_t count) {
    auto h = std::make_unique<JpegHeader>();
    SliceReader reader(file.data() + 2, file.size() - 2);
    ASSERT_TRUE(h->parse(reader, DecoderFeatures{}).ok());
    const size_t start = 2 + reader.position();
    ReconstructionInfo rinfo;
    rinfo.pad_bit = pad;
    rinfo.truncate_components.init(*h);
    const std::vector<BlockBasedImage> whole = images_of(*h, coef);
    const uint32_t n = h->component_count, mcuv = h->mcuv, luma_rows = h->components[0].block_rows;
    const uint32_t per_mcu_row = luma_rows / mcuv;
    std::array<uint32_t, 4> coded_rows{};
    for (uint32_t c = 0; c < n; ++c) coded_rows[c] = h->components[c].block_rows;

    std::vector<std::vector<BlockBasedImage>> parts;
    Bytes joined;
    uint8_t overhang = 0;
    unsigned overhang_bits = 0;
    std::array<int16_t, 4> last_dc{};
    for (uint32_t p = 0; p < count; ++p) {
        const uint32_t s = p * mcuv / count * per_mcu_row, e = (p + 1) * mcuv / count * per_mcu_row;
        const bool last = p + 1 == count;
        std::vector<BlockBasedImage> images;
        for (uint32_t c = 0; c < n; ++c) {
            const uint64_t b = h->components[c].block_count;
            auto image = BlockBasedImage::create(*h, c, s, e, h->components[c].block_count);
            ASSERT_TRUE(image.ok());
            for (uint64_t i = b * s / luma_rows; i < b * e / luma_rows; ++i)
                ASSERT_TRUE(image.value().append_block(whole[c].get_block(static_cast<uint32_t>(i))).ok());
            images.push_back(std::move(image).value());
        }
        JpegIncrementalWriter writer(*h, rinfo, 0, BitWriter(overhang, overhang_bits), last_dc);
        for (uint32_t step = 0;; ++step) {
            const RowSpec spec = RowSpec::get_row_spec_from_index(step, images, mcuv, coded_rows);
            if (spec.done || (spec.luma_row >= e && !last)) break;
            if (spec.luma_row < s || spec.skip) continue;
            auto r = writer.process_row(spec.mcu_row, spec.completes_mcu_row, images);
            ASSERT_TRUE(r.ok()) << r.error().message();
        }
        writer.writer().emit_whole_bytes();
        overhang = writer.writer().partial_byte();
        overhang_bits = writer.writer().partial_bits();
        last_dc = writer.last_dc();
        writer.writer().flush();
        const Bytes& out = writer.writer().data();
        joined.insert(joined.end(), out.begin(), out.end());
        parts.push_back(std::move(images));
    }
    ASSERT_LE(start + joined.size(), file.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), file.begin() + static_cast<std::ptrdiff_t>(start)))
        << count << " partitions";
    for (uint32_t c = 0; c < n; ++c) {
        auto merged = BlockBasedImage::merge(parts, c);
        ASSERT_TRUE(merged.ok()) << merged.error().message();
        const BlockBasedImage& m = merged.value();
        ASSERT_EQ(m.size(), whole[c].size());
        EXPECT_EQ(m.dpos_offset(), 0u);
        EXPECT_EQ(m.block_width(), whole[c].block_width());
        for (uint32_t i = 0; i < m.size(); ++i) ASSERT_EQ(m.get_block(i).raw, whole[c].get_block(i).raw) << i;
        for (const auto& images : parts) EXPECT_EQ(images[c].size(), 0u);
    }
}

// Every file of the producer corpus whose header the legacy format takes:
// its scans from the JPEG codec's coefficients; baseline files also in two
// and three partitions.
TEST(ScanWriterOracle, ProducerCorpusScansFromItsCoefficients) {
    const auto files = files_in(corpus_dir() / "accept", ".jpg");
    ASSERT_GE(files.size(), 150u) << "no JPEG corpus in " << corpus_dir() << ": run tests/jpeg/fixtures.sh";
    std::map<std::string, int> table;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!sampled(i, 8)) continue;
        SCOPED_TRACE(files[i].filename().string());
        const Bytes file = read_file(files[i]);
        const auto coef = zarn::jpg::parse_with(file, nullptr, 1);
        ASSERT_TRUE(coef) << "the JPEG codec refuses a file of its accepted corpus";
        const auto pad = pad_of(*coef);
        if (!pad) {
            ++table["fill bits neither all ones nor all zeros"];
            continue;
        }
        const Written w = check_scans(file, *coef, *pad);
        if (!w.refused.empty()) {
            ++table["refused: " + w.refused];
            continue;
        }
        ASSERT_GE(w.scans, 1u);
        if (w.scans > 1) {
            ++table["several scans, written whole"];
            continue;
        }
        ++table["baseline, whole and in 2 and 3 partitions"];
        for (uint32_t count : {2u, 3u}) check_partitions(file, *coef, *pad, count);
    }
    for (const auto& [what, n] : table) std::printf("  %4d  %s\n", n, what.c_str());
    EXPECT_GE(table["baseline, whole and in 2 and 3 partitions"], zarn::test::kSanitized ? 10 : 100);
}

// jpegtran's progressive (with and without restart markers), multi-scan
// sequential and band-and-approximation versions of the corpus: every scan
// from the source file's coefficients with the derived file's headers.
TEST(ScanWriterOracle, JpegtranProgressiveAndMultiScanFiles) {
    const fs::path derived = fs::path(OSTVAN_FIXTURES) / "derived";
    const auto files = files_in(derived, ".jpg");
    ASSERT_GE(files.size(), 400u) << "no derived files in " << derived << ": run ostvan/tests/fixtures.sh";
    std::map<std::string, int> table;
    std::map<std::string, std::unique_ptr<zarn::jpg::Jpeg>> sources;
    for (size_t i = 0; i < files.size(); ++i) {
        // Each source has its four versions side by side: sampled by source.
        if (!sampled(i / 4, 8)) continue;
        const std::string name = files[i].filename().string();
        SCOPED_TRACE(name);
        const size_t dot = name.find('.');
        const std::string stem = name.substr(0, dot), kind = name.substr(dot + 1, name.rfind('.') - dot - 1);
        auto& src = sources[stem];
        if (!src) {
            const auto coef = zarn::jpg::parse_with(read_file(corpus_dir() / "accept" / (stem + ".jpg")), nullptr, 1);
            ASSERT_TRUE(coef) << "source " << stem;
            src = std::make_unique<zarn::jpg::Jpeg>(*coef);
        }
        const Written w = check_scans(read_file(files[i]), *src, 0xFF);
        if (!w.refused.empty()) {
            ++table["refused: " + w.refused];
            continue;
        }
        ++table[kind + " files"];
        table[kind + " scans"] += static_cast<int>(w.scans);
    }
    for (const auto& [what, n] : table) std::printf("  %5d  %s\n", n, what.c_str());
    for (const char* kind : {"prog", "progrst", "seq", "bands"})
        EXPECT_GE(table[std::string(kind) + " files"], zarn::test::kSanitized ? 8 : 100) << kind;
}

// The independent writer's bare partition streams: decoded, they hold the
// JPEG codec's coefficients of their file, and written row by row as the
// rows are decoded, they give back the file's scan bytes.
TEST(ScanWriterOracle, WriterPartitionStreamsGiveBackTheirScans) {
    const fs::path dir(OSTVAN_WRITER_FIXTURES);
    const auto streams = files_in(dir, ".rows");
    ASSERT_GE(streams.size(), 9u) << "no writer fixtures in " << dir << ": run ostvan/tests/writer/make_fixtures.sh";
    for (const auto& rows : streams) {
        SCOPED_TRACE(rows.filename().string());
        fs::path jpg = rows;
        jpg.replace_extension(".jpg");
        const Bytes file = read_file(jpg);
        const auto coef = zarn::jpg::parse_with(file, nullptr, 1);
        ASSERT_TRUE(coef);
        const auto pad = pad_of(*coef);
        ASSERT_TRUE(pad);
        auto h = std::make_unique<JpegHeader>();
        SliceReader reader(file.data() + 2, file.size() - 2);
        ASSERT_TRUE(h->parse(reader, DecoderFeatures{}).ok());
        const size_t start = 2 + reader.position();
        ReconstructionInfo rinfo;
        rinfo.pad_bit = *pad;
        rinfo.truncate_components.init(*h);
        const auto qts = QuantizationTables::construct_quantization_tables(*h);
        JpegIncrementalWriter writer(*h, rinfo, 0);
        test::Source src(read_file(rows), {1, 7, 300, 65536});
        auto r = ostvan_decode_row_range(
            qts, *h, rinfo.truncate_components, src, {0, h->components[0].block_rows, true, file.size()}, {},
            [&](const RowSpec& spec, std::vector<BlockBasedImage>& images) -> Status {
                return writer.process_row(spec.mcu_row, spec.completes_mcu_row, images).ok()
                           ? Status{}
                           : err_exit_code(42, "process_row failed");
            });
        ASSERT_TRUE(r.ok()) << r.error().message();
        const auto expected = images_of(*h, *coef);
        for (uint32_t c = 0; c < h->component_count; ++c) {
            ASSERT_EQ(r.value().images[c].size(), expected[c].size());
            for (uint32_t b = 0; b < expected[c].size(); ++b)
                ASSERT_EQ(r.value().images[c].get_block(b).raw, expected[c].get_block(b).raw)
                    << "component " << c << " block " << b;
        }
        writer.writer().flush();
        const Bytes& out = writer.writer().data();
        ASSERT_LE(start + out.size() + 2, file.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + static_cast<std::ptrdiff_t>(start)));
        EXPECT_EQ(file[start + out.size()], 0xFF);
        EXPECT_EQ(file[start + out.size() + 1], 0xD9);
    }
}

}  // namespace
}  // namespace ostvan
