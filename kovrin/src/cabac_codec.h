// The value code of the corrections: the bit length in unary, then the bits
// below the top bit, every bit in a context chosen by its position (capped
// at 31).
#pragma once

#include <cstdint>

#include "bool_coder.h"
#include "kovrin_error.h"

namespace kovrin::cabac_codec {

struct PredictionCabacContext {
    bool_coder::VP8Context unary[32];
    bool_coder::VP8Context mantissa[32];

    void write_exp_encoded(uint32_t value, bool_coder::VP8Writer& writer);
    // Fails with code 21 "unary code too long" on a 4096th one-bit in a row.
    kovrin_error::Result<uint32_t> read_exp_value(bool_coder::VP8Reader& reader);
};

}  // namespace kovrin::cabac_codec
