#include "v7_decode.h"

namespace zarn::v7_decode {

void reset_tables() {}

}  // namespace zarn::v7_decode

namespace zarn {

Result<size_t> decode_block(const format::BlockHeader&, const uint8_t*, size_t, bool, uint8_t*, size_t,
                            const uint8_t*, std::span<const uint8_t>) {
    // Temporary until the coded-block engine lands: coded blocks are refused
    // as damaged input rather than guessed at.
    return CodecError::corrupted(kCodedBlocksUnavailable);
}

}  // namespace zarn
