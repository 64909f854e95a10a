// The row decoder over arbitrary partition bytes with a fixed header: an
// 83 x 61 image in 4:2:0 (luma 12 x 8 blocks, chroma 6 x 4, four MCU rows).
// The first byte picks the partition's rows, the DC wrap modes and a zero
// edge quantizer; the rest is the coded stream.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "span_source.h"
#include "structs/row_decoder.h"

namespace {

ostvan::JpegHeader make_header() {
    ostvan::JpegHeader h;
    h.component_count = 3;
    h.width = 83;
    h.height = 61;
    h.mcuh = 6;
    h.mcuv = 4;
    h.max_h = h.max_v = 2;
    for (uint32_t c = 0; c < 3; ++c) {
        ostvan::FrameComponent& f = h.components[c];
        const uint32_t s = c == 0 ? 2 : 1;
        f.h_samp = f.v_samp = s;
        f.blocks_per_row = 6 * s;
        f.block_rows = 4 * s;
        f.block_count = f.blocks_per_row * f.block_rows;
        f.index = c;
    }
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const ostvan::JpegHeader header = make_header();
    const uint8_t control = data[0];
    ostvan::TruncateComponents truncate;
    truncate.init(header);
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
    ostvan::fuzz::Span src(data + 1, size - 1);
    auto r = ostvan::ostvan_decode_row_range(qts, header, truncate, src, range, modes, nullptr);
    (void)r.ok();
    return 0;
}
