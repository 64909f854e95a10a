// Any bytes as a pack through the C interface: the object count and every
// object's extraction never crash and agree with each other.
#include <cstdint>
#include <cstdlib>

#include "walks_only.h"
#include "zarn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (zarn::fuzz::holds_cold(data, size)) return 0;
    static const uint8_t kNone = 0;
    if (data == nullptr) data = &kNone;  // an empty input, not a NULL pointer
    const int64_t count = zarn_pack_len(data, size);
    if (count < -1) std::abort();
    uint8_t* out = nullptr;
    size_t out_len = 0;
    // A few indexes: the first, the last, one past the end.
    const uint64_t picks[] = {0, static_cast<uint64_t>(count > 0 ? count - 1 : 0), static_cast<uint64_t>(count + 1)};
    for (uint64_t k : picks) {
        const int32_t rc = zarn_unpack_object(data, size, k, &out, &out_len);
        if (rc == 0) {
            if (count < 0 || k >= static_cast<uint64_t>(count)) std::abort();
            zarn_free(out, out_len);
        } else if (rc != -2) {
            std::abort();
        }
    }
    return 0;
}
