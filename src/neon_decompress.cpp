#include "neon_decompress.h"

#include <cstring>
#include <optional>

#include "bytes.h"
#include "cpu.h"

#if ZARN_X86
#include <immintrin.h>
#endif

#define ZARN_INLINE inline __attribute__((always_inline))
#define ZARN_LIKELY(x) __builtin_expect(!!(x), 1)
#define ZARN_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace zarn::neon_decompress {

namespace {

using format::TOKEN_LIT_EXTENDED;
using format::TOKEN_LIT_MASK;
using format::TOKEN_MATCH_EXTENDED;
using format::TOKEN_MATCH_SHIFT;
using format::TOKEN_OFFSET_HIGH;

// Cursors and bounds of one block decode.
struct State {
    const uint8_t* tok;
    const uint8_t* tok_end;
    const uint8_t* off;
    const uint8_t* off_end;
    const uint8_t* ext;
    const uint8_t* ext_end;
    const uint8_t* ext_readable_end;
    const uint8_t* lit;
    const uint8_t* lit_end;
    uint8_t* out;
    uint8_t* out_end;
    const uint8_t* window;
    const uint32_t* table;
    uint32_t base;
};

// Fixed-size moves compile to single vector loads and stores.
ZARN_INLINE void copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }
ZARN_INLINE void copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }

// A 32-byte vector the compiler moves in one piece where the target has
// 256-bit registers (memcpy of 32 bytes is split into two halves there).
typedef uint8_t Wide32 __attribute__((vector_size(32), aligned(1), may_alias));

template <bool kWide>
ZARN_INLINE void copy32(uint8_t* d, const uint8_t* s) {
    if constexpr (kWide) *reinterpret_cast<Wide32*>(d) = *reinterpret_cast<const Wide32*>(s);
    else std::memcpy(d, s, 32);
}

// n may be 0 with a null section pointer.
ZARN_INLINE void copy_exact(uint8_t* d, const uint8_t* s, size_t n) {
    if (n) std::memcpy(d, s, n);
}

// Copies in 32-byte pieces: writes and reads round n (at least 1) up to a
// multiple of 32. Source and destination are at least 32 bytes apart.
template <bool kWide = false>
ZARN_INLINE void copy_pieces32(uint8_t* d, const uint8_t* s, size_t n) {
    size_t k = 0;
    do {
        copy32<kWide>(d + k, s + k);
        k += 32;
    } while (k < n);
}

ZARN_INLINE void copy_pieces16(uint8_t* d, const uint8_t* s, size_t n) {
    size_t k = 0;
    do {
        copy16(d + k, s + k);
        k += 16;
    } while (k < n);
}

ZARN_INLINE void copy_pieces8(uint8_t* d, const uint8_t* s, size_t n) {
    size_t k = 0;
    do {
        copy8(d + k, s + k);
        k += 8;
    } while (k < n);
}

// Smallest multiple of the offset (1-7) that is at least 8: the distance
// back from which 8-byte pieces repeat the pattern.
constexpr uint8_t kPatternStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};

ZARN_INLINE void short_match_body(uint8_t* d, size_t o, size_t n) {
    if (o < 8) {
        // The first 8 bytes one at a time set up the pattern; from there a
        // source kPatternStep back is always at least 8 bytes behind.
        const uint8_t* const src = d - o;
        for (size_t i = 0; i < 8; ++i) d[i] = src[i];
        if (n <= 8) return;
        const size_t step = kPatternStep[o];
        uint8_t* p = d + 8;
        uint8_t* const end = d + n;
        do {
            copy8(p, p - step);
            p += 8;
        } while (p < end);
    } else if (o < 16) {
        copy_pieces8(d, d - o, n);
    } else {
        copy_pieces16(d, d - o, n);
    }
}

