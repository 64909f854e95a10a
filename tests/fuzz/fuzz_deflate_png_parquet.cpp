// Damaged PNG images and Parquet files through their walks: what the PNG
// opening or the Parquet walk describes must close to exactly the same
// bytes, serially and in parallel, and nothing may crash, hang or allocate
// out of proportion, however the chunks, footers, page headers or pages are
// damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deflate/produce.h"
#include "deflate/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zarn::deflate;
    if (data == nullptr) return 0;
    const View d(data, size);
    std::optional<Parts> parts;
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1A\n", 8) == 0) {
        parts = open_png(d, 0, false);
    } else if (size >= 12 && std::memcmp(data, "PAR1", 4) == 0 && std::memcmp(data + size - 4, "PAR1", 4) == 0) {
        // Depth 0 opens the pages on the worker pool, depth 1 one by one.
        parts = open_parquet(d, size % 2, false);
    } else {
        return 0;
    }
    if (!parts) return 0;
    const Reader r{parts->records, parts->plain, parts->raw, parts->count};
    for (bool parallel : {false, true}) {
        auto closed = close_inner_with(r, parallel, {});
        if (!closed || closed->size() != size || std::memcmp(closed->data(), data, size) != 0) std::abort();
    }
    return 0;
}
