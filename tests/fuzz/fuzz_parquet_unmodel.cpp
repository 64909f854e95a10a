// Restoring pages from any model header and body: byte 0 is the header's
// length, the header follows, the body is the rest. Nothing may crash, and
// the page may not grow out of proportion to the input (a DuckDB run stream
// always ends in a whole block of 256 values).
#include <cstdint>
#include <cstdlib>

#include "parquet/model.h"

using namespace zarn::parquet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t header_len = data[0] < size ? data[0] : size - 1;
    const uint8_t* header = data + 1;
    const uint8_t* body = header + header_len;
    const size_t body_len = size - 1 - header_len;
    auto page = unmodel(header, header_len, body, body_len);
    if (page && page->size() > 8 * body_len + 2048) std::abort();
    return 0;
}
