// Decoding side of the "ZARNPACK" envelope.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.h"
#include "../error.h"

namespace zarn {

// All objects of a pack, joined in order.
Result<Bytes> decompress_pack_joined(const uint8_t* data, size_t len);
// Sum of the objects' lengths.
Result<uint64_t> pack_total_len(const uint8_t* data, size_t len);

}  // namespace zarn
