// The per-level table of codec functions.
#include "lib/levels.h"

#include "lib/cold.h"
#include "lib/max.h"
#include "lib/records.h"

namespace zarn_store {

namespace {

// Rows are store levels 0 to 2, in LevelFns field order (alone, pack, rebase, ultra), so only
// level 1 sets the ultra flag for the delta encodings a put stores.
const LevelFns kLevels[3] = {
    {zarn::compress_records_into_max_dense, zarn::compress_into_max_long, zarn::compress_records_into_max_long, false},
    {zarn::compress_records_into_ultra, zarn::compress_into_ultra, zarn::compress_records_into_ultra, true},
    {zarn::compress_records_into_cold, zarn::compress_into_cold, zarn::compress_records_into_cold, false},
};

}  // namespace

const LevelFns& level_fns(uint8_t level) {
    // Only indices 0 to 2 exist, so C levels 3 to 5 must already be shifted down by 3.
    ZARN_ASSERT(level < 3, "store: level out of range");
    return kLevels[level];
}

}  // namespace zarn_store
