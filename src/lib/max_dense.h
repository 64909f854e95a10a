// The max_dense level: max_long coding streamed over the worker pool. Large
// inputs are cut into 128 MiB parts, each an independent unit of the block
// stream, and each part into 16 MiB tasks whose outputs a collector thread
// appends in input order while later tasks still run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.h"

namespace zarn {

inline constexpr size_t DENSE_PART = size_t{128} << 20;
inline constexpr size_t DENSE_TASK = size_t{16} << 20;
// Inputs up to this length are coded as max_long.
inline constexpr size_t DENSE_MIN_STREAMED = size_t{8} << 20;

// The level function: the detector chain, then max_long for small inputs or
// one worker, else the streamed engine.
void compress_into_max_dense(const uint8_t* data, size_t len, Bytes& out);

// The streamed engine on `workers` threads (at least 2).
void compress_max_stream(const uint8_t* data, size_t len, Bytes& out, size_t workers);

}  // namespace zarn
