// The row decoder over arbitrary partition bytes with a fixed header: an
// 83 x 61 image in 4:2:0 (luma 12 x 8 blocks, chroma 6 x 4, four MCU rows),
// every decoded MCU row written back as baseline scan bytes at once, as a
// baseline partition does. The first byte picks the partition's rows, the
// DC wrap modes, a zero edge quantizer and a progressive scan that the
// decoded images are then written as; the input's length picks a restart
// interval. The rest is the coded stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "jpeg/jpeg_write.h"
#include "span_source.h"
#include "structs/row_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

void segment(Bytes& out, uint8_t marker, const Bytes& body) {
    const size_t len = body.size() + 2;
    out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    out.insert(out.end(), body.begin(), body.end());
}

// Tables that code every symbol: 255 codes of 8 bits and one of 9.
Bytes every_symbol(uint8_t cls_slot) {
    Bytes b = {cls_slot, 0, 0, 0, 0, 0, 0, 0, 255, 1, 0, 0, 0, 0, 0, 0, 0};
    for (unsigned s = 0; s < 256; ++s) b.push_back(static_cast<uint8_t>(s));
    return b;
}

std::unique_ptr<ostvan::JpegHeader> make_header() {
    Bytes raw;
    Bytes dqt = {0};
    dqt.insert(dqt.end(), 64, 1);
    segment(raw, 0xDB, dqt);
    segment(raw, 0xC4, every_symbol(0x00));
    segment(raw, 0xC4, every_symbol(0x10));
    segment(raw, 0xC0, {8, 0, 61, 0, 83, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0});
    segment(raw, 0xDA, {3, 1, 0, 2, 0, 3, 0, 0, 63, 0});
    auto h = std::make_unique<ostvan::JpegHeader>();
    ostvan::SliceReader reader(raw.data(), raw.size());
    auto r = h->parse(reader, ostvan::DecoderFeatures{});
    if (!r.ok() || !r.value()) __builtin_trap();
    return h;
}

// Scans a progressive file could have: components, Ss, Se, Ah, Al.
struct ProgressiveScan {
    uint32_t count, first;
    uint8_t ss, se, ah, al;
};
constexpr ProgressiveScan kScans[] = {
    {3, 0, 0, 0, 0, 1}, {3, 0, 0, 0, 1, 0},  {1, 0, 1, 63, 0, 0}, {1, 1, 1, 5, 0, 1},
    {1, 0, 1, 63, 1, 0}, {1, 2, 6, 63, 0, 2}, {1, 2, 6, 63, 2, 1},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::unique_ptr<ostvan::JpegHeader> base = make_header();
    const uint8_t control = data[0];
    auto header = std::make_unique<ostvan::JpegHeader>(*base);
    header->restart_interval = static_cast<uint32_t>(size % 5);
    ostvan::ReconstructionInfo rinfo;
    rinfo.truncate_components.init(*header);
    rinfo.pad_bit = static_cast<uint8_t>(size % 3 == 0 ? 0xFF : 0x00);
    rinfo.restart_counts_present = size % 7 == 0;
    if (rinfo.restart_counts_present) rinfo.restart_counts = {static_cast<uint32_t>(size % 11)};
    std::vector<ostvan::QuantizationTables> qts(3);
    for (unsigned c = 0; c < 3; ++c) {
        auto& q = qts[c];
        for (unsigned i = 0; i < 64; ++i) {
            q.quantization_table[i] = static_cast<uint16_t>(1 + (i * (c + 3)) % 50);
            q.quantization_table_transposed[(i % 8) * 8 + i / 8] = q.quantization_table[i];
        }
        for (unsigned i = 0; i < 14; ++i) q.edge_noise_thresholds[i] = static_cast<uint8_t>((i + c) % 4);
    }
    if (control & 4) qts[0].quantization_table_transposed[8] = 0;
    // Whole image, the upper MCU rows, the lower ones as the last partition, none.
    static const ostvan::RowRange ranges[] = {{0, 8, true, 4096}, {0, 4, false, 4096}, {4, 8, true, 4096},
                                              {2, 2, false, 4096}};
    const ostvan::RowRange range = ranges[control & 3];
    const ostvan::DcWrapModes modes{(control & 8) != 0, (control & 16) != 0};
    ostvan::JpegIncrementalWriter writer(*header, rinfo, 0);
    ostvan::fuzz::Span src(data + 1, size - 1);
    auto r = ostvan::ostvan_decode_row_range(
        qts, *header, rinfo.truncate_components, src, range, modes,
        [&](const ostvan::RowSpec& spec, std::vector<ostvan::BlockBasedImage>& images) -> ostvan::Status {
            auto done = writer.process_row(spec.mcu_row, spec.completes_mcu_row, images);
            if (!done.ok()) return done.take_error();
            return {};
        });
    writer.writer().flush();
    const unsigned pick = control >> 5;
    if (!r.ok() || pick == 0) return 0;

    std::vector<std::vector<ostvan::BlockBasedImage>> parts(1);
    parts[0] = std::move(r.value().images);
    std::vector<ostvan::BlockBasedImage> merged;
    for (unsigned c = 0; c < 3; ++c) {
        auto m = ostvan::BlockBasedImage::merge(parts, c);
        if (!m.ok()) return 0;
        merged.push_back(std::move(m).value());
    }
    const ProgressiveScan& s = kScans[pick - 1];
    header->jpeg_type = ostvan::JpegType::Progressive;
    header->scan_component_count = s.count;
    for (uint32_t i = 0; i < s.count; ++i) header->scan_components[i] = s.first + i;
    header->spectral_start = s.ss;
    header->spectral_end = s.se;
    header->approx_high = s.ah;
    header->approx_low = s.al;
    auto scan = ostvan::jpeg_write_entire_scan(merged, *header, rinfo, 0);
    (void)scan.ok();
    return 0;
}
