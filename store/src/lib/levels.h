// The codec functions each store level uses, in one table.
#pragma once

#include <cstdint>

#include "lib/level.h"

namespace zarn_store {

struct LevelFns {
    zarn::LevelFn alone;   // stand-alone encoding of a put
    zarn::LevelFn pack;    // body of a pack written at flush
    zarn::LevelFn rebase;  // an object rewritten without its base
    bool ultra;            // ultra parser for the delta encodings a put stores
};

// The functions of store level 0, 1 or 2 (C levels 3, 4, 5).
const LevelFns& level_fns(uint8_t level);

}  // namespace zarn_store
