// The C interface: thin adapters from pointers and lengths to the codec.
#include "capi.h"

#include <cstdlib>
#include <cstring>

#include "zarn.h"

namespace zarn::capi {

bool hand_out(const Bytes& result, uint8_t** out_ptr, size_t* out_len) {
    if (result.empty()) {
        *out_ptr = kEmptyPlaceholder;
        *out_len = 0;
        return true;
    }
    auto* p = static_cast<uint8_t*>(std::malloc(result.size()));
    if (!p) return false;
    std::memcpy(p, result.data(), result.size());
    *out_ptr = p;
    *out_len = result.size();
    return true;
}

}  // namespace zarn::capi

extern "C" {

ZARN_API const char* zarn_version(void) {
    static const char kVersion[] = "0.31.1";
    return kVersion;
}

ZARN_API void zarn_free(uint8_t* ptr, size_t len) {
    if (ptr == nullptr || len == 0) return;
    std::free(ptr);
}

ZARN_API uint64_t zarn_max_compressed_len(uint64_t n) {
    // The ceiling is taken without forming n + 262143, and the sum saturates,
    // so lengths near 2^64 cannot wrap to a small capacity.
    uint64_t blocks = (n >> 18) + ((n & 262143) != 0);
    if (blocks < 1) blocks = 1;
    uint64_t extra = 1024 * blocks + 64;
    return n > UINT64_MAX - extra ? UINT64_MAX : n + extra;
}

}  // extern "C"
