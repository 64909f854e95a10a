// XXH64, the 64-bit xxHash, whose low half is a zstd frame's content checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::rezstd::xxh64 {

// XXH64 of the bytes with seed 0.
uint64_t xxh64(const uint8_t* data, size_t len);

}  // namespace zarn::rezstd::xxh64
