// Arbitrary bytes as a stored JPEG payload: restore (and so unpack) returns
// a file of at most the recorded length or nothing, without a crash, a hang
// or memory out of proportion to that length.
#include <cstdint>
#include <cstdlib>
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
    const auto file = zarn::jpeg::restore(std::span<const uint8_t>(data, size), kRecorded);
    if (!file) return 0;
    require(file->size() <= kRecorded);
    return 0;
}
