// CRC-32C and checksum32: a three-lane CRC on the processor's instructions, a table-driven twin, and vector sums for checksum32.
//
// crc32c: the processor's CRC-32C instructions (SSE4.2 on x86-64, chosen at
// run time; the CRC extension on aarch64 when the compiler targets it) in
// three interleaved 1024-byte lanes merged with the zero-run shift tables;
// everywhere else a slice-by-8 table CRC with identical results.
//
// checksum32: 32-byte groups in vector registers (SSE2 baseline, AVX2 when
// present). Per group b += 32 * a_before + sum (32 - i) * x_i and a += sum x_i;
// the weighted part is gathered as 16-bit per-position column sums over up to
// 128 groups (128 * 255 < 2^15, so neither the adds nor the signed multiply of
// pmaddwd can overflow) and weighted once per run. Everything else is 32-bit
// lane arithmetic, which wraps exactly like the definition's u32 sums.
#include "checksum.h"

#include <algorithm>

#include "bytes.h"
#include "cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZARN_CRC_HW 1
#define ZARN_CRC_TARGET ZARN_TARGET("sse4.2")
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#define ZARN_CRC_HW 1
#define ZARN_CRC_TARGET
#else
#define ZARN_CRC_HW 0
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarn::format {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// ------------------------------------------------------------ GF(2) operators

using Op = std::array<uint32_t, 32>;

uint32_t op_apply(const Op& m, uint32_t v) {
    uint32_t r = 0;
    for (int n = 0; v; ++n, v >>= 1)
        if (v & 1) r ^= m[n];
    return r;
}

// Op `second` after op `first`.
Op op_compose(const Op& second, const Op& first) {
    Op out{};
    for (int n = 0; n < 32; ++n) out[n] = op_apply(second, first[n]);
    return out;
}

CrcShift build_shift() {
    Op op{};
    op[0] = kPoly;  // one zero bit
    for (int n = 1; n < 32; ++n) op[n] = 1u << (n - 1);
    for (int i = 0; i < 13; ++i) op = op_compose(op, op);  // 2^13 bits = 1024 bytes
    const Op op1024 = op;
    const Op op2048 = op_compose(op1024, op1024);
    const Op op3072 = op_compose(op2048, op1024);
    CrcShift s;
    s.sets[0] = byte_tables(op1024);
    s.sets[1] = byte_tables(op2048);
    s.sets[2] = byte_tables(op3072);
    return s;
}

// ------------------------------------------------------------ slice-by-8

using Slice8 = std::array<std::array<uint32_t, 256>, 8>;

constexpr Slice8 make_slice8() {
    Slice8 t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b;
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (kPoly & (0u - (r & 1)));
        t[0][b] = r;
    }
    for (int s = 1; s < 8; ++s)
        for (uint32_t b = 0; b < 256; ++b) t[s][b] = (t[s - 1][b] >> 8) ^ t[0][t[s - 1][b] & 0xFF];
    return t;
}

constexpr Slice8 kSlice8 = make_slice8();

// ------------------------------------------------------------ CRC instructions

#if ZARN_CRC_HW
#if defined(__x86_64__)
ZARN_CRC_TARGET inline uint32_t hw_step8(uint32_t r, const uint8_t* p) {
    return static_cast<uint32_t>(_mm_crc32_u64(r, load_u64le(p)));
}
ZARN_CRC_TARGET inline uint32_t hw_step1(uint32_t r, uint8_t b) { return _mm_crc32_u8(r, b); }
#else
inline uint32_t hw_step8(uint32_t r, const uint8_t* p) { return __crc32cd(r, load_u64le(p)); }
inline uint32_t hw_step1(uint32_t r, uint8_t b) { return __crc32cb(r, b); }
#endif

constexpr size_t kLane = 1024;
constexpr size_t kChunk = 3 * kLane;
constexpr size_t kPrefetch = 2 * kChunk;

