// The max, ultra and max_long levels, their parallel forms, and the detector
// chain that hands recognised containers to the transforms first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.h"
#include "level.h"

namespace zarn {

// Runs the detector chain for level function `level`: a JPEG image, a model
// file or a container with embedded streams is appended in a transform's
// envelope when that pays (returns true). Returns false, with `out`
// untouched, when the caller must code the input plainly: always inside a
// nested compression (PART) and for inputs that are no container.
bool detector_chain(const uint8_t* data, size_t len, Bytes& out, LevelFn level);

void compress_into_max(const uint8_t* data, size_t len, Bytes& out);
void compress_into_ultra(const uint8_t* data, size_t len, Bytes& out);
void compress_into_max_long(const uint8_t* data, size_t len, Bytes& out);

void compress_parallel_into_max(const uint8_t* data, size_t len, Bytes& out);
void compress_parallel_into_ultra(const uint8_t* data, size_t len, Bytes& out);
void compress_parallel_into_max_long(const uint8_t* data, size_t len, Bytes& out);

}  // namespace zarn
