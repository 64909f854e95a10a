// The "ZARNPACK" envelope: several objects joined into one body that is
// compressed once, behind a compressed list of their lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "level.h"

namespace zarn {

inline constexpr const char* kNotAPack = "not a pack";
inline constexpr const char* kPackCount = "pack: count";
inline constexpr const char* kPackIndex = "pack: index";
inline constexpr const char* kPackLength = "pack: length";
inline constexpr const char* kPackLengths = "pack: lengths";
inline constexpr const char* kPackNoSuchObject = "pack: no such object";

struct PackObject {
    const uint8_t* data = nullptr;
    size_t len = 0;
};

// A parsed pack: the object lengths and the body, a view into the envelope.
struct PackView {
    std::vector<uint64_t> lengths;
    const uint8_t* body = nullptr;
    size_t body_len = 0;
};

// Appends a pack of the objects, the body coded with `level`. At most
// 2^32 - 1 objects: the count is a 32-bit field.
void compress_pack(std::span<const PackObject> objects, Bytes& out, LevelFn level);

Result<PackView> pack_envelope(const uint8_t* data, size_t len);
// The number of objects, every length read and checked but none kept.
Result<uint64_t> pack_count(const uint8_t* data, size_t len);
Result<std::vector<Bytes>> decompress_pack(const uint8_t* data, size_t len);
// All objects of a pack, joined in order.
Result<Bytes> decompress_pack_joined(const uint8_t* data, size_t len);
// The same into a caller's buffer, its capacity checked against the lengths'
// sum before the body is decoded.
Result<size_t> decompress_pack_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap);
Result<Bytes> decompress_pack_object(const uint8_t* data, size_t len, uint64_t index);
// Sum of the objects' lengths.
Result<uint64_t> pack_total_len(const uint8_t* data, size_t len);

}  // namespace zarn
