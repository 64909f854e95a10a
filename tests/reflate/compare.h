// Whether two parsed deflate streams hold the same blocks, for the reflate tests and fuzz targets.
#pragma once

#include <cstddef>
#include <vector>

#include "reflate/mod.h"

namespace zarn::reflate::test {

// Same kind, finality, start bit, stored bytes and tokens block by block, and
// the same trees where a block carries its own.
inline bool same_blocks(const std::vector<Block>& a, const std::vector<Block>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].final != b[i].final || a[i].start_bit != b[i].start_bit ||
            a[i].stored != b[i].stored || a[i].tokens != b[i].tokens)
            return false;
        if (a[i].kind == BlockKind::Dynamic && !(a[i].header == b[i].header)) return false;
    }
    return true;
}

}  // namespace zarn::reflate::test
