// Region payloads of the weights envelope: the per-stream coding modes, the
// region header that carries them with the rANS tables and the chunk table,
// and the histograms and mode choice that decide them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "kinds.h"
#include "rans.h"

namespace zarn::weights {

// How one stream of a region is stored: its bytes as they are, one constant
// symbol, packed bits as they are, or rANS-coded with `tables`.
struct Mode {
    enum Tag : uint8_t { Plain = 0, Const = 1, Bits = 2, Rans = 3 };
    Tag tag = Plain;
    uint8_t symbol = 0;   // Const
    rans::Tables tables;  // Rans

    bool operator==(const Mode&) const = default;
};

// Appends a mode: its tag, then the symbol (Const) or the tables (Rans).
void write_mode(const Mode& mode, Bytes& out);

// The decoder tables of every rANS stream of an envelope together may take
// at most this many bytes; a header that asks for more is refused.
inline constexpr uint64_t kDecodeTableBudget = uint64_t{1} << 30;

// The parsed header of one region payload. The chunk data points into the
// envelope, which must outlive the header. The decoder tables are built on
// first use, once, by whichever thread asks first; any number of threads
// may then read them.
struct RegionHdr {
    kinds::Spec spec;
    std::vector<kinds::StreamSpec> streams;
    std::vector<Mode> modes;
    std::vector<uint64_t> chunk_lens;
    const uint8_t* chunk_data = nullptr;
    size_t chunk_data_len = 0;
    uint64_t start = 0;
    uint64_t len = 0;

    // One entry per stream, present for the rANS streams.
    const std::vector<std::optional<rans::DecTables>>& dec_tables() const;

    RegionHdr();
    RegionHdr(RegionHdr&&) noexcept;
    RegionHdr& operator=(RegionHdr&&) noexcept;
    ~RegionHdr();

private:
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

// Reads a rANS mode's tables at `pos` for a stream of `contexts` contexts
// and `alphabet` symbol values; at most `max_tables` tables are accepted.
Result<rans::Tables> read_tables(const uint8_t* data, size_t len, size_t& pos, uint32_t contexts,
                                 uint32_t alphabet, uint64_t max_tables);

// Parses and checks the payload of a region of `kind` that restores to
// `region_len` bytes at `region_start`. Each rANS stream may hold no more
// tables than its symbols over the region could justify (one shared table
// plus one per 96 symbols), and their decoder tables are charged against
// `table_budget` (bytes left for the envelope).
Result<RegionHdr> read_region(const uint8_t* payload, size_t len, uint8_t kind, uint64_t region_start,
                              uint64_t region_len, uint64_t& table_budget);

// Per stream of a layout, counters indexed context * alphabet + symbol
// (empty for a packed bit stream).
using Hists = std::vector<std::vector<uint32_t>>;

// Counts the symbols of one chunk (or sample of whole units) under their
// contexts. `classes` is the region's class table when a stream uses AuxCtx;
// `scratch` receives the split streams and is reused between calls.
Hists hists_of(const kinds::Spec& spec, const std::vector<kinds::StreamSpec>& streams, const Bytes* classes,
               const uint8_t* chunk, size_t len, std::vector<Bytes>& scratch);

// Adds `part` into `totals`, saturating every counter at 2^32 - 1.
void add_hists(Hists& totals, Hists&& part);

// The cheapest mode of every stream and the estimated size in bits; coded
// and plain bits are scaled by `scale` (region units over counted units),
// packed bit streams count `units` bits.
std::pair<std::vector<Mode>, double> choose_modes(const std::vector<kinds::StreamSpec>& streams, const Hists& hists,
                                                  double scale, uint64_t units);

}  // namespace zarn::weights
