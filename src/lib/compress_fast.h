// The fast and turbo levels: token blocks like the default level's, traded
// for speed in two directions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.h"

namespace zarn {

// Level 1. Appends the block stream of src[0, len) to `out`: blocks of
// 256 KiB, each parsed with a small single-candidate table and a step that
// grows on incompressible data, written with the dense token table, or stored
// when the tokens save less than 4%. Never fails; an empty input appends
// nothing.
void compress_into_fast(const uint8_t* src, size_t len, Bytes& out);

// Level 2. As the default level's first parse, but a candidate must agree in
// 8 bytes and nothing shorter than 10 bytes is written, so there are few
// tokens to decode; written with the turbo token table, or stored when the
// tokens save less than 4%. Never fails; an empty input appends nothing.
void compress_into_turbo(const uint8_t* src, size_t len, Bytes& out);

}  // namespace zarn
