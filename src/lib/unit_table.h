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

}  // namespace zarn