ZARN_CRC_TARGET uint32_t crc32c_lanes(const uint8_t* p, size_t len) {
    uint32_t r = 0xFFFFFFFFu;
    if (len >= kChunk) {
        const CrcShift& sh = crc_shift::SHIFT();
        do {
            uint32_t l0 = 0, l1 = 0, l2 = 0;
            for (size_t i = 0; i < kLane; i += 64) {
                // The three lane streams defeat the hardware prefetcher on
                // long inputs; fetch each lane's line two chunks ahead
                // (prefetches never fault; the address is formed as an
                // integer because it may lie past the end of the input).
                const uintptr_t ahead = reinterpret_cast<uintptr_t>(p) + kPrefetch + i;
                __builtin_prefetch(reinterpret_cast<const void*>(ahead));
                __builtin_prefetch(reinterpret_cast<const void*>(ahead + kLane));
                __builtin_prefetch(reinterpret_cast<const void*>(ahead + 2 * kLane));
                for (size_t k = i; k < i + 64; k += 8) {
                    l0 = hw_step8(l0, p + k);
                    l1 = hw_step8(l1, p + kLane + k);
                    l2 = hw_step8(l2, p + 2 * kLane + k);
                }
            }
            r = sh.apply(2, r) ^ sh.apply(1, l0) ^ sh.apply(0, l1) ^ l2;
            p += kChunk;
            len -= kChunk;
        } while (len >= kChunk);
    }
    for (; len >= 8; len -= 8, p += 8) r = hw_step8(r, p);
    for (; len; --len) r = hw_step1(r, *p++);
    return r ^ 0xFFFFFFFFu;
}
#endif

// ------------------------------------------------------------ checksum32 tails

// The last bytes after the vector groups: 4 at a time, then one at a time.
uint32_t checksum32_tail(uint32_t a, uint32_t b, const uint8_t* p, size_t len) {
    for (; len >= 4; len -= 4, p += 4) {
        b += 4 * a + 4u * p[0] + 3u * p[1] + 2u * p[2] + p[3];
        a += uint32_t{p[0]} + p[1] + p[2] + p[3];
    }
    for (; len; --len) {
        a += *p++;
        b += a;
    }
    return ((b & 0xFFFF) << 16) | (a & 0xFFFF);
}

#if defined(__SSE2__)
constexpr size_t kGroup = 32;
constexpr size_t kRunGroups = 128;  // 128 * 255 = 32640 fits a signed 16-bit lane

inline uint32_t hsum_epi32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}
#endif

}  // namespace

// ------------------------------------------------------------ public

ByteTables byte_tables(const std::array<uint32_t, 32>& op) {
    ByteTables t{};
    for (int j = 0; j < 4; ++j) {
        t[j][0] = 0;
        for (uint32_t b = 1; b < 256; ++b)
            t[j][b] = t[j][b & (b - 1)] ^ op[8 * j + __builtin_ctz(b)];
    }
    return t;
}

namespace crc_shift {
const CrcShift& SHIFT() {
    static const CrcShift shift = build_shift();  // run-once; first callers wait
    return shift;
}
}  // namespace crc_shift

uint32_t crc32c_bitwise(const uint8_t* data, size_t len) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        r ^= data[i];
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (kPoly & (0u - (r & 1)));
    }
    return r ^ 0xFFFFFFFFu;
}

uint32_t checksum32_scalar(const uint8_t* data, size_t len) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < len; ++i) {
        a += data[i];
        b += a;
    }
    return ((b & 0xFFFF) << 16) | (a & 0xFFFF);
}

uint32_t crc32c_portable(const uint8_t* p, size_t len) {
    const Slice8& t = kSlice8;
    uint32_t r = 0xFFFFFFFFu;
    for (; len >= 8; len -= 8, p += 8) {
        const uint64_t v = load_u64le(p) ^ r;
        r = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
            t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    }
    for (; len; --len) r = (r >> 8) ^ t[0][(r ^ *p++) & 0xFF];
    return r ^ 0xFFFFFFFFu;
}

bool crc32c_hw_available() {
#if ZARN_CRC_HW && defined(__x86_64__)
    return cpu::has_sse42();
#elif ZARN_CRC_HW
    return true;
#else
    return false;
#endif
}

