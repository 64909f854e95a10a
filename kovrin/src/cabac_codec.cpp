// Elias-gamma-like coding of unsigned 32-bit values in adaptive contexts.
#include "cabac_codec.h"

#include <algorithm>
#include <bit>

namespace kovrin::cabac_codec {

void PredictionCabacContext::write_exp_encoded(uint32_t value, bool_coder::VP8Writer& writer) {
    const uint32_t n = static_cast<uint32_t>(std::bit_width(value));
    for (uint32_t j = 0; j < n; ++j) writer.put(true, unary[j]);
    writer.put(false, unary[std::min(n, 31u)]);
    for (uint32_t i = n >= 2 ? n - 1 : 0; i-- > 0;) writer.put(((value >> i) & 1) != 0, mantissa[std::min(i, 31u)]);
}

kovrin_error::Result<uint32_t> PredictionCabacContext::read_exp_value(bool_coder::VP8Reader& reader) {
    uint32_t n = 0;
    while (reader.get(unary[std::min(n, 31u)])) {
        if (++n == 4096) return kovrin_error::err_exit_code(kovrin_error::ExitCode::InvalidDeflate, "unary code too long");
    }
    if (n < 2) return n;
    // Damaged data may give more than 32 bits: all are read, the bits above 31 dropped.
    uint32_t v = n - 1 < 32 ? uint32_t{1} << (n - 1) : 0;
    for (uint32_t i = n - 1; i-- > 0;)
        if (reader.get(mantissa[std::min(i, 31u)]) && i < 32) v |= uint32_t{1} << i;
    return v;
}

}  // namespace kovrin::cabac_codec
