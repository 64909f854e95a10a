// zstd's double-fast match finder over one window segment, with the step after each match that the two-segment form shares.
#pragma once

#include "fast.h"

namespace zarn::rezstd::dfast {

using fast::Flags;
using fast::Params;
using fast::SeqStore;

// Inserts the positions around a match that ended at ip and codes the
// immediate repeat-offset-2 matches that follow. `cur` is the index of the
// search position where the match was found. For the two-segment form,
// `two_segment` with the window's lowest usable index `low` and prefix start
// `prefix` guards repeat reads. Returns the new ip (= anchor).
size_t after_match(const uint8_t* content, size_t ip, size_t e, uint32_t cur, uint32_t* long_table,
                   uint32_t* short_table, const Params& params, uint32_t reps[2], SeqStore& out, bool two_segment,
                   uint32_t low, uint32_t prefix);

// Finds the sequences of block [s, e); the long table has 2^hash_log entries
// and is hashed over 8 bytes, the short table 2^chain_log entries over the
// minimum match. Both persist over the job's blocks.
void compress_block(const uint8_t* content, size_t s, size_t e, uint32_t* long_table, uint32_t* short_table,
                    const Params& params, uint32_t d, uint32_t reps[2], Flags flags, SeqStore& out);

// The same over a window of two segments: the older one from index `low`
// and the current one from `prefix`, both within the one content array.
void compress_block_two_segments(const uint8_t* content, size_t s, size_t e, uint32_t* long_table,
                                 uint32_t* short_table, const Params& params, uint32_t low, uint32_t prefix,
                                 uint32_t reps[2], SeqStore& out);

}  // namespace zarn::rezstd::dfast