uint32_t crc32c_hw(const uint8_t* data, size_t len) {
#if ZARN_CRC_HW
    return crc32c_lanes(data, len);
#else
    return crc32c_portable(data, len);
#endif
}

uint32_t crc32c(const uint8_t* data, size_t len) {
#if ZARN_CRC_HW
    if (crc32c_hw_available()) return crc32c_lanes(data, len);
#endif
    return crc32c_portable(data, len);
}

uint32_t checksum32_sse2(const uint8_t* p, size_t len) {
#if defined(__SSE2__)
    uint32_t a = 1, b = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
    const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    size_t groups = len / kGroup;
    len %= kGroup;
    while (groups) {
        const size_t n = std::min(groups, kRunGroups);
        groups -= n;
        __m128i va = zero, vps = zero;  // byte sum so far; sum of it before each group
        __m128i c0 = zero, c1 = zero, c2 = zero, c3 = zero;  // 16-bit column sums
        for (size_t k = 0; k < n; ++k, p += kGroup) {
            const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            vps = _mm_add_epi32(vps, va);
            va = _mm_add_epi32(va, _mm_add_epi32(_mm_sad_epu8(d0, zero), _mm_sad_epu8(d1, zero)));
            c0 = _mm_add_epi16(c0, _mm_unpacklo_epi8(d0, zero));
            c1 = _mm_add_epi16(c1, _mm_unpackhi_epi8(d0, zero));
            c2 = _mm_add_epi16(c2, _mm_unpacklo_epi8(d1, zero));
            c3 = _mm_add_epi16(c3, _mm_unpackhi_epi8(d1, zero));
        }
        __m128i vb = _mm_add_epi32(_mm_madd_epi16(c0, w0), _mm_madd_epi16(c1, w1));
        vb = _mm_add_epi32(vb, _mm_add_epi32(_mm_madd_epi16(c2, w2), _mm_madd_epi16(c3, w3)));
        vb = _mm_add_epi32(vb, _mm_slli_epi32(vps, 5));
        b += 32u * a * static_cast<uint32_t>(n) + hsum_epi32(vb);
        a += hsum_epi32(va);
    }
    return checksum32_tail(a, b, p, len);
#else
    return checksum32_tail(1, 0, p, len);
#endif
}

#if defined(__x86_64__)
ZARN_TARGET("avx2") uint32_t checksum32_avx2(const uint8_t* p, size_t len) {
    uint32_t a = 1, b = 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i w0 = _mm256_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m256i w1 = _mm256_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    size_t groups = len / kGroup;
    len %= kGroup;
    while (groups) {
        const size_t n = std::min(groups, kRunGroups);
        groups -= n;
        __m256i va = zero, vps = zero, c0 = zero, c1 = zero;
        for (size_t k = 0; k < n; ++k, p += kGroup) {
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            vps = _mm256_add_epi32(vps, va);
            va = _mm256_add_epi32(va, _mm256_sad_epu8(d, zero));
            c0 = _mm256_add_epi16(c0, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(d)));
            c1 = _mm256_add_epi16(c1, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(d, 1)));
        }
        __m256i vb = _mm256_add_epi32(_mm256_madd_epi16(c0, w0), _mm256_madd_epi16(c1, w1));
        vb = _mm256_add_epi32(vb, _mm256_slli_epi32(vps, 5));
        const __m128i hb = _mm_add_epi32(_mm256_castsi256_si128(vb), _mm256_extracti128_si256(vb, 1));
        const __m128i ha = _mm_add_epi32(_mm256_castsi256_si128(va), _mm256_extracti128_si256(va, 1));
        b += 32u * a * static_cast<uint32_t>(n) + hsum_epi32(hb);
        a += hsum_epi32(ha);
    }
    return checksum32_tail(a, b, p, len);
}
#else
uint32_t checksum32_avx2(const uint8_t* p, size_t len) { return checksum32_sse2(p, len); }
#endif

uint32_t checksum32(const uint8_t* data, size_t len) {
#if defined(__x86_64__)
    if (cpu::has_avx2()) return checksum32_avx2(data, len);
#endif
    return checksum32_sse2(data, len);
}

}  // namespace zarn::format
