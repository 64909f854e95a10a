// UTF-8 checks for texts that reach the store from the host and the disk.
#pragma once

#include <string>
#include <string_view>

namespace zarn_store {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart.
std::string lossy_utf8(std::string_view s);

}  // namespace zarn_store
