// The weights transform as the detector chain calls it: tensor regions of a
// model file coded apart from the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.h"
#include "../lib/level.h"

namespace zarn::weights {

// Appends a "ZARNWGT1" envelope whose kept stream `level` codes, when the
// envelope is shorter than the input; false, with `out` untouched, when it
// declines (under 64 KiB, inside a nested compression, no tensors, no gain).
bool wrap(const uint8_t* data, size_t len, Bytes& out, LevelFn level);

}  // namespace zarn::weights
