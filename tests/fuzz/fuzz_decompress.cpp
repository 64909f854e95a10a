// Any bytes through the decompression driver: every entry point must return
// a value or an error, and the entry points must agree with each other.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/decompress.h"
#include "walks_only.h"
#include "zarn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (zarn::fuzz::holds_cold(data, size)) return 0;
    auto whole = zarn::decompress(data, size);
    auto len = zarn::decompressed_len(data, size);
    if (whole.ok()) {
        // A restored object fits a buffer of exactly its size, and not one byte less.
        std::vector<uint8_t> exact(whole->size());
        auto into = zarn::decompress_into(data, size, exact.data(), exact.size());
        if (!into.ok() || *into != whole->size() || exact != *whole) std::abort();
        if (!whole->empty()) {
            auto small = zarn::decompress_into(data, size, exact.data(), exact.size() - 1);
            if (small.ok()) std::abort();
        }
        if (!len.ok() || *len != whole->size()) std::abort();
    }
    // The C boundary never crashes on the same bytes.
    uint8_t out[256];
    (void)zarn_decompress(data, size, out, sizeof out);
    (void)zarn_decompressed_len(data, size);
    return 0;
}
