// Decodes arbitrary bytes as corrections: a fixed pseudo-random order of
// kinds and a fixed number of reads, so time and memory stay bounded
// whatever the bytes; a refusal ends the run.
#include <cstdint>

#include "statistical_codec.h"

using namespace kovrin::statistical_codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PredictionDecoderCabac dec(std::span<const uint8_t>(data, size));
    uint32_t x = 0x9E3779B9u;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        if (!dec.decode_correction(static_cast<CorrectionType>(x % kCorrectionTypes)).ok()) break;
    }
    return 0;
}