// One length extension: a byte b < 255 gives short_base + b; 255 and a u16 v
// give short_base + 255 + v. False when the extras end first.
ZARN_INLINE bool read_ext(const uint8_t*& p, const uint8_t* end, uint32_t short_base, uint32_t& len) {
    if (ZARN_UNLIKELY(p == end)) return false;
    const uint32_t b = *p;
    if (ZARN_LIKELY(b < format::EXT_LONG_MARK)) {
        len = short_base + b;
        p += 1;
        return true;
    }
    if (end - p < 3) return false;
    len = short_base + format::EXT_LONG_MARK + load_u16le(p + 1);
    p += 3;
    return true;
}

// Literal run copy of the careful loop: whole pieces only where both the
// literals and the output have 32 bytes to spare behind the run.
ZARN_INLINE void careful_literals(uint8_t* d, const uint8_t* s, size_t n, size_t out_after, size_t lit_after) {
    if (n == 0) return;
    if (out_after >= 32 && lit_after >= 32) copy_pieces32(d, s, n);
    else copy_exact(d, s, n);
}

// Match copy of the careful loop: pieces no longer than the offset, and only
// where the output has room for their overshoot behind the token.
ZARN_INLINE void careful_match(uint8_t* d, size_t o, size_t n, size_t out_after) {
    const uint8_t* s = d - o;
    if (o >= 32 && out_after >= 32) {
        copy_pieces32(d, s, n);
    } else if (o >= 16 && out_after >= 16) {
        copy_pieces16(d, s, n);
    } else if (o >= 8 && out_after >= 8) {
        copy_pieces8(d, s, n);
    } else if (o < 8 && out_after >= 8) {
        // Offsets below 8 overshoot by at most 7 bytes.
        short_match_body(d, o, n);
    } else if (o >= n) {
        std::memcpy(d, s, n);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

// Decodes up to n tokens one at a time with every check. On failure sets err.
__attribute__((noinline)) bool careful(State& s, size_t n, std::optional<CodecError>& err) {
    const uint8_t* const stop = s.tok + n;
    while (s.tok < stop) {
        const uint32_t e = s.table[*s.tok++];
        uint32_t lit = e & TOKEN_LIT_MASK;
        if (e & TOKEN_LIT_EXTENDED) {
            if (!read_ext(s.ext, s.ext_end, format::LITERAL_EXT_BASE, lit)) {
                err = CodecError::corrupted(kInsufficientExtras);
                return false;
            }
        }
        uint32_t match = (e >> TOKEN_MATCH_SHIFT) & 0xFF;
        if (e & TOKEN_MATCH_EXTENDED) {
            if (!read_ext(s.ext, s.ext_end, s.base, match)) {
                err = CodecError::corrupted(kInsufficientExtras);
                return false;
            }
        }
        const size_t out_left = static_cast<size_t>(s.out_end - s.out);
        if (size_t{lit} + match > out_left) {
            err = CodecError::corrupted(kTokenOverrun);
            return false;
        }
        const size_t lit_left = static_cast<size_t>(s.lit_end - s.lit);
        if (lit > lit_left) {
            err = CodecError::corrupted(kLiteralOverrun);
            return false;
        }
        careful_literals(s.out, s.lit, lit, out_left - lit, lit_left - lit);
        s.out += lit;
        s.lit += lit;
        if (match == 0) continue;
        if (s.off_end - s.off < 2) {
            err = CodecError::corrupted(kInsufficientOffsets);
            return false;
        }
        const uint32_t o = load_u16le(s.off) | ((e & TOKEN_OFFSET_HIGH) >> 4);
        s.off += 2;
        const size_t available = static_cast<size_t>(s.out - s.window);
        if (o == 0 || o > available) {
            err = CodecError::offset_out_of_bounds(o, available);
            return false;
        }
        careful_match(s.out, o, match, out_left - lit - match);
        s.out += match;
    }
    return true;
}

// ------------------------------------------------------------------ batches

// Totals of one decoded group of 32 tokens.
struct GroupSums {
    uint32_t ext_used;  // extras bytes the group consumes
    uint32_t lits;      // literal bytes
    uint32_t outs;      // literal and match bytes
    uint32_t matches;   // tokens with a match
};

// Decodes the lengths of 32 tokens into lits/mats. `win` holds 64 readable
// bytes that equal the extras from `ext` on as far as the extras go (the
// vector decoders look there; the scalar one reads `ext` itself). False when
// an extension is missing or cut short or a length exceeds 65535: such a
// group is left to the careful loop, which reports what is wrong, if
// anything.
using GroupFn = bool (*)(const uint8_t* tok, const uint8_t* win, const uint8_t* ext, size_t ext_left,
                         const uint32_t* table, uint32_t base, uint16_t* lits, uint16_t* mats, GroupSums& g);

bool group_scalar(const uint8_t* tok, const uint8_t* /*win*/, const uint8_t* ext, size_t ext_left,
                  const uint32_t* table, uint32_t base, uint16_t* lits, uint16_t* mats, GroupSums& g) {
    const uint8_t* p = ext;
    const uint8_t* const end = ext + ext_left;
    uint32_t lit_sum = 0, out_sum = 0, matches = 0;
    for (size_t i = 0; i < kGroup; ++i) {
        const uint32_t e = table[tok[i]];
        uint32_t lit = e & TOKEN_LIT_MASK;
        if ((e & TOKEN_LIT_EXTENDED) && !read_ext(p, end, format::LITERAL_EXT_BASE, lit)) return false;
        uint32_t match = (e >> TOKEN_MATCH_SHIFT) & 0xFF;
        if ((e & TOKEN_MATCH_EXTENDED) && !read_ext(p, end, base, match)) return false;
        if ((lit | match) > 0xFFFF) return false;
        lits[i] = static_cast<uint16_t>(lit);
        mats[i] = static_cast<uint16_t>(match);
        lit_sum += lit;
        out_sum += lit + match;
        matches += match != 0;
    }
    g = GroupSums{static_cast<uint32_t>(p - ext), lit_sum, out_sum, matches};
    return true;
}

#if ZARN_X86

// Vector group decoding. Every token carries 0-2 extension bytes (literal
// code 7, match code 15); assuming every extension is a one-byte short form,
// an exclusive prefix sum of those counts gives each token's extension
// positions in the 64-byte window, and byte shuffles fetch them. When one of
// the fetched bytes is 255 (a long form) the assumption broke from there on,
// and the group is resolved by the scalar decoder instead.

// Byte i of the result: window byte idx[i] (0-63), or 0 for idx >= 64.
ZARN_TARGET("ssse3")
inline __m128i gather64_ssse3(const __m128i w[4], __m128i idx) {
    const __m128i bias = _mm_set1_epi8(0x70);
    const __m128i sixteen = _mm_set1_epi8(16);
    // Saturating add sends indices outside the current 16-byte chunk to
    // values with bit 7 set, which the shuffle turns into 0.
    __m128i r = _mm_shuffle_epi8(w[0], _mm_adds_epu8(idx, bias));
    idx = _mm_sub_epi8(idx, sixteen);
    r = _mm_or_si128(r, _mm_shuffle_epi8(w[1], _mm_adds_epu8(idx, bias)));
    idx = _mm_sub_epi8(idx, sixteen);
    r = _mm_or_si128(r, _mm_shuffle_epi8(w[2], _mm_adds_epu8(idx, bias)));
    idx = _mm_sub_epi8(idx, sixteen);
    r = _mm_or_si128(r, _mm_shuffle_epi8(w[3], _mm_adds_epu8(idx, bias)));
    return r;
}

// Match code to the length of codes 1-14; 0 for codes 0 and 15.
ZARN_TARGET("ssse3")
inline __m128i match_lut_ssse3(uint32_t base) {
    const __m128i codes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0);
    const __m128i inner = _mm_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
    return _mm_add_epi8(codes, _mm_and_si128(inner, _mm_set1_epi8(static_cast<char>(base - 15))));
}

ZARN_TARGET("ssse3")
bool group_ssse3(const uint8_t* tok, const uint8_t* win, const uint8_t* ext, size_t ext_left,
                 const uint32_t* table, uint32_t base, uint16_t* lits, uint16_t* mats, GroupSums& g) {
    const __m128i w[4] = {
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(win)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(win + 16)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(win + 32)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(win + 48)),
    };
    const __m128i zero = _mm_setzero_si128();
    const __m128i seven = _mm_set1_epi8(7);
    const __m128i fifteen = _mm_set1_epi8(15);
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i ones16 = _mm_set1_epi16(1);
    const __m128i base16 = _mm_set1_epi16(static_cast<short>(base));
    const __m128i lut = match_lut_ssse3(base);
    const __m128i last = _mm_set1_epi8(15);

    __m128i carry = zero;  // extension bytes before this half, in every byte
    __m128i bad = zero;
    __m128i lit_acc = zero, out_acc = zero;
    uint32_t matches = 0;
    for (int h = 0; h < 2; ++h) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tok + 16 * h));
        const __m128i lc = _mm_and_si128(t, seven);
        const __m128i mc = _mm_and_si128(_mm_srli_epi16(t, 3), fifteen);
        const __m128i le = _mm_cmpeq_epi8(lc, seven);   // literal extended
        const __m128i me = _mm_cmpeq_epi8(mc, fifteen);  // match extended
        const __m128i cnt = _mm_sub_epi8(zero, _mm_add_epi8(le, me));
        __m128i s = cnt;
        s = _mm_add_epi8(s, _mm_slli_si128(s, 1));
        s = _mm_add_epi8(s, _mm_slli_si128(s, 2));
        s = _mm_add_epi8(s, _mm_slli_si128(s, 4));
        s = _mm_add_epi8(s, _mm_slli_si128(s, 8));
        const __m128i lit_idx = _mm_add_epi8(_mm_sub_epi8(s, cnt), carry);
        const __m128i match_idx = _mm_sub_epi8(lit_idx, le);
        carry = _mm_add_epi8(carry, _mm_shuffle_epi8(s, last));

        const __m128i bl = gather64_ssse3(w, lit_idx);
        const __m128i bm = gather64_ssse3(w, match_idx);
        bad = _mm_or_si128(bad, _mm_and_si128(le, _mm_cmpeq_epi8(bl, ones)));
        bad = _mm_or_si128(bad, _mm_and_si128(me, _mm_cmpeq_epi8(bm, ones)));

        // Low bytes of the lengths, and what extended lengths add on top.
        const __m128i lb = _mm_or_si128(_mm_and_si128(le, bl), _mm_andnot_si128(le, lc));
        const __m128i ladd = _mm_and_si128(le, seven);
        const __m128i mb = _mm_or_si128(_mm_and_si128(me, bm), _mm_andnot_si128(me, _mm_shuffle_epi8(lut, mc)));

        const __m128i l0 = _mm_add_epi16(_mm_unpacklo_epi8(lb, zero), _mm_unpacklo_epi8(ladd, zero));
        const __m128i l1 = _mm_add_epi16(_mm_unpackhi_epi8(lb, zero), _mm_unpackhi_epi8(ladd, zero));
        const __m128i m0 = _mm_add_epi16(_mm_unpacklo_epi8(mb, zero), _mm_and_si128(_mm_unpacklo_epi8(me, me), base16));
        const __m128i m1 = _mm_add_epi16(_mm_unpackhi_epi8(mb, zero), _mm_and_si128(_mm_unpackhi_epi8(me, me), base16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lits + 16 * h), l0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lits + 16 * h + 8), l1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mats + 16 * h), m0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mats + 16 * h + 8), m1);

        const __m128i ls = _mm_add_epi16(l0, l1);  // each lane < 600
        lit_acc = _mm_add_epi32(lit_acc, _mm_madd_epi16(ls, ones16));
        out_acc = _mm_add_epi32(out_acc, _mm_madd_epi16(_mm_add_epi16(ls, _mm_add_epi16(m0, m1)), ones16));
        matches += 16 - static_cast<uint32_t>(__builtin_popcount(_mm_movemask_epi8(_mm_cmpeq_epi8(mc, zero))));
    }
    if (_mm_movemask_epi8(bad)) return group_scalar(tok, win, ext, ext_left, table, base, lits, mats, g);
    const uint32_t ext_used = static_cast<uint32_t>(_mm_cvtsi128_si32(carry)) & 0xFF;
    if (ext_used > ext_left) return false;
    lit_acc = _mm_add_epi32(lit_acc, _mm_shuffle_epi32(lit_acc, 0x4E));
    lit_acc = _mm_add_epi32(lit_acc, _mm_shuffle_epi32(lit_acc, 0xB1));
    out_acc = _mm_add_epi32(out_acc, _mm_shuffle_epi32(out_acc, 0x4E));
    out_acc = _mm_add_epi32(out_acc, _mm_shuffle_epi32(out_acc, 0xB1));
    g = GroupSums{ext_used, static_cast<uint32_t>(_mm_cvtsi128_si32(lit_acc)),
                  static_cast<uint32_t>(_mm_cvtsi128_si32(out_acc)), matches};
    return true;
}

