// The coded-block compression driver: turns a byte range into coded blocks
// (or stored blocks where coding does not pay), choosing block lengths,
// driving the match finders and keeping the entropy tables that consecutive
// blocks of one call may share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <vector>

#include "../bytes.h"
#include "../ldm.h"
#include "../v7_encode.h"

namespace zarn {

// Appends the blocks of data[from, len) to `out`; data[0, from) is history
// that matches may reach but that is not coded. `ultra` selects the optimal
// parser over the double-hash finder; `long_matches` allows long-distance
// matches (computed for buffers over 8 MiB). Never fails; appends nothing
// when from >= len. The first block carries the stream-start flag.
void compress_max_from(const uint8_t* data, size_t len, size_t from, bool ultra, bool long_matches, Bytes& out);

// As compress_max_from for a unit coded against its base (data[0, from) is
// the base's region): long-distance matches are found at every length,
// from the unit into the region, and the ultra parser skips the inside of
// very long matches. What it writes is an ordinary block stream.
void compress_delta_from(const uint8_t* data, size_t len, size_t from, bool ultra, Bytes& out);

// The last step of every coded block: when an order-0 estimate says that the
// block's bytes as one run of literals would code smaller than `payload`
// (of `sequences` sequences), codes them so, starting from `before` (the
// kept tables as they were before the block), and keeps that coding and its
// tables if it is really shorter. Returns whether it replaced them.
bool literals_only_if_smaller(std::span<const uint8_t> raw, uint32_t tag, v7_encode::Tables before,
                              v7_encode::Tables& tables, v7_encode::EncScratch& scratch, bool compact,
                              Bytes& payload, size_t sequences);

// Per-thread buffers of a coding loop, kept so that their capacity carries
// from call to call.
struct CodedWork {
    std::vector<v7_encode::Sequence> seqs;
    Bytes literals;
    v7_encode::EncScratch scratch;
    Bytes payload;
    std::vector<v7_encode::Sequence> seg_seqs;
    Bytes seg_literals;
};

// The double-hash block loop: codes data[start, end) of the window
// data[0, len) block by block (lengths from the block splitter, never
// crossing `end`) with tables already prepared and seeded, and appends the
// blocks to `out`. The first block gets `first_flags`, later ones none.
void code_dfast_range(const uint8_t* data, size_t len, size_t start, size_t end, v7_encode::DfastTables& tables,
                      std::span<const ldm::Far> far, CodedWork& w, uint16_t first_flags, Bytes& out);

}  // namespace zarn
