// Decoder of coded blocks (payload versions 7, 8 and 9) and the entropy
// tables a coded block may leave to the next block of the same stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"
#include "format/block_header.h"

namespace zarn::v7_decode {

// Forgets the tables saved by earlier coded blocks on this thread.
void reset_tables();

}  // namespace zarn::v7_decode

namespace zarn {

inline constexpr const char* kCodedBlocksUnavailable = "coded blocks are not supported by this build";

// Decodes one coded block into out[0, raw_len). `out_start` is the start of
// the output (matches may reach back to it, and into `history`, which ends
// right before it).
Result<size_t> decode_block(const format::BlockHeader& header, const uint8_t* payload, size_t payload_len,
                            bool padded, uint8_t* out, size_t out_cap, const uint8_t* out_start,
                            std::span<const uint8_t> history);

}  // namespace zarn