ZARN_TARGET("avx2")
inline __m256i gather64_avx2(const __m256i w[4], __m256i idx) {
    const __m256i bias = _mm256_set1_epi8(0x70);
    const __m256i sixteen = _mm256_set1_epi8(16);
    __m256i r = _mm256_shuffle_epi8(w[0], _mm256_adds_epu8(idx, bias));
    idx = _mm256_sub_epi8(idx, sixteen);
    r = _mm256_or_si256(r, _mm256_shuffle_epi8(w[1], _mm256_adds_epu8(idx, bias)));
    idx = _mm256_sub_epi8(idx, sixteen);
    r = _mm256_or_si256(r, _mm256_shuffle_epi8(w[2], _mm256_adds_epu8(idx, bias)));
    idx = _mm256_sub_epi8(idx, sixteen);
    r = _mm256_or_si256(r, _mm256_shuffle_epi8(w[3], _mm256_adds_epu8(idx, bias)));
    return r;
}

ZARN_TARGET("avx2")
inline __m256i load_broadcast16(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

ZARN_TARGET("avx2")
inline uint32_t hsum_epi32(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

ZARN_TARGET("avx2")
bool group_avx2(const uint8_t* tok, const uint8_t* win, const uint8_t* ext, size_t ext_left,
                const uint32_t* table, uint32_t base, uint16_t* lits, uint16_t* mats, GroupSums& g) {
    // Each 128-bit lane decodes 16 tokens against its own copy of the window.
    const __m256i w[4] = {load_broadcast16(win), load_broadcast16(win + 16), load_broadcast16(win + 32),
                          load_broadcast16(win + 48)};
    const __m256i zero = _mm256_setzero_si256();
    const __m256i seven = _mm256_set1_epi8(7);
    const __m256i fifteen = _mm256_set1_epi8(15);
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    const __m256i base16 = _mm256_set1_epi16(static_cast<short>(base));
    const __m256i lut = _mm256_broadcastsi128_si256(match_lut_ssse3(base));

    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tok));
    const __m256i lc = _mm256_and_si256(t, seven);
    const __m256i mc = _mm256_and_si256(_mm256_srli_epi16(t, 3), fifteen);
    const __m256i le = _mm256_cmpeq_epi8(lc, seven);
    const __m256i me = _mm256_cmpeq_epi8(mc, fifteen);
    const __m256i cnt = _mm256_sub_epi8(zero, _mm256_add_epi8(le, me));
    __m256i s = cnt;
    s = _mm256_add_epi8(s, _mm256_bslli_epi128(s, 1));
    s = _mm256_add_epi8(s, _mm256_bslli_epi128(s, 2));
    s = _mm256_add_epi8(s, _mm256_bslli_epi128(s, 4));
    s = _mm256_add_epi8(s, _mm256_bslli_epi128(s, 8));
    // Carry the low lane's total into the high lane.
    const __m256i lane_totals = _mm256_shuffle_epi8(s, fifteen);
    s = _mm256_add_epi8(s, _mm256_permute2x128_si256(lane_totals, lane_totals, 0x08));
    const __m256i lit_idx = _mm256_sub_epi8(s, cnt);
    const __m256i match_idx = _mm256_sub_epi8(lit_idx, le);

    const __m256i bl = gather64_avx2(w, lit_idx);
    const __m256i bm = gather64_avx2(w, match_idx);
    const __m256i bad = _mm256_or_si256(_mm256_and_si256(le, _mm256_cmpeq_epi8(bl, ones)),
                                        _mm256_and_si256(me, _mm256_cmpeq_epi8(bm, ones)));
    if (!_mm256_testz_si256(bad, bad)) return group_scalar(tok, win, ext, ext_left, table, base, lits, mats, g);
    const uint32_t ext_used = static_cast<uint32_t>(_mm256_extract_epi8(s, 31)) & 0xFF;
    if (ext_used > ext_left) return false;

    const __m256i lb = _mm256_blendv_epi8(lc, bl, le);
    const __m256i ladd = _mm256_and_si256(le, seven);
    const __m256i mb = _mm256_blendv_epi8(_mm256_shuffle_epi8(lut, mc), bm, me);

    const __m256i l0 = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(lb)),
                                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(ladd)));
    const __m256i l1 = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(lb, 1)),
                                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(ladd, 1)));
    const __m256i m0 = _mm256_add_epi16(
        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(mb)),
        _mm256_and_si256(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(me)), base16));
    const __m256i m1 = _mm256_add_epi16(
        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(mb, 1)),
        _mm256_and_si256(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(me, 1)), base16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lits), l0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lits + 16), l1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mats), m0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mats + 16), m1);

    const __m256i ls = _mm256_add_epi16(l0, l1);
    const __m256i os = _mm256_add_epi16(ls, _mm256_add_epi16(m0, m1));
    const uint32_t matches =
        32 - static_cast<uint32_t>(__builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(mc, zero)))));
    g = GroupSums{ext_used, hsum_epi32(_mm256_madd_epi16(ls, ones16)), hsum_epi32(_mm256_madd_epi16(os, ones16)),
                  matches};
    return true;
}

