// The "ZARNBASE" envelope: data coded as a delta against a base buffer that
// the decoder also holds.
//
//   "ZARNBASE", base id (u64 LE: checksum32 of the base | base length << 32),
//   varint n, n rows of four varints (region start, region length, unit
//   length, payload length), then the n payloads back to back.
//
// The source is cut into 32 MiB units; each unit is coded by the coded-block
// driver with one window of the base (its region) as history, so content
// shared with the base costs almost nothing. Containers (zip, gzip, ...) are
// first opened and the delta taken between their inflated contents, behind
// a "ZARNDEF3" head that rebuilds the source's containers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "../ldm.h"
#include "base_index.h"
#include "pool.h"

namespace zarn {

inline constexpr const char* kNotBaseEnvelope = "not a base envelope";
inline constexpr const char* kNotThisBase = "base envelope: not this base";
inline constexpr const char* kBaseRegion = "base envelope: region";
inline constexpr const char* kRegionPastBase = "base envelope: region past the base";
inline constexpr const char* kBaseUnitLength = "base envelope: unit length";

// Units of the source, and the largest region a unit may take as history.
inline constexpr uint64_t kBaseUnit = uint64_t{1} << 25;
inline constexpr uint64_t kMaxRegion = uint64_t{96} << 20;
// Regions keep this many bytes clear of the end of the base.
inline constexpr uint64_t kBaseTail = 64;

// One unit as the envelope describes it: its payload (a view into the
// envelope), the base bytes it decodes against and its restored length.
struct BaseUnit {
    std::span<const uint8_t> payload;
    uint64_t region_start = 0;
    uint64_t region_len = 0;
    uint64_t unit_len = 0;
};

struct BaseEnvelope {
    uint64_t base_id = 0;
    std::vector<BaseUnit> units;
    uint64_t total = 0;  // restored length: the sum of the unit lengths
};

// The id an envelope records for its base.
uint64_t base_id(std::span<const uint8_t> base);

// None when the input is not a well-formed base envelope.
std::optional<BaseEnvelope> base_envelope(const uint8_t* data, size_t len);

// Decodes the units into out[0, cap), unit k at the sum of the lengths
// before it, on up to `workers` threads; the sum of the unit lengths.
Result<size_t> base_units_into(std::span<const uint8_t> base, std::span<const BaseUnit> units, uint8_t* out,
                               size_t cap, size_t workers = threads());

// Restores a delta made against `base` by any of the compressors below.
// A caller that knows the restored length from elsewhere (a store's index)
// passes it: when the envelope declares the same, the output is taken at
// once instead of grown by doubling, which would hold two copies.
Result<Bytes> decompress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> data,
                                   std::optional<uint64_t> expected_len = std::nullopt);

// Codes `src` against `base`, opening containers first; cannot fail.
// `ultra` selects the optimal parser for the units.
void compress_with_base(std::span<const uint8_t> base, std::span<const uint8_t> src, Bytes& out, bool ultra);

// A base's inflated content (what deflate::open_with(base, false) gives) and
// its index, for callers that keep them.
struct InflatedBase {
    std::span<const uint8_t> data;
    const BaseIndex* index = nullptr;
};

// As compress_with_base, with the base's index (and, for a container base,
// its inflated content) supplied by the caller; `src_anchors` are the
// source's sparse anchors in position order, when the caller has them.
void compress_with_base_plain(std::span<const uint8_t> base, const BaseIndex& index,
                              std::optional<InflatedBase> inflated, std::span<const uint8_t> src,
                              std::optional<std::span<const ldm::Anchor>> src_anchors, Bytes& out, bool ultra);

// What one worker of the delta encoder holds at most while it codes a unit
// of `unit_len` bytes against a base of `base_len` bytes: the base region
// and the unit side by side, and the match table over both.
uint64_t delta_worker_bytes(uint64_t base_len, uint64_t unit_len);

// Writes one "ZARNBASE" envelope of `src` against `base`, whose index is
// `index`; no container is opened. Its working memory stays within twice
// the object and the base: fewer workers code the units when each would
// hold more than that share.
void compress_with_base_anchored(std::span<const uint8_t> base, const BaseIndex& index,
                                 std::span<const uint8_t> src,
                                 std::optional<std::span<const ldm::Anchor>> src_anchors, Bytes& out, bool ultra,
                                 size_t workers = threads());

namespace base_detail {

struct Region {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const Region&) const = default;
};

// The window of the base (of length base_len) that the unit at source
// position unit_start of length unit_len takes as history, from the unit's
// anchors voting through the base's index.
Region choose_region(const BaseIndex& index, uint64_t base_len, uint64_t unit_start, uint64_t unit_len,
                     std::span<const ldm::Anchor> unit_anchors);

}  // namespace base_detail

}  // namespace zarn
