#include "records.h"

namespace zarn {

namespace {
constexpr const char* kUnavailable = "ZARNRECS envelopes are not supported by this build";
}

// Recognition declines until this envelope's decoder is built, so such input
// falls through to the block stream reader and is refused there.
std::optional<RecordsEnvelope> records_envelope(const uint8_t*, size_t) { return std::nullopt; }

Result<size_t> records_into(const RecordsEnvelope&, const uint8_t*, size_t, uint8_t*, size_t) {
    return CodecError::corrupted(kUnavailable);
}

Result<Bytes> decompress_records(const RecordsEnvelope&, const uint8_t*, size_t) {
    return CodecError::corrupted(kUnavailable);
}

}  // namespace zarn