#endif  // ZARN_X86

// Executes decoded tokens; see copy_run. Instantiated inside each target's
// entry function so that the piece copies use that target's widest moves.
template <bool kWide>
ZARN_INLINE bool run_body(const uint16_t* lit_lens, const uint16_t* match_lens, const uint8_t* tokens, size_t count,
                          RunCursors& cur, const uint8_t* lit_end, const uint8_t* window,
                          std::optional<CodecError>& err) {
    const uint8_t* lit = cur.lit;
    uint8_t* out = cur.out;
    const uint8_t* off = cur.off;
    for (size_t i = 0; i < count; ++i) {
        const size_t ll = lit_lens[i];
        // Whole pieces read at most 32 bytes past the run; near the end of
        // the literals, copy exactly.
        if (ZARN_LIKELY(static_cast<size_t>(lit_end - lit) >= ll + 32)) copy_pieces32<kWide>(out, lit, ll);
        else copy_exact(out, lit, ll);
        out += ll;
        lit += ll;
        const size_t ml = match_lens[i];
        if (ml == 0) continue;
        const uint32_t o = load_u16le(off) | (static_cast<uint32_t>(tokens[i] & 0x80) << 9);
        off += 2;
        const size_t available = static_cast<size_t>(out - window);
        if (ZARN_UNLIKELY(o == 0 || o > available)) {
            err = CodecError::offset_out_of_bounds(o, available);
            return false;
        }
        if (ZARN_LIKELY(o >= 32)) copy_pieces32<kWide>(out, out - o, ml);
        else short_match_body(out, o, ml);
        out += ml;
    }
    cur = RunCursors{lit, out, off};
    return true;
}

