// Raw JPEG header bytes through the segment parser, scan after scan, with
// the truncation bounds and quantization tables of every parsed scan.
#include <cstddef>
#include <cstdint>

#include "jpeg/jpeg_header.h"
#include "jpeg/truncate_components.h"
#include "structs/quantization_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the switches and a truncation point.
    ostvan::DecoderFeatures f;
    f.reject_dqt_zero = data[0] & 1;
    f.accept_huffman_overflow = data[0] & 2;
    if (data[0] & 4) f.max_width = f.max_height = 4096;
    const uint32_t dpos = uint32_t{data[0]} * 37;
    ostvan::JpegHeader h;
    ostvan::SliceReader r(data + 1, size - 1);
    for (;;) {
        auto scan = h.parse(r, f);
        if (!scan.ok() || !scan.value()) break;
        (void)h.is_single_scan();
        ostvan::TruncateComponents t;
        t.init(h);
        (void)t.set_truncation_bounds(h, {dpos, dpos / 2, dpos / 3, 0xFFFFFFFFu});
        (void)ostvan::QuantizationTables::construct_quantization_tables(h);
    }
    return 0;
}
