// UTF-8 checks for texts that reach the store from the host and the disk, on
// the codec's one UTF-8 rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utf8.h"

namespace zarn_store {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
inline bool valid_utf8(std::string_view s) {
    return zarn::utf8::valid(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart.
inline std::string lossy_utf8(std::string_view s) {
    return zarn::utf8::repaired(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace zarn_store