// The batch loop: groups of 32 tokens are decoded into lengths while every
// group is known to decode without error and leaves the margins, then the
// batch is executed at once. Whatever the batches cannot take goes through
// the careful loop, which also finishes the block.
using RunFn = bool (*)(const uint16_t* lit_lens, const uint16_t* match_lens, const uint8_t* tokens, size_t count,
                      RunCursors& cur, const uint8_t* lit_end, const uint8_t* window, std::optional<CodecError>& err);

template <GroupFn Group, RunFn Run>
ZARN_INLINE bool fast_body(State& s, std::optional<CodecError>& err) {
    alignas(32) uint16_t lits[kBatch];
    alignas(32) uint16_t mats[kBatch];
    for (;;) {
        const size_t tok_left = static_cast<size_t>(s.tok_end - s.tok);
        const size_t out_left = static_cast<size_t>(s.out_end - s.out);
        if (tok_left < kGroup || out_left < kMargin) break;
        const size_t lit_left = static_cast<size_t>(s.lit_end - s.lit);
        const size_t off_left = static_cast<size_t>(s.off_end - s.off);
        const size_t limit = tok_left < kBatch ? tok_left - tok_left % kGroup : kBatch;

        size_t n = 0, lit_sum = 0, out_sum = 0, match_sum = 0;
        const uint8_t* ext = s.ext;
        while (n < limit) {
            const uint8_t* win = ext;
            alignas(16) uint8_t pad[64];
            const size_t readable = static_cast<size_t>(s.ext_readable_end - ext);
            if (ZARN_UNLIKELY(readable < 64)) {
                // Near the end of what may be read: look at a padded copy.
                std::memset(pad, 0, sizeof pad);
                copy_exact(pad, ext, readable);
                win = pad;
            }
            GroupSums g;
            if (!Group(s.tok + n, win, ext, static_cast<size_t>(s.ext_end - ext), s.table, s.base, lits + n,
                       mats + n, g))
                break;
            if (lit_sum + g.lits > lit_left) break;
            if (out_sum + g.outs + kMargin > out_left) break;
            if (2 * (match_sum + g.matches) > off_left) break;
            n += kGroup;
            lit_sum += g.lits;
            out_sum += g.outs;
            match_sum += g.matches;
            ext += g.ext_used;
        }
        if (n == 0) {
            if (!careful(s, kGroup, err)) return false;
            continue;
        }
        RunCursors cur{s.lit, s.out, s.off};
        if (!Run(lits, mats, s.tok, n, cur, s.lit_end, s.window, err)) return false;
        s.tok += n;
        s.ext = ext;
        s.lit = cur.lit;
        s.out = cur.out;
        s.off = cur.off;
    }
    return careful(s, static_cast<size_t>(s.tok_end - s.tok), err);
}

