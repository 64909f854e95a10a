// Decoding one version-6 token block in place, shared by the sequential and
// the parallel block loops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../error.h"
#include "../format/block_header.h"

namespace zarn {

// Splits the payload at `r` (`r_len` readable bytes from the payload start,
// including up to 8 bytes past it) into its four sections and decodes the
// block into dst[0, raw_len). Matches may reach back to `window_start`.
Result<void> decode_token_block(const format::BlockHeader& h, const uint8_t* r, size_t r_len, uint8_t* dst,
                                size_t dst_cap, const uint8_t* window_start);

}  // namespace zarn
