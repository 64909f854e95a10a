// Any bytes through the allocating and parallel decoders of the C interface:
// they never crash, and when they succeed they agree with the sequential
// decoder into a caller's buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "walks_only.h"
#include "zarn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (zarn::fuzz::holds_cold(data, size)) return 0;
    static const uint8_t kNone = 0;
    if (data == nullptr) data = &kNone;  // an empty input, not a NULL pointer
    uint8_t* out = nullptr;
    size_t out_len = 0;
    const int32_t rc = zarn_decompress2(data, size, &out, &out_len);
    if (rc != 0 && rc != -2) std::abort();
    const int64_t claimed = zarn_decompressed_len(data, size);
    if (rc == 0) {
        if (out == nullptr || claimed != static_cast<int64_t>(out_len)) std::abort();
        std::vector<uint8_t> seq(out_len + 1), par(out_len + 1);
        if (zarn_decompress(data, size, seq.data(), seq.size()) != static_cast<int64_t>(out_len)) std::abort();
        if (zarn_decompress_parallel(data, size, par.data(), par.size()) != static_cast<int64_t>(out_len))
            std::abort();
        if (out_len && (std::memcmp(seq.data(), out, out_len) || std::memcmp(par.data(), out, out_len)))
            std::abort();
        zarn_free(out, out_len);
    } else {
        uint8_t small[512];
        const int64_t p = zarn_decompress_parallel(data, size, small, sizeof small);
        if (p >= 0 && static_cast<size_t>(p) > sizeof small) std::abort();
    }
    return 0;
}