// The copy loops are functions of their own so that they keep their cursors
// in registers.
__attribute__((noinline)) bool run_portable(const uint16_t* l, const uint16_t* m, const uint8_t* t, size_t n,
                                            RunCursors& c, const uint8_t* lit_end, const uint8_t* window,
                                            std::optional<CodecError>& err) {
    return run_body<false>(l, m, t, n, c, lit_end, window, err);
}

bool fast_portable(State& s, std::optional<CodecError>& err) { return fast_body<group_scalar, run_portable>(s, err); }

#if ZARN_X86
ZARN_TARGET("avx2")
__attribute__((noinline)) bool run_avx2(const uint16_t* l, const uint16_t* m, const uint8_t* t, size_t n,
                                        RunCursors& c, const uint8_t* lit_end, const uint8_t* window,
                                        std::optional<CodecError>& err) {
    return run_body<true>(l, m, t, n, c, lit_end, window, err);
}

ZARN_TARGET("ssse3")
bool fast_ssse3(State& s, std::optional<CodecError>& err) { return fast_body<group_ssse3, run_portable>(s, err); }

ZARN_TARGET("avx2")
bool fast_avx2(State& s, std::optional<CodecError>& err) { return fast_body<group_avx2, run_avx2>(s, err); }
#endif

}  // namespace

