// Level functions and the nested-compression flag they consult.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.h"

namespace zarn {

// A compressor that appends the compressed form of its whole input to `out`;
// it cannot fail. One exists per level.
using LevelFn = void (*)(const uint8_t* data, size_t len, Bytes& out);

// Set on a thread while it compresses a part of a larger job (a unit, a
// transform's side data): the detector chain must not run again inside.
extern thread_local bool PART;

// Sets PART for a scope and restores the previous value.
class PartScope {
public:
    PartScope() : prev_(PART) { PART = true; }
    ~PartScope() { PART = prev_; }
    PartScope(const PartScope&) = delete;
    PartScope& operator=(const PartScope&) = delete;

private:
    bool prev_;
};

}  // namespace zarn
