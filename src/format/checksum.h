// Block checksums: CRC-32C, which every writer uses, and checksum32, the
// cheaper Adler-shaped sum (no modulo) that older blocks and some envelopes use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarn::format {

// CRC-32C (Castagnoli, reflected 0x82F63B78, preset and final xor 0xFFFFFFFF)
// of one whole buffer.
uint32_t crc32c(const uint8_t* data, size_t len);

// a = 1 + sum of bytes, b = sum of the running a, both wrapping in 32 bits;
// result (b mod 2^16) << 16 | (a mod 2^16).
uint32_t checksum32(const uint8_t* data, size_t len);

using ByteTables = std::array<std::array<uint32_t, 256>, 4>;

// Expands a GF(2) 32x32 operator, given as its 32 columns (column n is the
// image of bit n), into four byte tables: table j, entry b = op(b << 8j).
ByteTables byte_tables(const std::array<uint32_t, 32>& op);

// Tables that advance a CRC-32C register over 1024, 2048 and 3072 zero bytes
// (sets 0, 1, 2), used to merge the three lanes of the long-input path.
struct CrcShift {
    std::array<ByteTables, 3> sets;
};

namespace crc_shift {
// Built once, on the first CRC-32C of an input of 3072 bytes or more.
const CrcShift& SHIFT();
}  // namespace crc_shift

// Reference implementations (one bit or one byte at a time) that the fast
// paths must agree with; tests and the scalar fallback use them.
uint32_t crc32c_bitwise(const uint8_t* data, size_t len);
uint32_t checksum32_scalar(const uint8_t* data, size_t len);

}  // namespace zarn::format
