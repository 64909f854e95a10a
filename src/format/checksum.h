// Block checksums: CRC-32C, which every writer uses, and checksum32, the
// cheaper Adler-shaped sum (no modulo) that older blocks and some envelopes use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarn::format {

// CRC-32C (Castagnoli, reflected 0x82F63B78, preset and final xor 0xFFFFFFFF)
// of one whole buffer. Uses the processor's CRC-32C instructions in three
// 1024-byte lanes when it has them, the portable tables otherwise.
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

    // The register that `len` zero bytes turn x into, len = 1024 * (s + 1).
    uint32_t apply(int s, uint32_t x) const {
        const ByteTables& t = sets[s];
        return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
    }
};

namespace crc_shift {
// Built once, on the first CRC-32C of an input of 3072 bytes or more;
// concurrent first callers wait for the one that builds it.
const CrcShift& SHIFT();
}  // namespace crc_shift

// Reference implementations (one bit or one byte at a time) that the fast
// paths must agree with.
uint32_t crc32c_bitwise(const uint8_t* data, size_t len);
uint32_t checksum32_scalar(const uint8_t* data, size_t len);

// The individual paths, for tests and benchmarks; crc32c and checksum32
// choose among them at run time.
// Table-driven slice-by-8, any processor.
uint32_t crc32c_portable(const uint8_t* data, size_t len);
// CRC-32C instructions with the three-lane scheme; call only when
// crc32c_hw_available() (SSE4.2 on x86-64, the CRC extension on Arm).
bool crc32c_hw_available();
uint32_t crc32c_hw(const uint8_t* data, size_t len);
// 32-byte groups with 128-bit (SSE2) and 256-bit (AVX2) vectors; on
// processors without them these compute the same value another way.
uint32_t checksum32_sse2(const uint8_t* data, size_t len);
uint32_t checksum32_avx2(const uint8_t* data, size_t len);  // needs cpu::has_avx2() on x86

}  // namespace zarn::format
