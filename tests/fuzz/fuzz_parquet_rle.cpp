// Run streams from any bytes: byte 0 is the bit width, bytes 1-2 the count
// expected, the rest the stream. What decodes must, cut to bw bits, re-encode
// and decode back to the same values with every writer family; a page's
// present values are counted from the same bytes as its definition levels.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "parquet/rle.h"

using namespace zarn::parquet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const unsigned bw = data[0] % 34;  // 33 must be refused
    const uint64_t count = data[1] | (uint64_t{data[2]} << 8);
    auto values = rle_decode(data + 3, size - 3, bw, count);
    if (bw > 32 && values) std::abort();
    if (values) {
        if (values->size() > count + 255) std::abort();
        values->resize(std::min<size_t>(values->size(), count));
        // An RLE run's value bytes may hold more than bw bits; the writers
        // only ever see indices of bw bits.
        const uint32_t mask = bw >= 32 ? 0xFFFFFFFFu : (1u << bw) - 1;
        for (uint32_t& v : *values) v &= mask;
        for (uint8_t w : {WRITER_GENERIC, WRITER_POLARS, WRITER_DUCKDB}) {
            const auto runs = *rle_encode_as(w, *values, bw);
            auto back = rle_decode(runs.data(), runs.size(), bw, values->size());
            if (!back || back->size() < values->size()) std::abort();
            back->resize(values->size());
            if (*back != *values) std::abort();
        }
    }

    Chunk chunk;
    chunk.max_def_level = static_cast<uint16_t>(data[0] & 7);
    chunk.max_rep_level = static_cast<uint16_t>(data[0] >> 6);
    Page page;
    page.page_type = (data[0] & 8) ? DATA_PAGE_V2 : DATA_PAGE;
    page.num_values = static_cast<int64_t>(count) - 16;
    page.num_nulls = data[1] & 31;
    auto present = present_values(data + 3, size - 3, chunk, page);
    if (present && page.num_values > 0 && *present > static_cast<uint64_t>(page.num_values)) std::abort();
    return 0;
}
