#include "jpeg/jpeg.h"

namespace zarn::jpeg {

bool wrap(const uint8_t*, size_t, Bytes&) { return false; }

std::optional<Bytes> transcode(std::span<const uint8_t>) { return std::nullopt; }

std::optional<Bytes> restore(std::span<const uint8_t>) { return std::nullopt; }

}  // namespace zarn::jpeg
