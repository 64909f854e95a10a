// Page models: Parquet data and dictionary pages re-expressed so that they
// compress better (dictionary indices as byte planes, integers over a common
// power of ten and as deltas, doubles as scaled integer deltas, byte arrays
// as length planes and bytes), and restored byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "../bytes.h"
#include "meta.h"

namespace zarn::parquet {

// A model: the header describes the transform, the body holds the page's
// prefix (its level sections) and the re-expressed values.
struct Model {
    Bytes header;
    Bytes body;
};

// Models one decompressed page of `chunk`; none when the page is of a kind
// that has no model, or its values do not restore exactly. A header whose
// first byte (the mode) is 0 says that nothing was cheaper than the page.
std::optional<Model> model(const uint8_t* page, size_t len, const Chunk& chunk, const Page& record);

// The page that `model` described; none for a damaged header or body.
std::optional<Bytes> unmodel(const uint8_t* header, size_t header_len, const uint8_t* body, size_t body_len);

// The size of the max level's compression of the bytes, the measure by which
// `model` chooses.
uint64_t cost(const uint8_t* data, size_t len);

// Value helpers over whole little-endian values of `width` bytes (1 to 8); a
// trailing partial value is dropped.

// The largest k from 9 down to 1 such that 10^k divides every value, else 0.
unsigned common_power(const uint8_t* values, size_t len, unsigned width);
// Values divided (or, with divide false, multiplied, wrapping) by 10^k; 10^k
// is taken modulo 2^64, and a divisor that wraps to 0 leaves values as they are.
Bytes scaled(const uint8_t* values, size_t len, unsigned width, unsigned k, bool divide);
// Differences from the previous value (0 before the first), and running sums,
// both modulo 2^(8 × width).
Bytes deltas(const uint8_t* values, size_t len, unsigned width);
Bytes undeltas(const uint8_t* values, size_t len, unsigned width);
// Byte planes of whole values of any width of at least 1: plane j holds byte
// j of every value.
void planes(const uint8_t* values, size_t len, unsigned width, Bytes& into);
void unplanes(const uint8_t* planes, size_t len, unsigned width, Bytes& into);
// The integers nearest to v × 10^k of n doubles (8 bytes each, two's
// complement), when every one restores to the exact bits of its double;
// none otherwise (NaN, infinities, -0.0 and |s| of 9e15 or more never do).
std::optional<Bytes> decimal_integers(const uint8_t* values, size_t n, unsigned k);
// 8-byte signed integers to doubles divided by 10^k.
Bytes undecimal(const uint8_t* ints, size_t len, unsigned k);

}  // namespace zarn::parquet
