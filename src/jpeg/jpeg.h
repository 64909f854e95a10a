// The JPEG transform as the rest of the codec sees it: images re-coded into
// a packed stream that restores them exactly. Until the JPEG codec is built
// every image is declined and coded as plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bytes.h"

namespace zarn::jpeg {

// Appends a "ZARNJPEG" envelope for an image that starts FF D8 FF when its
// packed stream is more than 16 bytes shorter than the image; false, with
// `out` untouched, otherwise.
bool wrap(const uint8_t* data, size_t len, Bytes& out);

// The packed stream of an image that starts FF D8 FF, without the envelope,
// for callers that keep it inside their own records; none otherwise. No size
// test: callers keep it only when it is more than 16 bytes shorter.
std::optional<Bytes> transcode(std::span<const uint8_t> data);

// The JPEG bytes a packed payload encodes; none on any failure.
std::optional<Bytes> restore(std::span<const uint8_t> payload);

}  // namespace zarn::jpeg
