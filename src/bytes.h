// Byte buffers and little-endian access shared by every format of the codec.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zarn {

// The growable byte buffer that level functions append to.
using Bytes = std::vector<uint8_t>;

inline uint16_t load_u16le(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32le(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}
inline uint64_t load_u64le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void store_u16le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32le(uint8_t* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}
inline void store_u64le(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, 8);
}

inline void append(Bytes& out, const uint8_t* p, size_t n) {
    if (n) out.insert(out.end(), p, p + n);
}
// Room for `more` bytes after what `out` holds: exactly that in an empty
// buffer, and at least half as much again as it had in one that grows, so
// that many writers appending to one buffer stay linear.
inline void reserve_more(Bytes& out, size_t more) {
    const size_t need = out.size() + more;
    if (need <= out.capacity()) return;
    const size_t grown = out.capacity() + out.capacity() / 2;
    out.reserve(need > grown ? need : grown);
}
inline void append_u16le(Bytes& out, uint16_t v) {
    uint8_t b[2];
    store_u16le(b, v);
    out.insert(out.end(), b, b + 2);
}
inline void append_u32le(Bytes& out, uint32_t v) {
    uint8_t b[4];
    store_u32le(b, v);
    out.insert(out.end(), b, b + 4);
}
inline void append_u64le(Bytes& out, uint64_t v) {
    uint8_t b[8];
    store_u64le(b, v);
    out.insert(out.end(), b, b + 8);
}

// Number of equal leading bytes of a and b, at most n; 8 bytes per step.
inline size_t common_prefix(const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t x = load_u64le(a + i) ^ load_u64le(b + i);
        if (x) return i + (static_cast<size_t>(std::countr_zero(x)) >> 3);
        i += 8;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

}  // namespace zarn