Path best_path() {
    static const Path p = cpu::has_avx2() ? Path::Avx2 : cpu::has_sse42() ? Path::Ssse3 : Path::Portable;
    return p;
}

bool path_supported(Path p) {
    switch (p) {
        case Path::Careful:
        case Path::Portable:
            return true;
        case Path::Ssse3:
            return cpu::has_sse42();  // every SSE4.2 processor has SSSE3
        case Path::Avx2:
            return cpu::has_avx2();
    }
    return false;
}

Result<size_t> decompress_with(Path path, std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                               std::span<const uint8_t> extras, size_t extras_readable,
                               std::span<const uint8_t> literals, uint8_t* out, size_t out_cap,
                               const uint8_t* window_start, size_t raw_len, const format::TokenTable& table) {
    if (raw_len > out_cap) return CodecError::output_too_small(raw_len, out_cap);
    ZARN_ASSERT(window_start <= out, "token decoder: window start after the output position");
    ZARN_ASSERT(extras_readable >= extras.size(), "token decoder: readable input shorter than the extras");
    ZARN_ASSERT(path_supported(path), "token decoder: path not supported by this processor");

    State s{tokens.data(),
            tokens.data() + tokens.size(),
            offsets.data(),
            offsets.data() + offsets.size(),
            extras.data(),
            extras.data() + extras.size(),
            extras.data() + extras_readable,
            literals.data(),
            literals.data() + literals.size(),
            out,
            out + raw_len,
            window_start,
            table.entries->data(),
            table.match_base};
    std::optional<CodecError> err;
    bool ok = false;
    switch (path) {
        case Path::Careful:
            ok = careful(s, tokens.size(), err);
            break;
        case Path::Portable:
            ok = fast_portable(s, err);
            break;
#if ZARN_X86
        case Path::Ssse3:
            ok = fast_ssse3(s, err);
            break;
        case Path::Avx2:
            ok = fast_avx2(s, err);
            break;
#else
        default:
            ok = fast_portable(s, err);
            break;
#endif
    }
    if (!ok) return *err;
    if (s.out != s.out_end) return CodecError::corrupted(kLengthMismatch);
    return raw_len;
}

