// The JPEG codec as stream re-creation reaches it: images packed into "ZJPG"
// streams and restored from them. Tests install a stand-in packer through
// this door while the codec declines every image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "../bytes.h"

namespace zarn::deflate::packer {

using View = std::span<const uint8_t>;

// The packed stream of bytes that start FF D8 FF; none otherwise.
std::optional<Bytes> transcode(View image);

// The image a packed stream restores; none on any failure. Where the caller
// recorded the image's length, nothing longer is built.
std::optional<Bytes> restore(View stream, uint64_t recorded_len = UINT64_MAX);

struct Packer {
    std::optional<Bytes> (*transcode)(View image);
    std::optional<Bytes> (*restore)(View stream);
};

// Routes both operations to `packer` (which must outlive its use) until it
// is replaced; null routes them back to the JPEG codec.
void install_for_tests(const Packer* packer);

}  // namespace zarn::deflate::packer
