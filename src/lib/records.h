// Decoding side of the "ZARNRECS" envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "../bytes.h"
#include "../error.h"

namespace zarn {

// A recognised envelope: enough of its header to size and decode it.
struct RecordsEnvelope {
    uint64_t total = 0;  // restored length
};

// None when the input is not a well-formed envelope of this kind; the
// decompression driver then tries its next format.
std::optional<RecordsEnvelope> records_envelope(const uint8_t* data, size_t len);

Result<size_t> records_into(const RecordsEnvelope& env, const uint8_t* data, size_t len, uint8_t* out, size_t cap);
Result<Bytes> decompress_records(const RecordsEnvelope& env, const uint8_t* data, size_t len);

}  // namespace zarn
