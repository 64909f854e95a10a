// A compressed header section through read_compressed_ostvan_header, then
// through the later scans' header segments.
#include <cstddef>
#include <cstdint>

#include "structs/ostvan_header.h"

// The first four input bytes, read little-endian, become the declared JPEG size with the top four
// bits masked off, so it stays below 2^28; bytes 01 00 00 F0 give 0xF0000001, kept as 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t declared = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
    ostvan::DecoderFeatures f;
    auto header = ostvan::OstvanHeader::create();
    header->declared_jpeg_size = declared & 0x0FFFFFFF;
    if (!header->read_compressed_ostvan_header(data + 4, size - 4, f).ok()) return 0;
    // At most 1000 advances: the loop also ends on the first error or when no further segment is
    // reported.
    for (int i = 0; i < 1000; ++i) {
        auto more = header->advance_next_header_segment(f);
        if (!more.ok() || !more.value()) break;
    }
    return 0;
}