Result<size_t> decompress_neon(std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                               std::span<const uint8_t> extras, size_t extras_readable,
                               std::span<const uint8_t> literals, uint8_t* out, size_t out_cap,
                               const uint8_t* window_start, size_t raw_len, const format::TokenTable& table) {
    return decompress_with(best_path(), tokens, offsets, extras, extras_readable, literals, out, out_cap,
                           window_start, raw_len, table);
}

Result<size_t> decompress_block(const format::BlockHeader& header, const uint8_t* payload, size_t payload_readable,
                                uint8_t* out, size_t out_cap, const uint8_t* window_start) {
    ZARN_ASSERT(payload_readable >= header.payload_len(), "token decoder: payload shorter than its sections");
    const uint8_t* tok = payload;
    const uint8_t* off = tok + header.section_len;
    const uint8_t* ext = off + header.offsets_len;
    const uint8_t* lit = ext + header.extras_len;
    const size_t readable = payload_readable - static_cast<size_t>(ext - payload);
    return decompress_neon({tok, header.section_len}, {off, header.offsets_len}, {ext, header.extras_len}, readable,
                           {lit, header.literals_len}, out, out_cap, window_start, header.raw_len,
                           format::token_table_for_flags(header.flags));
}

Result<RunCursors> copy_run(const uint16_t* lit_lens, const uint16_t* match_lens, const uint8_t* tokens,
                            size_t count, RunCursors cur, const uint8_t* lit_end, const uint8_t* window_start) {
    std::optional<CodecError> err;
    bool ok;
#if ZARN_X86
    if (cpu::has_avx2()) ok = run_avx2(lit_lens, match_lens, tokens, count, cur, lit_end, window_start, err);
    else ok = run_portable(lit_lens, match_lens, tokens, count, cur, lit_end, window_start, err);
#else
    ok = run_portable(lit_lens, match_lens, tokens, count, cur, lit_end, window_start, err);
#endif
    if (!ok) return *err;
    return cur;
}

void short_match(uint8_t* dst, size_t offset, size_t len) {
    ZARN_ASSERT(offset >= 1 && offset <= 31, "short_match: offset outside 1-31");
    short_match_body(dst, offset, len);
}

}  // namespace zarn::neon_decompress
