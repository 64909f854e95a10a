/*
 * Rejects every token block as corrupted with a fixed message, whatever its header, payload or
 * output.
 */
#include "token_block.h"

namespace zarn {

Result<void> decode_token_block(const format::BlockHeader& h, const uint8_t* r, size_t r_len, uint8_t* dst,
                                size_t dst_cap, const uint8_t* window_start) {
    return CodecError::corrupted("token blocks are not supported by this build");
}

}  // namespace zarn
