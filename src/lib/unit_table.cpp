/*
 * Writes and parses the unit table: an eight-byte magic, a varint unit count, then per unit its
 * varint raw and payload lengths and extra_len bytes of its own, then all payloads back to back in
 * unit order. Parsing points into `data` without copying.
 */
#include "unit_table.h"

#include <cstring>

#include "../record/varint.h"

namespace zarn {

std::optional<UnitTable> parse_unit_table(const uint8_t* data, size_t len, const char* magic, size_t extra_len,
                                          uint64_t max_raw) {
    if (len < 9 || std::memcmp(data, magic, 8) != 0) return std::nullopt;
    size_t cur = 8;
    auto count = format::get_varint(data, len, cur);
    // A count above the byte count is refused before any entries are allocated.
    if (!count || *count > len) return std::nullopt;
    UnitTable t;
    if (*count == 0) {
        // No units: nothing may follow the count.
        if (cur != len) return std::nullopt;
        return t;
    }
    t.entries.resize(*count);
    for (TableEntry& e : t.entries) {
        auto raw = format::get_varint(data, len, cur);
        if (!raw || *raw > max_raw) return std::nullopt;
        auto plen = format::get_varint(data, len, cur);
        if (!plen || extra_len > len - cur) return std::nullopt;
        e.raw_len = *raw;
        e.payload_len = *plen;
        e.extra = data + cur;
        cur += extra_len;
        t.total += e.raw_len;
    }
    // Payloads start after the last entry, so they are placed in a second pass.
    for (TableEntry& e : t.entries) {
        if (e.payload_len > len - cur) return std::nullopt;
        e.payload = data + cur;
        cur += static_cast<size_t>(e.payload_len);
    }
    if (cur != len) return std::nullopt;
    return t;
}

void write_unit_table(Bytes& out, const char* magic, std::span<const TableUnit> units) {
    append(out, reinterpret_cast<const uint8_t*>(magic), 8);
    record::put_varint(out, static_cast<uint32_t>(units.size()));
    size_t payloads = 0;
    for (const TableUnit& u : units) {
        record::put_varint(out, static_cast<uint32_t>(u.raw_len));
        record::put_varint(out, static_cast<uint32_t>(u.payload.size()));
        append(out, u.extra.data(), u.extra.size());
        payloads += u.payload.size();
    }
    // One reservation for all payloads, made after the entries are written.
    out.reserve(out.size() + payloads);
    for (const TableUnit& u : units) append(out, u.payload.data(), u.payload.size());
}

}  // namespace zarn
