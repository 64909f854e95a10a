// The page header walk over any bytes: the first byte picks where the chunk
// starts, the chunk runs to the end; the walk must refuse or cover it exactly.
#include <cstdint>
#include <cstdlib>

#include "parquet/meta.h"

using namespace zarn::parquet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Chunk c;
    c.start = data[0] < size ? data[0] : 1;
    c.compressed_size = static_cast<int64_t>(size) - c.start;
    auto ps = pages(data, size, c);
    if (!ps) return 0;
    uint64_t at = static_cast<uint64_t>(c.start);
    for (const Page& p : *ps) {
        if (p.header_offset != at || p.data_offset <= p.header_offset || p.page_type < 0 || p.compressed_size < 0) {
            std::abort();
        }
        at = p.data_offset + static_cast<uint64_t>(p.compressed_size);
    }
    if (at != size) std::abort();
    return 0;
}
