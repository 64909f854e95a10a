// The records-aware compression path and its "ZARNRECS" envelope: input
// made of text records is cut into units at line ends, each unit that gains
// from it is turned into a record image, and every unit is coded with an
// ordinary level function and kept side by side in the envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "level.h"

namespace zarn {

inline constexpr size_t RECORD_UNIT_MAX = size_t{32} << 20;
inline constexpr const char* kRecordUnitLength = "record envelope: unit length";

// One unit of a parsed envelope; the payload points into the envelope.
struct RecordUnit {
    const uint8_t* payload = nullptr;
    uint64_t payload_len = 0;
    uint64_t raw_len = 0;
    bool is_record = false;
};

struct RecordsEnvelope {
    std::vector<RecordUnit> units;
    uint64_t total = 0;  // sum of the raw lengths
};

// None when the input is not a well-formed envelope of this kind; the
// decompression driver then tries its next format.
std::optional<RecordsEnvelope> records_envelope(const uint8_t* data, size_t len);

// Decodes every unit into out[0, cap) on the worker pool; the total length.
Result<size_t> records_into(const RecordsEnvelope& env, uint8_t* out, size_t cap);
Result<Bytes> decompress_records(const RecordsEnvelope& env);

// The first bytes of a unit (or of the input) that the pay test looks at.
size_t records_sample_len(size_t n);

// Whether the record image of the sample codes more than 5 % smaller than
// the sample itself at the max level.
bool records_pay(const uint8_t* sample, size_t len);

// Cuts the input into units, codes them with `coder` on the worker pool
// (record images where that pays for the unit) and appends the envelope.
void records_units(const uint8_t* data, size_t len, Bytes& out, LevelFn coder);

// The units records_units cuts: ends of units, in order.
std::vector<size_t> record_unit_ends(const uint8_t* data, size_t len);

// The records forms of the levels: the detector chain, then the records
// path when the sample pays, else the level's parallel form.
void compress_records_with(const uint8_t* data, size_t len, Bytes& out, LevelFn level);
void compress_records_into_default(const uint8_t* data, size_t len, Bytes& out);
void compress_records_into_fast(const uint8_t* data, size_t len, Bytes& out);
void compress_records_into_turbo(const uint8_t* data, size_t len, Bytes& out);
void compress_records_into_max(const uint8_t* data, size_t len, Bytes& out);
void compress_records_into_ultra(const uint8_t* data, size_t len, Bytes& out);
void compress_records_into_cold(const uint8_t* data, size_t len, Bytes& out);
void compress_records_into_max_long(const uint8_t* data, size_t len, Bytes& out);
void compress_records_into_max_dense(const uint8_t* data, size_t len, Bytes& out);

}  // namespace zarn
