// Where the newest reference zstd encoder ends a full block early: byte statistics at the block's borders or per 8 KiB chunk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::rezstd::split {

// Size of the next block for the 131072 bytes at `block` (the caller makes
// sure that many are there). `by_chunks` selects the sampled 8 KiB chunk
// method of the double-fast strategy; otherwise the fast strategy's
// comparison of the first, middle and last 512 bytes.
size_t split_block(const uint8_t* block, bool by_chunks);

}  // namespace zarn::rezstd::split
