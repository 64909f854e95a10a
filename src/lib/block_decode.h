// Decoding one block's payload in place and verifying it: shared by the
// sequential decoder and the parallel unit decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../error.h"
#include "../format/block_header.h"

namespace zarn {

// Decodes the block whose payload starts at `r` (`r_len` readable bytes: the
// payload and up to 8 bytes after it) into dst[0, raw_len) and checks its
// checksum. `dst_cap` bounds every write; matches reach back no further than
// `window_start` (token blocks) or into `history` (coded blocks).
Result<void> decode_block_payload(const format::BlockHeader& h, const uint8_t* r, size_t r_len, uint8_t* dst,
                                  size_t dst_cap, const uint8_t* window_start, std::span<const uint8_t> history);

// The token block part of the above, without the checksum.
Result<void> decode_token_block(const format::BlockHeader& h, const uint8_t* r, size_t r_len, uint8_t* dst,
                                size_t dst_cap, const uint8_t* window_start);

}  // namespace zarn
