// Independent units: large inputs compressed slice by slice on the worker
// pool, and block streams decoded unit by unit into their own output ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "block_stream.h"
#include "level.h"

namespace zarn {

inline constexpr size_t MIB = size_t{1} << 20;

// max(min_unit, min(len / 16, 128 MiB) rounded down to a whole MiB).
size_t parallel_unit_size(size_t len, size_t min_unit);

// Compresses the input in units of parallel_unit_size bytes, each a separate
// call of `level` with PART set, and appends the outputs in input order.
void compress_parallel_with(const uint8_t* data, size_t len, Bytes& out, LevelFn level, size_t min_unit);

Result<size_t> decompress_parallel_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap);
Result<Bytes> decompress_parallel(const uint8_t* data, size_t len);

// The parallel decoder of a plain block stream.
Result<size_t> decompress_parallel_impl(const uint8_t* data, size_t len, uint8_t* out, size_t cap);

// Decodes every unit into its range of `out` on the worker pool.
Result<void> decode_units_to(const uint8_t* data, size_t len, const std::vector<BlockInfo>& blocks,
                             const std::vector<ParallelUnit>& units, uint8_t* out);

}  // namespace zarn
