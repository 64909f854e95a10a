// Arbitrary bytes as a payload of the older compressed-JPEG container, the
// caller having recorded the size the container declares: restore gives a
// file of at most that length (callers compare) or nothing, without a crash, a hang or memory
// out of proportion to the payload and that size. (Packed ZJPG streams have
// their own target.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "jpeg/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 4 && std::memcmp(data, "ZJPG", 4) == 0) return 0;
    // The declared size, the u32 at offset 20; shorter payloads fail anyway.
    uint64_t recorded = 1 << 16;
    if (size >= 28)
        recorded = uint64_t{data[20]} | uint64_t{data[21]} << 8 | uint64_t{data[22]} << 16 | uint64_t{data[23]} << 24;
    const auto file = zarn::jpeg::restore(std::span<const uint8_t>(data, size), recorded);
    if (file && file->size() > recorded) std::abort();
    return 0;
}
