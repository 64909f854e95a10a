// Block coding of the coefficient model: the quantized coefficients of one
// model band (a range of block rows of every component) as binary decisions
// in one range-coded stream, and back. Encoder and decoder run one coding
// routine, so they make the same decisions in the same order under the same
// models.
//
// A call codes one band on one thread; the context pair it is handed is
// trained in place and belongs to the call while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "jpeg/contexts.h"
#include "jpeg/parser.h"

namespace zarn::jpg::model {

// The block rows [first, last) of band k of n for a component of `rows`
// block rows: band 0 warms the contexts up on rows >> 4 of them when n > 1
// (none when n = 1), bands 1..n split the rest evenly.
std::pair<uint64_t, uint64_t> band_rows(uint64_t rows, uint64_t k, uint64_t n);

// The stream of band k of n of `jpeg`'s planes, read in place; none when a plane lacks
// rows of the band, a component's quantization slot is undefined, or a
// coefficient cannot be coded (a magnitude of 4096 or more: a DC far from
// its prediction).
std::optional<Bytes> encode_band(const Jpeg& jpeg, uint64_t k, uint64_t n, Pair& contexts);

// The blocks of band k of n decoded from `stream`, per component in order
// (row-major, `blocks_per_row` per row); none when the stream is damaged in
// a way the model can see. Bytes past the stream's end read as zeros.
std::optional<std::vector<Plane>> decode_band(std::span<const uint8_t> stream, const std::vector<Component>& components,
                                              const std::array<Quant, 4>& quant, uint64_t k, uint64_t n,
                                              Pair& contexts);

// decode_band straight into the band's rows of `planes` (one per
// component, at least `blocks_per_row` x `block_rows` blocks, holding
// anything: each block of the band is cleared as it is decoded);
// false when it does not decode or a plane is too short.
bool decode_band_into(std::span<const uint8_t> stream, const std::vector<Component>& components,
                      const std::array<Quant, 4>& quant, uint64_t k, uint64_t n, Pair& contexts,
                      std::span<Plane> planes);

// The most blocks a band's stream of `len` bytes codes as the encoder
// writes it: at least 13 modelled decisions a block, each keeping at most
// 1 - 255/2^19 of the coder's range, and 5 bytes plus one for every 8 bits
// of range used up. A band with more blocks reads past its stream's end;
// 0 below 5 bytes.
uint64_t most_blocks(size_t len);

// Whether every stream of the list (n + 1 of them) is long enough to code
// the blocks its band holds of `components` (most_blocks): a list that is
// not was never written, and is refused before any of its planes or
// context copies is made.
bool streams_hold(std::span<const std::span<const uint8_t>> streams, const std::vector<Component>& components);

// The planes of `jpeg` as n + 1 streams (n >= 1): band 0, the warm-up,
// coded first from fresh contexts, and bands 1..n on up to `workers`
// threads, each from its own copy of the contexts band 0 trained. None
// when any band cannot be coded. The streams do not depend on `workers`.
std::optional<std::vector<Bytes>> encode(const Jpeg& jpeg, uint64_t n, size_t workers = threads());

// The planes of `components` (row-major, `blocks_per_row` x `block_rows`
// each) from the streams `encode` made; none for fewer than two streams or
// a band that does not decode.
std::optional<std::vector<Plane>> decode(std::span<const std::span<const uint8_t>> streams,
                                         const std::vector<Component>& components, const std::array<Quant, 4>& quant,
                                         size_t workers = threads());

// The same into `planes` (one per component, exactly `blocks_per_row` x
// `block_rows` blocks each, holding anything), with no copy of the
// decoded blocks; false where `decode` gives none. The first band that
// fails stops the bands not yet started, and a list that streams_hold
// refuses decodes nothing.
bool decode_into(std::span<const std::span<const uint8_t>> streams, const std::vector<Component>& components,
                 const std::array<Quant, 4>& quant, std::span<Plane> planes, size_t workers = threads());

}  // namespace zarn::jpg::model
