// Unsigned LEB128 integers: 7 bits a byte, lowest group first, bit 7 says
// another byte follows. Every envelope and header of the codec counts with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "../bytes.h"
#include "../error.h"

namespace zarn::record {

inline constexpr const char* kTruncatedVarint = "record image: truncated varint";
inline constexpr const char* kVarintTooLong = "record image: varint too long";

namespace varint_detail {

enum class Status : uint8_t { Ok, Truncated, TooLong };

// The byte-by-byte rule; also the slow path of the fast reader. The tenth
// byte contributes only bit 63, so values past 64 bits cannot wrap silently
// into the low bits.
inline Status read_slow(const uint8_t* p, size_t len, size_t& cur, uint64_t& out) {
    uint64_t v = 0;
    for (unsigned k = 0; k < 9; ++k) {
        if (cur >= len) return Status::Truncated;
        uint8_t b = p[cur++];
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
        if (b < 0x80) {
            out = v;
            return Status::Ok;
        }
    }
    if (cur >= len) return Status::Truncated;
    uint8_t b = p[cur++];
    if (b & 0x80) return Status::TooLong;
    out = v | (static_cast<uint64_t>(b & 1) << 63);
    return Status::Ok;
}

// Parsers call this in their inner loops: with 8 bytes in reach, values of up
// to three bytes decode from one load without further bounds checks.
inline Status read(const uint8_t* p, size_t len, size_t& cur, uint64_t& out) {
    if (cur <= len && len - cur >= 8) {
        uint64_t w = load_u64le(p + cur);
        if ((w & 0x80) == 0) {
            out = w & 0x7F;
            cur += 1;
            return Status::Ok;
        }
        if ((w & 0x8000) == 0) {
            out = (w & 0x7F) | ((w >> 1) & 0x3F80);
            cur += 2;
            return Status::Ok;
        }
        if ((w & 0x800000) == 0) {
            out = (w & 0x7F) | ((w >> 1) & 0x3F80) | ((w >> 2) & 0x1FC000);
            cur += 3;
            return Status::Ok;
        }
    }
    return read_slow(p, len, cur, out);
}

}  // namespace varint_detail

// Appends the shortest varint of `value`.
void put_varint(Bytes& out, uint64_t value);

// Reads one varint at `cursor` and moves the cursor behind it. After a failure
// the cursor is unspecified; callers abandon their parse.
inline Result<uint64_t> get_varint(const uint8_t* data, size_t len, size_t& cursor) {
    uint64_t v = 0;
    switch (varint_detail::read(data, len, cursor, v)) {
        case varint_detail::Status::Ok:
            return v;
        case varint_detail::Status::Truncated:
            return CodecError::corrupted(kTruncatedVarint);
        case varint_detail::Status::TooLong:
            break;
    }
    return CodecError::corrupted(kVarintTooLong);
}

}  // namespace zarn::record

namespace zarn {

// The same rule as record::get_varint with every failure folded into none;
// the base envelope reads with it.
inline std::optional<uint64_t> get_varint64(const uint8_t* data, size_t len, size_t& cursor) {
    uint64_t v = 0;
    if (record::varint_detail::read(data, len, cursor, v) != record::varint_detail::Status::Ok) return std::nullopt;
    return v;
}

}  // namespace zarn

namespace zarn::format {

// A varint of at most five bytes read into 32 bits: bits 4-6 of a fifth byte
// fall off, and a fifth byte with bit 7 set fails. The compact block header
// reads all of its fields with it.
inline std::optional<uint32_t> get_varint(const uint8_t* data, size_t len, size_t& cursor) {
    uint32_t v = 0;
    for (unsigned k = 0; k < 4; ++k) {
        if (cursor >= len) return std::nullopt;
        uint8_t b = data[cursor++];
        v |= static_cast<uint32_t>(b & 0x7F) << (7 * k);
        if (b < 0x80) return v;
    }
    if (cursor >= len) return std::nullopt;
    uint8_t b = data[cursor++];
    if (b & 0x80) return std::nullopt;
    return v | (static_cast<uint32_t>(b) << 28);
}

}  // namespace zarn::format
