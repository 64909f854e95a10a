// Region planning: the coding spec, stream modes and size estimate of every
// tensor region, decided before any of its bytes is encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "../bytes.h"
#include "kinds.h"
#include "mod.h"
#include "parse.h"

namespace zarn::weights {

// How one region is coded: its spec, the layout's streams with one mode
// each, the class table of a Q8_0 variant 1 spec, and the estimated coded
// size in bytes.
struct Plan {
    kinds::Spec spec;
    std::vector<kinds::StreamSpec> streams;
    std::vector<Mode> modes;
    std::optional<Bytes> classes;
    uint64_t estimate = 0;
};

// The class params of a Q8_0 region from its sample pieces: its most common
// scale patterns, as little-endian pairs, when they cover at least 30 % of
// the sampled blocks; none otherwise.
std::optional<Bytes> q8_classes(const std::vector<std::pair<const uint8_t*, size_t>>& pieces);

// Plans the region `data` (a whole number of units of `spec`'s kind, spec
// variant 0): Bf16 and Q8_0 regions try their variants on a sample. None
// when the region has no layout or would not shrink by 1.5 %.
std::optional<Plan> plan_region(const uint8_t* data, size_t len, const kinds::Spec& spec);

// Plans every candidate of `input` on the worker pool, one unit per
// candidate, with the nested-compression flag set around each; the result
// holds one entry per candidate in candidate order, whatever the workers.
std::vector<std::optional<Plan>> plan_regions(const uint8_t* input, const std::vector<parse::Cand>& cands,
                                              size_t workers);

}  // namespace zarn::weights
