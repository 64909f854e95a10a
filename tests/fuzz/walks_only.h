// For the container-walk targets: inputs that hold a cold envelope are left
// to the cold target, since one context-mixing model costs more than
// thousands of walks and would take the fuzzing time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarn::fuzz {

inline bool holds_cold(const uint8_t* data, size_t size) {
    if (data == nullptr) return false;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    return all.find("ZARNCOLD") != std::string_view::npos;
}

}  // namespace zarn::fuzz
