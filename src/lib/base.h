// The "ZARNBASE" envelope: data coded as a delta against a base buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zarn {

struct BaseEnvelope {
    uint64_t total = 0;  // restored length
};

// None when the input is not a well-formed base envelope.
std::optional<BaseEnvelope> base_envelope(const uint8_t* data, size_t len);

}  // namespace zarn
