// The record transform: one unit of line-oriented text into a record image,
// or nothing when the text has no record layout.
//
// Every mode works the same way: cut the text into records, collect each
// column's values as spans of the text, let column coding pick each column's
// type, and keep everything that is not a value (delimiters, lines that do
// not fit, statement text, JSON syntax, log wording) in the mode's own
// streams, so that the image stands for the text byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "../bytes.h"
#include "column.h"
#include "detect.h"

namespace zarn::record {

// Units are addressed with 32-bit offsets; longer text is never transformed.
inline constexpr uint64_t MAX_UNIT = uint64_t{1} << 32;

// The record image of the whole text, or none. Reads nothing but its input,
// keeps no state and may run on several threads at once; the image depends
// only on the bytes, and inverse_into rebuilds exactly those bytes from it.
std::optional<Bytes> transform(const uint8_t* data, size_t len);
inline std::optional<Bytes> transform(ByteView data) { return transform(data.data(), data.size()); }

// The modes, given the detection result; each expects fewer than MAX_UNIT
// bytes. Delimited always gives an image; the others may decline.
Bytes transform_delimited(const uint8_t* data, size_t len, uint8_t delimiter, uint32_t columns);
std::optional<Bytes> transform_sql(const uint8_t* data, size_t len);
std::optional<Bytes> transform_json(const uint8_t* data, size_t len);
std::optional<Bytes> transform_logs(const uint8_t* data, size_t len);

}  // namespace zarn::record
