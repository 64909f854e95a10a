// The anchor index of a base buffer: its sparse anchors sorted by
// fingerprint, so that base-delta compression can look up where in a large
// base the content of a new buffer recurs. Building reads the whole base
// once; callers that code several buffers against one base keep the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../ldm.h"
#include "pool.h"

namespace zarn {

class BaseIndex {
public:
    // Regions of this size are fingerprinted as independent units.
    static constexpr uint64_t kRegion = uint64_t{1} << 24;

    // The index of no base: empty.
    BaseIndex() = default;
    // The index of the whole base, built on up to `workers` threads; the
    // result does not depend on the worker count.
    explicit BaseIndex(std::span<const uint8_t> base, size_t workers = threads());
    // The index of a base whose sparse anchors the caller already found:
    // every anchor of the whole base, in any order. Equal to the index built
    // from the bytes, without reading them again.
    static BaseIndex from_anchors(std::vector<ldm::Anchor> anchors);

    // Every anchor of the base, ascending by fingerprint, then offset.
    const std::vector<ldm::Anchor>& pairs() const { return pairs_; }
    bool empty() const { return pairs_.empty(); }
    size_t size() const { return pairs_.size(); }

    // The anchors with this fingerprint, in offset order (empty when none).
    std::span<const ldm::Anchor> find(uint64_t fingerprint) const;

private:
    std::vector<ldm::Anchor> pairs_;
};

}  // namespace zarn
