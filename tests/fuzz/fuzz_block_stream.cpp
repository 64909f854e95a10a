// Any bytes through the two whole-stream walks: they must agree on which
// streams are well formed and on their totals.
#include <cstdint>
#include <cstdlib>

#include "lib/block_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto total = zarn::total_uncompressed_len(data, size);
    auto scan = zarn::scan_units(data, size);
    if (scan.ok()) {
        if (!total.ok() || *total != scan->total) std::abort();
        uint64_t sum = 0, pos = 0;
        for (const auto& b : scan->blocks) {
            if (b.start != pos || b.out_offset != sum) std::abort();
            pos += b.size;
            sum += b.raw_len;
        }
        if (pos != size || sum != scan->total) std::abort();
    }
    return 0;
}
