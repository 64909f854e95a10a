// The default level: greedy LZ77 token blocks over a two-way hash table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.h"

namespace zarn {

// Appends the block stream of src[0, len) to `out`: blocks of 256 KiB, each a
// token block or, when its tokens do not pay, a stored block. Never fails; an
// empty input appends nothing.
void compress_into(const uint8_t* src, size_t len, Bytes& out);

// Whether ZARN_DENSE is set (to any valid text, the empty text included),
// taken once per process: blocks that the first parse barely shrinks are then
// parsed again for 5-byte matches.
bool dense_enabled();

// What becomes of a block of n bytes whose first parse came to `streams`
// bytes of tokens, offsets, extras and literals.
enum class BlockChoice : uint8_t { Tokens, Stored, Dense };
BlockChoice first_parse_choice(size_t streams, size_t n, bool dense);

}  // namespace zarn
