// Safetensors headers read into tensor records, and fixed-width elements
// transposed into byte planes and back, with an entropy estimate of planes.
//
// Nothing here keeps state; every function may run on any thread at once.
// Malformed input is never reported in words: the header reader answers none
// and callers treat the file as not being safetensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"

namespace zarn::safetensors {

// One tensor of a header. `name` holds the bytes between the member's quotes
// exactly as written (escapes undecoded, not necessarily UTF-8); `start` and
// `end` are absolute file offsets; `width` is the element width (1, 2, 4, 8).
struct Tensor {
    std::string name;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t width = 1;

    bool operator==(const Tensor&) const = default;
};

// A tensor with its raw "dtype" text.
using Typed = std::pair<Tensor, std::string>;

// The element width a dtype text implies: 2 for "F16", "U16", "I16", "BF16";
// 4 for the 32-bit and 8 for the 64-bit types; 1 for every other text.
uint64_t dtype_width(const std::string& dtype);

// The tensors of a safetensors file with their dtype texts, sorted by start
// (equal starts by end, then in header order) and pairwise disjoint; none when
// the file is not a well-formed safetensors file.
std::optional<std::vector<Typed>> tensors_typed(const uint8_t* data, size_t len);

// The same reading without the dtype texts.
std::optional<std::vector<Tensor>> tensors(const uint8_t* data, size_t len);

// Appends the planes of the floor(len / width) whole elements of `data`:
// plane j holds byte j of every element. A trailing partial element is left
// out. `width` must be at least 1.
void split(const uint8_t* data, size_t len, uint64_t width, Bytes& out);

// The elements rebuilt from their planes; none when `width` is 0 or `len` is
// not a whole number of elements.
std::optional<Bytes> join(const uint8_t* planes, size_t len, uint64_t width);
// join appended to `out`; false (with `out` as it was) where join gives none.
bool join_into(const uint8_t* planes, size_t len, uint64_t width, Bytes& out);

// Estimated order-0 coded size in bits of the planes of the whole elements of
// `data`, from at most 131071 sampled elements per plane; 0 when there is no
// whole element. `width` must be at least 1.
double plane_bits(const uint8_t* data, size_t len, uint64_t width);

// A read cursor over the header bytes (the bytes behind the length field).
// Nothing reads at or past `len`.
struct Json {
    const uint8_t* data = nullptr;
    size_t len = 0;
    size_t pos = 0;

    // Moves past space, tab, line feed and carriage return; false at the end.
    bool skip_ws();
    // A string value, its raw bytes between the quotes.
    std::optional<std::string> string();
    // An unsigned decimal integer of 64 bits at most (no sign, no fraction).
    std::optional<uint64_t> number();
    // Moves past any value nested at most 64 containers below `depth` 0.
    bool skip_value(uint32_t depth);
};

}  // namespace zarn::safetensors
