// Chunks of a tensor region: the encoder that splits and codes one chunk's
// streams under its region's plan, and the decoder that restores the
// chunk's raw bytes and checks them against the chunk's CRC-32C.
//
// A chunk is, per stream in layout order, a varint body length and the body,
// then the CRC-32C of the raw bytes (u32 LE). Its own length comes from the
// region's chunk table; the stream sizes follow from the layout and the
// chunk's unit count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "mod.h"
#include "plan.h"
#include "rans.h"

namespace zarn::weights {

// Appends the coded form of the raw chunk `chunk` (whole units of the
// plan's kind) to `out`. `scratch` holds the split streams and is reused
// from call to call; the result does not depend on what it held.
void encode_chunk(const Plan& plan, const uint8_t* chunk, size_t len, std::vector<Bytes>& scratch, Bytes& out);

// Restores `units` units of the region `hdr` into `out` (unit bytes times
// `units` long) from the coded chunk. `tables` are the region's decoder
// tables (one entry per stream). `arena` holds the streams; it grows to the
// largest chunk and is never read before this call writes it. Damage gives
// CorruptedBitstream, or ChecksumMismatch when the rebuilt bytes fail the
// chunk's CRC; `out` is untouched by failures before the rebuild.
Result<void> decode_chunk(const RegionHdr& hdr, const std::vector<std::optional<rans::DecTables>>& tables,
                          const uint8_t* chunk, size_t len, uint64_t units, uint8_t* out, Bytes& arena);

// The calling thread's stream buffers for encode_chunk and its arena for
// decode_chunk; each lives as long as the thread.
std::vector<Bytes>& thread_scratch();
Bytes& thread_arena();

}  // namespace zarn::weights
