#include "pack.h"

namespace zarn {

namespace {
constexpr const char* kUnavailable = "ZARNPACK envelopes are not supported by this build";
}

// A pack is recognised by its magic alone, so until its decoder is built a
// pack is refused here rather than misread as a block stream.
Result<Bytes> decompress_pack_joined(const uint8_t*, size_t) { return CodecError::corrupted(kUnavailable); }
Result<uint64_t> pack_total_len(const uint8_t*, size_t) { return CodecError::corrupted(kUnavailable); }

}  // namespace zarn
