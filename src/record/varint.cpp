/*
 * Encodes into a ten-byte stack buffer, which holds the longest 64-bit value, then appends it in
 * one insert.
 */
#include "varint.h"

namespace zarn::record {

void put_varint(Bytes& out, uint64_t value) {
    uint8_t buf[10];
    size_t n = 0;
    // Example: 300 becomes 0xAC then 0x02.
    while (value > 127) {
        buf[n++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(value);
    out.insert(out.end(), buf, buf + n);
}

}  // namespace zarn::record
