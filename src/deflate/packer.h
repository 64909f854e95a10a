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

// The image a packed stream restores, which the caller recorded as
// `recorded_len` bytes long; none on any failure, and nothing longer built.
std::optional<Bytes> restore(View stream, uint64_t recorded_len);

// The same for an image whose length no record holds, only known to be
// `most` bytes at most.
std::optional<Bytes> restore_within(View stream, uint64_t most);

struct Packer {
    std::optional<Bytes> (*transcode)(View image);
    std::optional<Bytes> (*restore)(View stream, uint64_t most);
};

// Routes both operations to `packer` (which must outlive its use) until it
// is replaced; null routes them back to the JPEG codec.
void install_for_tests(const Packer* packer);

}  // namespace zarn::deflate::packer
