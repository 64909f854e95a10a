// Page models from any bytes: the first three bytes describe the column and
// the page (physical type, page type, encoding, levels, value count), the
// rest is the decompressed page. A model given must restore the page exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "parquet/model.h"

using namespace zarn::parquet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4096) return 0;
    static constexpr int32_t kPageTypes[4] = {DATA_PAGE, DICTIONARY_PAGE, DATA_PAGE_V2, INDEX_PAGE};
    static constexpr int32_t kEncodings[4] = {0, 2, 8, 5};
    Chunk chunk;
    chunk.physical_type = data[0] & 7;
    chunk.max_def_level = (data[0] >> 3) & 3;
    chunk.max_rep_level = (data[0] >> 5) & 1;
    Page page;
    page.page_type = kPageTypes[data[1] & 3];
    page.encoding = kEncodings[(data[1] >> 2) & 3];
    page.num_nulls = (data[1] >> 4) & 7;
    page.num_values = data[2] * 4 + (data[1] >> 7);
    auto m = model(data + 3, size - 3, chunk, page);
    if (!m) return 0;
    if (m->header.empty() || m->header[0] > 6) std::abort();
    auto back = unmodel(m->header.data(), m->header.size(), m->body.data(), m->body.size());
    if (!back || back->size() != size - 3 || std::memcmp(back->data(), data + 3, size - 3) != 0) std::abort();
    return 0;
}
