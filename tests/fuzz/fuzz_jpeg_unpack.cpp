// Arbitrary bytes as a stored JPEG payload: restore (and so unpack, or the
// legacy container reader) returns a file of at most the recorded length or
// nothing, without a crash, a hang or memory out of proportion to that length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "jpeg/jpeg.h"

namespace {

// What a caller recorded: large enough for the seeds, small enough that a
// damaged header cannot declare much.
constexpr uint64_t kRecorded = 1 << 20;

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A legacy container is decoded only when the caller recorded the size
    // it declares (the u32 at offset 20), so that is what this caller did.
    uint64_t recorded = kRecorded;
    if (size >= 28 && std::memcmp(data, "ZJPG", 4) != 0)
        recorded = uint64_t{data[20]} | uint64_t{data[21]} << 8 | uint64_t{data[22]} << 16 | uint64_t{data[23]} << 24;
    const auto file = zarn::jpeg::restore(std::span<const uint8_t>(data, size), recorded);
    if (!file) return 0;
    require(file->size() <= recorded);
    return 0;
}
