// The "ZARNWGT1" envelope: a weight file's tensor regions coded chunk by
// chunk, every other byte in one kept stream compressed by the caller's
// level function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "../bytes.h"
#include "../error.h"
#include "../lib/level.h"
#include "../lib/pool.h"

namespace zarn::weights {

inline constexpr char kEnvelopeMagic[] = "ZARNWGT1";

// Appends the envelope of `data` with its kept stream compressed by `level`
// (with the nested-compression flag set) when the envelope is shorter than
// the input; false, with `out` at its entry length, when it declines: under
// 64 KiB, inside a nested compression, no weight file, too little of the
// input in regions or in regions that pay, or no gain. Planning and chunk
// encoding run on `workers` threads; the bytes do not depend on them.
bool write_envelope(const uint8_t* data, size_t len, Bytes& out, LevelFn level, size_t workers = threads());

// Decompresses a kept stream.
using KeptDecoder = Result<Bytes> (*)(const uint8_t* data, size_t len);

// None when `data` is no weights envelope; otherwise the restored input or
// the first error. Every table row, region header and chunk table is checked
// and the kept stream decompressed before the output is allocated. Only a
// length in proportion to the envelope is allocated filled; beyond that the
// output's memory is touched only as chunks restore.
std::optional<Result<Bytes>> unwrap_envelope(const uint8_t* data, size_t len, KeptDecoder kept,
                                             size_t workers = threads());

// The same, restoring straight into `out` (`cap` bytes): the restored
// length, or OutputBufferTooSmall when the input does not fit. On an error
// `out` holds whatever was written before it.
std::optional<Result<size_t>> unwrap_envelope_into(const uint8_t* data, size_t len, KeptDecoder kept, uint8_t* out,
                                                   size_t cap, size_t workers = threads());

}  // namespace zarn::weights
