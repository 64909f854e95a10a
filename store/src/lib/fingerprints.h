// Content fingerprints of an object: one per tensor for weight files, and
// otherwise the sparse anchors of the bytes, of which those with their top
// two bits clear become fingerprints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ldm.h"

namespace zarn_store {

struct Fingerprints {
    std::vector<uint64_t> fingerprints;   // repeats kept
    std::vector<zarn::ldm::Anchor> anchors;  // ascending offset; empty for weight files
    // The anchors are every sparse anchor of the object (not a weight file),
    // so they are also its base index.
    bool all_anchors = false;
};

// Anchors are found in chunks of this size, one worker per processor.
inline constexpr size_t kFingerprintChunk = size_t{64} << 20;

// Cannot fail. The result does not depend on `workers` (0: one per processor).
Fingerprints fingerprints_and_anchors(const uint8_t* data, size_t len, size_t workers = 0);

// One tensor as the fingerprints see it: not its values, only what it is.
struct TensorRecord {
    std::string name;
    uint64_t width;
    uint64_t len;
};

// The fingerprint of a tensor record: FNV-1a over the name, the width and
// the length (8 bytes each, little-endian), shifted so the top two bits are
// clear, with the lowest bit set.
uint64_t tensor_fingerprint(const TensorRecord& t);

// The tensors of a safetensors file; none when the bytes are not one.
std::optional<std::vector<TensorRecord>> safetensors_records(const uint8_t* data, size_t len);

}  // namespace zarn_store
