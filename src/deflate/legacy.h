// The readers of the older deflate envelopes, "ZARNGZIP" and "ZARNDEFL":
// side info and decompressed body back into the object's bytes. The base
// collectors that the base-delta decoder uses for such objects are declared
// with the envelopes (deflate.h).
#pragma once

#include <optional>

#include "records.h"

namespace zarn::deflate::legacy {

// A "ZARNGZIP" side: its gzip members and tail; none unless side and plain
// are used exactly.
std::optional<Bytes> close_v012(View side, View plain);

// A "ZARNDEFL" side: its records of kinds 0-6, nested sides recursing (at
// most 32 levels); none unless side and plain are used exactly. No image is
// restored longer than an object of `original_len` bytes can hold.
std::optional<Bytes> close_v013(View side, View plain, uint64_t original_len);

}  // namespace zarn::deflate::legacy
