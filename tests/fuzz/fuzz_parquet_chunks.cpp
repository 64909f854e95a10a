// The footer reader on any bytes, then the page walk of every chunk it finds:
// both must refuse or give records that lie inside the input.
#include <cstdint>
#include <cstdlib>

#include "parquet/meta.h"

using namespace zarn::parquet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto meta = chunks(data, size);
    if (!meta) return 0;
    for (const Chunk& c : meta->chunks) {
        if (c.codec > 8 || (c.codec < 8 && static_cast<uint32_t>(c.codec_value) != c.codec)) std::abort();
        auto ps = pages(data, size, c);
        if (!ps) continue;
        uint64_t at = static_cast<uint64_t>(c.start);
        for (const Page& p : *ps) {
            if (p.header_offset != at || p.data_offset <= p.header_offset || p.page_type < 0) std::abort();
            at = p.data_offset + static_cast<uint64_t>(p.compressed_size);
            if (at > size) std::abort();
        }
        if (at != static_cast<uint64_t>(c.start) + static_cast<uint64_t>(c.compressed_size)) std::abort();
    }
    return 0;
}
