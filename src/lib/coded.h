// The coded-block compression driver: turns a byte range into coded blocks
// (or stored blocks where coding does not pay), choosing block lengths,
// driving the match finders and keeping the entropy tables that consecutive
// blocks of one call may share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../bytes.h"
#include "../v7_encode.h"

namespace zarn {

// Appends the blocks of data[from, len) to `out`; data[0, from) is history
// that matches may reach but that is not coded. `ultra` selects the optimal
// parser over the double-hash finder; `long_matches` allows long-distance
// matches (computed for buffers over 8 MiB). Never fails; appends nothing
// when from >= len. The first block carries the stream-start flag.
void compress_max_from(const uint8_t* data, size_t len, size_t from, bool ultra, bool long_matches, Bytes& out);

// The last step of every coded block: when an order-0 estimate says that the
// block's bytes as one run of literals would code smaller than `payload`
// (of `sequences` sequences), codes them so, starting from `before` (the
// kept tables as they were before the block), and keeps that coding and its
// tables if it is really shorter. Returns whether it replaced them.
bool literals_only_if_smaller(std::span<const uint8_t> raw, uint32_t tag, v7_encode::Tables before,
                              v7_encode::Tables& tables, v7_encode::EncScratch& scratch, bool compact,
                              Bytes& payload, size_t sequences);

}  // namespace zarn
