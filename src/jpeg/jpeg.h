// The JPEG transform as the rest of the codec sees it: images re-coded into
// a packed stream (a ZJPG stream) that restores them exactly, kept only when
// unpacking it gave back the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bytes.h"

namespace zarn::jpeg {

// Appends a "ZARNJPEG" envelope for an image that starts FF D8 FF when its
// packed stream is more than 16 bytes shorter than the image; false, with
// `out` untouched, otherwise. The packed stream carries no checksum, so the
// envelope keeps a check of the image after it (append_check).
bool wrap(const uint8_t* data, size_t len, Bytes& out);

// Appends to a packed stream the check of the image it restores: the byte
// 0xC3 and the image's CRC-32C, little-endian. The stream's reader
// stops at its last model stream, so readers that know nothing of the check
// restore the image as before; restore verifies it.
void append_check(Bytes& stream, std::span<const uint8_t> image);

// The packed stream of an image that starts FF D8 FF, without the envelope,
// for callers that keep it inside their own records; none otherwise. No size
// test: callers keep it only when it is more than 16 bytes shorter.
std::optional<Bytes> transcode(std::span<const uint8_t> data);

// The JPEG bytes a packed payload (a ZJPG stream, or the older container
// any other payload is taken for) encodes, which the caller recorded as
// `recorded_len` bytes long (nothing longer is built); none on any failure,
// a check after the stream that the image does not match included.
// Pass UINT64_MAX only where no length was recorded: then a damaged payload
// may declare planes far larger than itself.
std::optional<Bytes> restore(std::span<const uint8_t> payload, uint64_t recorded_len);

// The same for a payload whose image length was not recorded, only known to
// be `most` bytes at most: nothing longer is built.
std::optional<Bytes> restore_within(std::span<const uint8_t> payload, uint64_t most);

}  // namespace zarn::jpeg
