#include "base.h"

namespace zarn {

// Declines until the base-delta decoder is built.
std::optional<BaseEnvelope> base_envelope(const uint8_t*, size_t) { return std::nullopt; }

}  // namespace zarn
