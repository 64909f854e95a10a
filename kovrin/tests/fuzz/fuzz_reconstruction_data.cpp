// Reads arbitrary bytes as a reconstruction record; a record it accepts
// encodes to bytes that read back to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "reconstruction_data.h"

using kovrin::reconstruction_data::ReconstructionData;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = ReconstructionData::read(std::span<const uint8_t>(data, size));
    if (!r.ok()) return 0;
    const auto bytes = r->encode();
    auto again = ReconstructionData::read(bytes);
    if (!again.ok() || !(again.value() == r.value()) || again->encode() != bytes) {
        std::fprintf(stderr, "fuzz_reconstruction_data: an accepted record does not re-read equal\n");
        std::abort();
    }
    return 0;
}
