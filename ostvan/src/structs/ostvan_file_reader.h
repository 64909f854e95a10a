// The decoding bodies of the partition jobs: a baseline partition writes its
// MCU rows as JPEG scan bytes while it decodes them; any other partition
// hands over its block images for the scans to be written whole.
#pragma once

#include "structs/multiplexer.h"

namespace ostvan {

// Pieces of at least this many bytes leave a baseline job as it goes.
inline constexpr size_t kOutputPiece = 131072;

// Partition `p`: output pieces of 131072 bytes or more, then the rest, the
// total cut to the partition's segment size; then its statistics.
Status baseline_decoding_thread(MultiplexReader& reader, const DecodingContext& ctx, unsigned p, bool last,
                                Sender<BaselineResult>& out);
// Partition `p`: its block images, then its statistics.
Status progressive_decoding_thread(MultiplexReader& reader, const DecodingContext& ctx, unsigned p, bool last,
                                   Sender<ProgressiveResult>& out);

}  // namespace ostvan
