// Shared plumbing of the C exports: handing library-allocated buffers across
// the boundary and keeping C++ failures from unwinding into the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.h"

namespace zarn::capi {

// Placeholder pointer for empty results: never dereferenced, ignored by
// zarn_free because its length is 0.
inline uint8_t* const kEmptyPlaceholder = reinterpret_cast<uint8_t*>(uintptr_t{1});

// Moves `result` into an exactly sized allocation owned by the host.
// Returns false when memory cannot be had.
bool hand_out(const Bytes& result, uint8_t** out_ptr, size_t* out_len);

// zarn_decompress2's fast path: restores into the buffer it hands out.
// Skipped when the claimed length is unknown or implausible (the general
// path then decodes, growing with what decodes); Failed means the input was
// decoded once and is damaged, so nothing decodes it again.
enum class InPlace { Done, Failed, Skipped };
InPlace decode_in_place(const uint8_t* src, size_t len, uint8_t** out_ptr, size_t* out_len);

// Runs `body` so that nothing escapes an exported function: an allocation
// failure yields `oom_code`, any other exception is an internal fault.
template <class R, class F>
R guarded(R oom_code, F&& body) noexcept;

}  // namespace zarn::capi

#include "capi_inl.h"
