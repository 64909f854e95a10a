// The layout shared by the records and cold envelopes: a magic, a unit
// count, one table entry per unit (raw length, payload length, a few bytes
// of the envelope's own) and the payloads back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "decompress.h"
#include "pool.h"

namespace zarn {

struct TableEntry {
    const uint8_t* payload = nullptr;  // into the envelope
    uint64_t payload_len = 0;
    uint64_t raw_len = 0;
    const uint8_t* extra = nullptr;  // the entry's own bytes
};

struct UnitTable {
    std::vector<TableEntry> entries;
    uint64_t total = 0;  // sum of the raw lengths
};

// None unless `data` is exactly such an envelope: the magic, a count no
// larger than the data, entries and payloads wholly inside it, no raw
// length above `max_raw`, nothing after the last payload.
std::optional<UnitTable> parse_unit_table(const uint8_t* data, size_t len, const char* magic, size_t extra_len,
                                          uint64_t max_raw);

struct TableUnit {
    uint64_t raw_len;
    std::span<const uint8_t> payload;
    std::span<const uint8_t> extra;
};

// Appends an envelope of these units.
void write_unit_table(Bytes& out, const char* magic, std::span<const TableUnit> units);

// Decodes every unit into its own slice of out[0, cap), the slices following
// each other in unit order by raw length, on up to `workers` threads (one
// when this envelope is nested in another: only the outermost envelope fans
// out, so nested ones cannot multiply the threads). `decode(unit, dst)` fills exactly unit.raw_len bytes.
template <class Unit, class Decode>
Result<size_t> decode_units_into(const std::vector<Unit>& units, uint64_t total, uint8_t* out, size_t cap,
                                 size_t workers, Decode&& decode) {
    if (total > cap) return CodecError::output_too_small(total, cap);
    std::vector<size_t> offsets(units.size());
    size_t at = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        offsets[i] = at;
        at += static_cast<size_t>(units[i].raw_len);
    }
    if (detail::nesting_depth() > 1) workers = 1;
    ZARN_CHECK(par_units(units.size(), [&](size_t i) { return decode(units[i], out + offsets[i]); }, workers));
    return static_cast<size_t>(total);
}

// The allocating form. The raw lengths are claims: an envelope of a few
// bytes can name many 32 MiB units. Only a total the payloads could
// plausibly hold is reserved up front (for `into`); beyond that the units
// are decoded one by one, `grow(unit, out)` appending each, so memory
// follows what really decodes.
template <class Unit, class Into, class Grow>
Result<Bytes> decode_units_to_buffer(const std::vector<Unit>& units, uint64_t total, Into&& into, Grow&& grow) {
    uint64_t payloads = 0;
    for (const Unit& u : units) payloads += u.payload_len;
    Bytes out;
    // A nested envelope's buffer is held while its units decode, and they
    // may nest again: only the outermost may take the floor up front.
    const size_t input = static_cast<size_t>(payloads) + 64;
    if (detail::nesting_depth() > 1 ? detail::reserve_in_proportion(total, input)
                                    : detail::reserve_up_front(total, input)) {
        out.resize(static_cast<size_t>(total));
        ZARN_TRY(size_t n, into(out.data(), out.size()));
        out.resize(n);
        return out;
    }
    for (const Unit& u : units) ZARN_CHECK(grow(u, out));
    return out;
}

}  // namespace zarn
