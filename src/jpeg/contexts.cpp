// Per-block contexts and the edge and DC predictions of the coefficient model.
#include "jpeg/contexts.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

#include "cpu.h"

#if ZARN_X86
#include <immintrin.h>
#endif

namespace zarn::jpg::model {

namespace {

// The basis of the 8-point inverse DCT, scaled by 8192: B[x][k] =
// round(8192 cos((2x + 1) k pi / 16)).
constexpr std::array<std::array<int64_t, 8>, 8> BASIS = [] {
    constexpr int64_t c[9] = {8192, 8035, 7568, 6811, 5793, 4551, 3135, 1598, 0};  // cos(m pi / 16), m = 0..8
    std::array<std::array<int64_t, 8>, 8> b{};
    for (int x = 0; x < 8; ++x)
        for (int k = 0; k < 8; ++k) {
            int m = (2 * x + 1) * k % 32;
            if (m > 16) m = 32 - m;
            b[x][k] = m <= 8 ? c[m] : -c[16 - m];
        }
    return b;
}();

static_assert([] {
    for (int x = 0; x < 8; ++x)
        for (int k = 0; k < 8; ++k)
            if (BASIS[7 - x][k] != (k % 2 ? -BASIS[x][k] : BASIS[x][k])) return false;
    return true;
}());

// The even columns of rows 0-3 that the DC error's five products rely on.
static_assert(BASIS[1][2] == BASIS[0][6] && BASIS[2][2] == -BASIS[0][6] && BASIS[3][2] == -BASIS[0][2] &&
              BASIS[1][6] == -BASIS[0][2] && BASIS[2][6] == BASIS[0][2] && BASIS[3][6] == -BASIS[0][6] &&
              BASIS[1][4] == -BASIS[0][4] && BASIS[2][4] == -BASIS[0][4] && BASIS[3][4] == BASIS[0][4]);

// Signed 64-bit arithmetic that wraps, without relying on signed overflow.
inline int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }
inline uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Released context storage kept for reuse: enough for the trained pair and
// the copies of a few bands at once (about 20 MB at most), beside the one
// fresh pair (3.4 MB) each thread that has coded an image keeps until it
// exits. `fresh`: every model is in its initial state.
constexpr size_t kKept = 12;
struct Kept {
    BitModel* models;
    bool fresh;
};
std::mutex g_kept_lock;
std::vector<Kept>& kept() {
    static auto* v = [] {  // never destroyed: bands may end after static teardown
        auto* k = new std::vector<Kept>();
        k->reserve(kKept);
        return k;
    }();
    return *v;
}

void keep(BitModel* p, bool fresh) {
    {
        std::lock_guard lock(g_kept_lock);
        std::vector<Kept>& k = kept();
        if (k.size() < kKept) {
            k.push_back({p, fresh});
            return;
        }
        // A fresh set is worth more than one still to be made fresh.
        if (fresh)
            for (Kept& e : k)
                if (!e.fresh) {
                    std::swap(e.models, p);
                    e.fresh = true;
                    break;
                }
    }
    std::free(p);
}

// The fresh pair a thread released last, for its next image: the workers
// that restore many small images each take and give back a pair per image,
// and through the shared list alone they would queue on its lock.
struct Local {
    std::array<BitModel*, 2> sets{};
    size_t n = 0;
    Local() = default;
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    ~Local() {
        while (n > 0) keep(sets[--n], true);
    }
};
thread_local Local t_local;

void make_fresh(BitModel* at, size_t n) { std::fill_n(at, n, BitModel{}); }

}  // namespace

BitModel* Contexts::allocate(bool fresh) {
    if (fresh && t_local.n > 0) return t_local.sets[--t_local.n];
    Kept got{nullptr, false};
    {
        std::lock_guard lock(g_kept_lock);
        std::vector<Kept>& k = kept();
        // The kind asked for, else any.
        size_t at = k.size();
        for (size_t i = k.size(); i-- > 0;)
            if (k[i].fresh == fresh) {
                at = i;
                break;
            }
        if (at == k.size() && !k.empty()) at = k.size() - 1;
        if (at < k.size()) {
            got = k[at];
            k.erase(k.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    if (!got.models) {
        got.models = static_cast<BitModel*>(std::malloc(kBytes));
        if (!got.models) throw std::bad_alloc();
    }
    if (fresh && !got.fresh) make_fresh(got.models, TOTAL);
    return got.models;
}

void Contexts::release(BitModel* p, bool fresh) {
    if (fresh && t_local.n < t_local.sets.size()) {
        t_local.sets[t_local.n++] = p;
        return;
    }
    keep(p, fresh);
}

Contexts::~Contexts() {
    if (!whole_) {
        // Fresh again where the marks say a writer was: runs of marked
        // granules, skipping eight unmarked ones at a time.
        for (size_t g = 0; g < kGranules;) {
            if (g % 8 == 0) {
                uint64_t eight;
                std::memcpy(&eight, marks_.data() + g, 8);
                if (eight == 0) {
                    g += 8;
                    continue;
                }
            }
            if (!marks_[g]) {
                ++g;
                continue;
            }
            size_t end = g + 1;
            while (end < kGranules && marks_[end]) ++end;
            const size_t first = g * kGranule;
            make_fresh(models_ + first, std::min(end * kGranule, TOTAL) - first);
            g = end;
        }
    }
    release(models_, !whole_);
}

void Block::start(std::span<jpg::Block> blocks, std::span<const Deq> recent, std::span<const Summary> summaries,
                  uint64_t b, uint64_t i) {
    start_at(blocks.data(), recent.data(), summaries.data(), b, i, i % b, i % (2 * b));
}

namespace {

void nonzero_contexts_portable(Block& st) {
    for (uint32_t z = 0; z < 64; ++z) {
        const uint32_t nonzero = st.nonzero_context(z);
        st.exponent[z] = static_cast<uint8_t>(Block::exponent_of(nonzero));
        st.flag_at[z] = static_cast<uint16_t>(64 * nonzero + z);
        st.exponent_at[z] = 144 * (12 * z + st.exponent[z]);
        st.sign_at[z] = static_cast<uint8_t>(3 * z + st.sign_context(z));
    }
}

#if ZARN_X86
ZARN_TARGET("avx2") inline __m256i load16(const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// min(bitlen(x), 11) of sixteen 16-bit values, from the exponents of exact
// float conversions: x capped at 1024 (bit length 11) and placed in the
// high half of a 32-bit lane, the odd lanes as they are and the even ones
// shifted up. A float of 2^16 y has the biased exponent 142 + bitlen(y),
// and 0 is 0.
ZARN_TARGET("avx2") inline __m256i bitlen11_avx2(__m256i x) {
    const __m256i y = _mm256_min_epu16(x, _mm256_set1_epi16(1024));
    const __m256i even = _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_slli_epi32(y, 16)));
    const __m256i odd = _mm256_castps_si256(_mm256_cvtepi32_ps(_mm256_and_si256(y, _mm256_set1_epi32(-65536))));
    const __m256i e = _mm256_blend_epi16(_mm256_srli_epi32(even, 23), _mm256_srli_epi16(odd, 7), 0xAA);
    return _mm256_subs_epu16(e, _mm256_set1_epi16(142));
}

// sign_at of sixteen positions from z on: 3 z (`z3`) plus 1 where the
// signs of l and a sum to more than zero, 2 below, else 0. In 16-bit lanes:
// the sign of the sum taken as unsigned is 0, 1 or 65535, and 2 at most.
ZARN_TARGET("avx2") inline void sign16_avx2(__m256i l, __m256i a, const int16_t* z3, uint8_t* out) {
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i t = _mm256_add_epi16(_mm256_sign_epi16(one, l), _mm256_sign_epi16(one, a));
    const __m256i c = _mm256_min_epu16(_mm256_sign_epi16(one, t), _mm256_set1_epi16(2));
    const __m256i at = _mm256_add_epi16(c, load16(z3));
    _mm_store_si128(reinterpret_cast<__m128i*>(out),
                    _mm_packus_epi16(_mm256_castsi256_si128(at), _mm256_extracti128_si256(at, 1)));
}

// Sixteen values below 256 into out[0..15].
ZARN_TARGET("avx2") inline void store_bytes(__m256i v, uint8_t* out) {
    _mm_store_si128(reinterpret_cast<__m128i*>(out),
                    _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// z, 1728 z and 3 z for the positions z, the parts of the table indices
// (see Block::flag_at) that do not depend on the neighbours.
template <class T>
constexpr std::array<T, 64> positions_times(int32_t k) {
    std::array<T, 64> t{};
    for (int32_t z = 0; z < 64; ++z) t[z] = static_cast<T>(k * z);
    return t;
}
alignas(32) constexpr std::array<int32_t, 64> kZ1728 = positions_times<int32_t>(1728);
alignas(32) constexpr std::array<int16_t, 64> kZ = positions_times<int16_t>(1), kZ3 = positions_times<int16_t>(3);

ZARN_TARGET("avx2") inline __m256i at(const std::array<int32_t, 64>& t, uint32_t i) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(t.data() + i));
}

// Sixteen positions at a time in 16-bit lanes. The magnitudes are at most
// 32768 as unsigned lanes, their difference exact; the sum l + a may
// saturate, and with all three neighbours l + a is capped at 2520 and the
// magnitude above-left at 5459: a capped term alone makes the estimate at
// least 1024, whose bit length is 11 as the exact one's is, and the
// weighted sum stays below 2^16.
ZARN_TARGET("avx2") void nonzero_contexts_avx2(Block& st) {
    const bool both = st.has_left && st.has_above;
    const int16_t *l = st.left->data(), *a = st.above->data(), *al = st.above_left->data();
    for (uint32_t i = 0; i < 64; i += 16) {
        const __m256i lv = load16(l + i), av = load16(a + i);
        const __m256i lm = _mm256_abs_epi16(lv), am = _mm256_abs_epi16(av);
        __m256i est = _mm256_adds_epu16(lm, am);
        if (both) {
            const __m256i s = _mm256_min_epu16(est, _mm256_set1_epi16(2520));
            const __m256i alm = _mm256_min_epu16(_mm256_abs_epi16(load16(al + i)), _mm256_set1_epi16(5459));
            const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(s, _mm256_set1_epi16(13)),
                                               _mm256_mullo_epi16(alm, _mm256_set1_epi16(6)));
            est = _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(16)), 5);
        }
        const __m256i diff = _mm256_sub_epi16(_mm256_max_epu16(lm, am), _mm256_min_epu16(lm, am));
        const __m256i exponent = bitlen11_avx2(est);
        const __m256i nonzero = _mm256_add_epi16(_mm256_mullo_epi16(exponent, _mm256_set1_epi16(12)), bitlen11_avx2(diff));
        store_bytes(exponent, st.exponent.data() + i);
        _mm256_store_si256(reinterpret_cast<__m256i*>(st.flag_at.data() + i),
                           _mm256_add_epi16(_mm256_slli_epi16(nonzero, 6), load16(kZ.data() + i)));
        // 144 exponent (at most 1584) in 16 bits, widened for 1728 z.
        const __m256i e144 = _mm256_mullo_epi16(exponent, _mm256_set1_epi16(144));
        _mm256_store_si256(reinterpret_cast<__m256i*>(st.exponent_at.data() + i),
                           _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(e144)), at(kZ1728, i)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(st.exponent_at.data() + i + 8),
                           _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(e144, 1)), at(kZ1728, i + 8)));
        sign16_avx2(lv, av, kZ3.data() + i, st.sign_at.data() + i);
    }
}
#endif

}  // namespace

void Block::nonzero_contexts() {
#if ZARN_X86
    static const bool avx2 = cpu::has_avx2();
    if (avx2) return nonzero_contexts_avx2(*this);
#endif
    nonzero_contexts_portable(*this);
}

uint32_t Block::edge_context(uint32_t j, uint32_t q) const {
    const uint32_t e = j / 7, k0 = j % 7 + 1;
    if (e == 0 ? !has_above : !has_left) return 0;
    // The neighbour's line across the shared boundary, and the current
    // block's interior on the same line: column k0 for the row edge, row k0
    // for the column edge.
    const Deq& nb = e == 0 ? *above_deq : *left_deq;
    const uint32_t stride = e == 0 ? 8 : 1, base = e == 0 ? k0 : 8 * k0;
    int64_t num = 5793 * int64_t{nb[base]};
    for (uint32_t k = 1; k < 8; ++k) {
        const int64_t n = nb[base + k * stride];
        num += k % 2 == 0 ? 8192 * n : -8192 * n;
        num -= 8192 * int64_t{deq[base + k * stride]};
    }
    const int64_t pred = num / std::max<int64_t>(int64_t{q} * 5793, 1);
    const int32_t p32 = static_cast<int32_t>(static_cast<uint32_t>(u(pred)));
    if (p32 >= 0) return bitlen11(static_cast<uint32_t>(p32));
    return 12 + bitlen11(0u - static_cast<uint32_t>(p32));
}

uint32_t edge_count(const jpg::Block& block, uint32_t e) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < 7; ++k) n += block[ZIGZAG[EDGE[7 * e + k]]] != 0;
    return n;
}

namespace {

// v_j of dc_side: line j of both blocks (column j against the block above,
// row j against the block to the left) through the DC row of the basis,
// 5793 (n_0 - c_0) + sum over k = 1..7 of 8192 ((-1)^k n_k - c_k). A
// dequantised value is below 2^31 in magnitude, so every v_j is exact in 64
// bits whatever the order of the sums.
void dc_lines_portable(const Deq& current, const Deq& neighbour, uint32_t side, int64_t* v) {
    const uint32_t line = side == 0 ? 1 : 8, step = side == 0 ? 8 : 1;
    for (uint32_t j = 0; j < 8; ++j) {
        const auto n = [&](uint32_t k) { return u(neighbour[j * line + k * step]); };
        const auto c = [&](uint32_t k) { return u(current[j * line + k * step]); };
        uint64_t s = 5793 * (n(0) - c(0));
        for (uint32_t k = 1; k < 8; ++k) s += (k % 2 == 0 ? 8192 * n(k) : 0 - 8192 * n(k)) - 8192 * c(k);
        v[j] = wrap(s);
    }
}

#if ZARN_X86
// Four values of `p` widened to 64 bits, and times four weights (exact:
// both factors fit 32 bits).
ZARN_TARGET("avx2") inline __m256i wide(const int32_t* p) {
    return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
ZARN_TARGET("avx2") inline __m256i times(const int32_t* p, __m256i w) { return _mm256_mul_epi32(wide(p), w); }

// The sums of four vectors' lanes: lane r of the result is the sum of the
// lanes of r0..r3[r].
ZARN_TARGET("avx2") inline __m256i lane_sums(__m256i r0, __m256i r1, __m256i r2, __m256i r3) {
    const __m256i t0 = _mm256_add_epi64(_mm256_unpacklo_epi64(r0, r1), _mm256_unpackhi_epi64(r0, r1));
    const __m256i t1 = _mm256_add_epi64(_mm256_unpacklo_epi64(r2, r3), _mm256_unpackhi_epi64(r2, r3));
    return _mm256_add_epi64(_mm256_permute2x128_si256(t0, t1, 0x20), _mm256_permute2x128_si256(t0, t1, 0x31));
}

// `current` null stands for a block whose interior is all zero: only the
// neighbour's terms are summed.
ZARN_TARGET("avx2") inline void dc_lines_avx2(const Deq* current, const Deq& neighbour, uint32_t side, int64_t* v) {
    const int32_t *n = neighbour.data(), *c = current ? current->data() : nullptr;
    if (side == 0) {
        // Columns are lanes: rows 1-7 share the weight 8192 up to sign, so
        // they are summed first and scaled once (a shift, exact in wrapping
        // arithmetic); only row 0 is multiplied.
        const __m256i w0 = _mm256_set1_epi64x(5793), w0c = _mm256_set1_epi64x(-5793);
        for (uint32_t h = 0; h < 8; h += 4) {
            __m256i s = _mm256_setzero_si256();
            for (uint32_t k = 1; k < 8; ++k) {
                const __m256i t = wide(n + 8 * k + h);
                s = k % 2 == 0 ? _mm256_add_epi64(s, t) : _mm256_sub_epi64(s, t);
                if (c) s = _mm256_sub_epi64(s, wide(c + 8 * k + h));
            }
            __m256i row0 = times(n + h, w0);
            if (c) row0 = _mm256_add_epi64(row0, times(c + h, w0c));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + h), _mm256_add_epi64(_mm256_slli_epi64(s, 13), row0));
        }
        return;
    }
    // Rows: each row's weighted terms in four lanes, then the lanes summed.
    const __m256i n_lo = _mm256_setr_epi64x(5793, -8192, 8192, -8192), n_hi = _mm256_setr_epi64x(8192, -8192, 8192, -8192);
    const __m256i c_lo = _mm256_setr_epi64x(-5793, -8192, -8192, -8192), c_hi = _mm256_set1_epi64x(-8192);
    __m256i r[8];
    for (uint32_t j = 0; j < 8; ++j) {
        const int32_t* nj = n + 8 * j;
        r[j] = _mm256_add_epi64(times(nj, n_lo), times(nj + 4, n_hi));
        if (c) r[j] = _mm256_add_epi64(r[j], _mm256_add_epi64(times(c + 8 * j, c_lo), times(c + 8 * j + 4, c_hi)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), lane_sums(r[0], r[1], r[2], r[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + 4), lane_sums(r[4], r[5], r[6], r[7]));
}
#endif

#if ZARN_X86
// Read once at load rather than behind a guard on every block.
const bool kAvx2 = cpu::has_avx2();
#endif

void dc_lines(const Deq& current, const Deq& neighbour, uint32_t side, int64_t* v) {
#if ZARN_X86
    if (kAvx2) return dc_lines_avx2(&current, neighbour, side, v);
#endif
    dc_lines_portable(current, neighbour, side, v);
}

// The divisor of a line sum's prediction for quantizer q.
int64_t line_divisor(uint32_t q) { return std::max<int64_t>(int64_t{q} * 5793, 1); }

// The error of dc_side from the line sums v. Out of line: the vector path
// takes it only for sums past 32 bits, and the block loop's copy of that
// path has room for the common case alone.
[[gnu::noinline]] int64_t dc_error(const int64_t* v) {
    // The inverse transform of v, wrapping: rows x and 7 - x of the basis
    // agree on even k and are opposite on odd k, so each pair of outputs
    // shares its two partial sums; and the even sums of rows 0-3 are made
    // of five products (rows 0 and 3, and 1 and 2, differ in the signs of
    // the k = 2, 6 terms only).
    const uint64_t c2v2 = u(v[2]) * u(BASIS[0][2]), c6v6 = u(v[6]) * u(BASIS[0][6]);
    const uint64_t c6v2 = u(v[2]) * u(BASIS[0][6]), c2v6 = u(v[6]) * u(BASIS[0][2]);
    const uint64_t e4 = u(v[4]) * u(BASIS[0][4]);
    const uint64_t p26 = c2v2 + c6v6, q26 = c6v2 - c2v6;
    const uint64_t even[4] = {p26 + e4, q26 - e4, 0 - q26 - e4, 0 - p26 + e4};
    int64_t error = 0;
    for (uint32_t x = 0; x < 4; ++x) {
        uint64_t odd = 0;
        for (uint32_t k = 1; k < 8; k += 2) odd += u(v[k]) * u(BASIS[x][k]);
        // |f / 8192| truncated is |f| >> 13 (|f| unsigned, so that -2^63
        // is 2^63): no signed division to correct, and no branch on a
        // sign no predictor can guess.
        for (const uint64_t f : {even[x] + odd, even[x] - odd}) {
            const uint64_t sign = u(wrap(f) >> 63);
            error += static_cast<int64_t>(((f ^ sign) - sign) >> 13);
        }
    }
    return error;
}

#if ZARN_X86
// Lanes x = 0..3 of the basis's column k.
ZARN_TARGET("avx2") inline __m256i basis_column(uint32_t k) {
    return _mm256_setr_epi64x(BASIS[0][k], BASIS[1][k], BASIS[2][k], BASIS[3][k]);
}

// v[k] (as 32 bits) times lanes x = 0..3 of the basis's column k.
ZARN_TARGET("avx2") inline __m256i basis_term(const int64_t* v, uint32_t k) {
    return _mm256_mul_epi32(_mm256_set1_epi64x(v[k]), basis_column(k));
}

// |f| >> 13 per lane, |f| unsigned as in dc_error.
ZARN_TARGET("avx2") inline __m256i error_terms(__m256i f) {
    const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), f);
    return _mm256_srli_epi64(_mm256_sub_epi64(_mm256_xor_si256(f, sign), sign), 13);
}

// dc_error when v[1..7] fit 32 bits, as they nearly always do: every
// product and sum is then exact in 64 bits, so the wrapping arithmetic
// agrees with plain arithmetic, and the products are 32 x 32 multiplies,
// four outputs at a time. Other v go to dc_error. Inline: a call per side
// of every block, and the vector state cleared around it, cost 7 % of the
// DC prediction's instructions.
[[gnu::always_inline]] ZARN_TARGET("avx2") inline int64_t dc_error_avx2(const int64_t* v) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 4));
    // v + 2^31 below 2^32 for each of v[1..7] (v[0] does not count).
    const __m256i half = _mm256_set1_epi64x(int64_t{1} << 31);
    const __m256i tail = _mm256_blend_epi32(lo, _mm256_setzero_si256(), 3);
    const __m256i out_lo = _mm256_srli_epi64(_mm256_add_epi64(tail, half), 32);
    const __m256i out_hi = _mm256_srli_epi64(_mm256_add_epi64(hi, half), 32);
    if (!_mm256_testz_si256(_mm256_or_si256(out_lo, out_hi), _mm256_or_si256(out_lo, out_hi))) [[unlikely]]
        return dc_error(v);
    const __m256i odd = _mm256_add_epi64(_mm256_add_epi64(basis_term(v, 1), basis_term(v, 3)),
                                         _mm256_add_epi64(basis_term(v, 5), basis_term(v, 7)));
    const __m256i even = _mm256_add_epi64(_mm256_add_epi64(basis_term(v, 2), basis_term(v, 4)), basis_term(v, 6));
    // Outputs x (even + odd) and 7 - x (even - odd).
    const __m256i sum =
        _mm256_add_epi64(error_terms(_mm256_add_epi64(even, odd)), error_terms(_mm256_sub_epi64(even, odd)));
    const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    return _mm_cvtsi128_si64(_mm_add_epi64(two, _mm_unpackhi_epi64(two, two)));
}
#endif

// (prediction, error) of dc_side from the line sums v.
std::pair<int64_t, int64_t> dc_of_lines(const int64_t* v, uint32_t q) { return {v[0] / line_divisor(q), dc_error(v)}; }

// The DC prediction and context from the (prediction, error) of the sides
// there are. Inline: the block loop asks once per block.
[[gnu::always_inline]] inline std::pair<int64_t, uint32_t> dc_of_sides(const std::pair<int64_t, int64_t>* above,
                                         const std::pair<int64_t, int64_t>* left, uint32_t q) {
    const int64_t qq = int64_t{q} * 8192;
    if (above && left) {
        const auto [pa, ea] = *above;
        const auto [pl, el] = *left;
        const uint64_t num = u(el + qq) * u(pa) + u(ea + qq) * u(pl);
        const int64_t prediction = wrap(num) / (ea + el + 2 * qq);
        const uint64_t d = u(pa) - u(pl);
        const uint64_t mag = wrap(d) < 0 ? 0 - d : d;
        return {prediction, bitlen11(static_cast<uint32_t>(mag))};
    }
    if (above || left) {
        const auto [p, e] = left ? *left : *above;
        return {p, 12 + bitlen11(static_cast<uint32_t>(u(e / qq)))};
    }
    return {0, 24};
}

}  // namespace

std::pair<int64_t, int64_t> dc_side(const Deq& current, const Deq& neighbour, uint32_t q, uint32_t side) {
    alignas(32) int64_t v[8];
    dc_lines(current, neighbour, side, v);
    return dc_of_lines(v, q);
}

std::pair<int64_t, uint32_t> dc_prediction(const Deq& current, const Block& block, uint32_t q) {
    std::pair<int64_t, int64_t> a, l;
    if (block.has_above) a = dc_side(current, *block.above_deq, q, 0);
    if (block.has_left) l = dc_side(current, *block.left_deq, q, 1);
    return dc_of_sides(block.has_above ? &a : nullptr, block.has_left ? &l : nullptr, q);
}

#if ZARN_X86
namespace {
ZARN_TARGET("avx2") inline __m256i row_of(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 5793 first + 8192 rest of four 32-bit pairs, in 64 bits.
ZARN_TARGET("avx2") inline __m256i weighted(__m128i first, __m128i rest) {
    return _mm256_add_epi64(_mm256_slli_epi64(_mm256_cvtepi32_epi64(rest), 13),
                            _mm256_mul_epi32(_mm256_cvtepi32_epi64(first), _mm256_set1_epi64x(5793)));
}

// v_j = 5793 first_j + 8192 rest_j from eight 32-bit pairs.
ZARN_TARGET("avx2") inline void store_lines(__m256i first, __m256i rest, int64_t* v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v),
                        weighted(_mm256_castsi256_si128(first), _mm256_castsi256_si128(rest)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + 4),
                        weighted(_mm256_extracti128_si256(first, 1), _mm256_extracti128_si256(rest, 1)));
}

// dc_lines_avx2 for a component whose quantizers are all below 4096
// (Block::narrow_for): the sums of dequantised values, before their
// weights, fit 32 bits, so eight lines go in one vector and only the last
// step widens. 32-bit sums wrap, but every sum taken ends below 2^31.
ZARN_TARGET("avx2") inline void dc_lines_narrow(const Deq* current, const Deq& neighbour, uint32_t side, int64_t* v) {
    const int32_t *n = neighbour.data(), *c = current ? current->data() : nullptr;
    if (side == 0) {
        // Columns are lanes: rows 1-7 summed with their signs, row 0 apart.
        __m256i rest = _mm256_setzero_si256();
        for (uint32_t k = 1; k < 8; ++k) {
            const __m256i t = row_of(n + 8 * k);
            rest = k % 2 == 0 ? _mm256_add_epi32(rest, t) : _mm256_sub_epi32(rest, t);
            if (c) rest = _mm256_sub_epi32(rest, row_of(c + 8 * k));
        }
        __m256i first = row_of(n);
        if (c) first = _mm256_sub_epi32(first, row_of(c));
        store_lines(first, rest, v);
        return;
    }
    // Rows: d_j holds row j's terms with their signs (n_k (-1)^k - c_k).
    // Their sums across the lanes (16 terms) less lane 0 are the rest, and
    // lane 0 of each is the first term.
    const __m256i alternate = _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1);
    __m256i d[8];
    for (uint32_t j = 0; j < 8; ++j) {
        d[j] = _mm256_sign_epi32(row_of(n + 8 * j), alternate);
        if (c) d[j] = _mm256_sub_epi32(d[j], row_of(c + 8 * j));
    }
    // Lane j of `all` is the sum of d_j's lanes, lane j of `first` d_j's lane 0.
    const __m256i h0 = _mm256_hadd_epi32(_mm256_hadd_epi32(d[0], d[1]), _mm256_hadd_epi32(d[2], d[3]));
    const __m256i h1 = _mm256_hadd_epi32(_mm256_hadd_epi32(d[4], d[5]), _mm256_hadd_epi32(d[6], d[7]));
    const __m256i all =
        _mm256_add_epi32(_mm256_permute2x128_si256(h0, h1, 0x20), _mm256_permute2x128_si256(h0, h1, 0x31));
    const __m256i f0 = _mm256_unpacklo_epi64(_mm256_unpacklo_epi32(d[0], d[1]), _mm256_unpacklo_epi32(d[2], d[3]));
    const __m256i f1 = _mm256_unpacklo_epi64(_mm256_unpacklo_epi32(d[4], d[5]), _mm256_unpacklo_epi32(d[6], d[7]));
    const __m256i first = _mm256_permute2x128_si256(f0, f1, 0x20);
    store_lines(first, _mm256_sub_epi32(all, first), v);
}

ZARN_TARGET("avx2") void lines_avx2(Block& b, bool interior) {
    const Deq* current = interior ? &b.deq : nullptr;
    if (b.narrow) {
        if (b.has_above) dc_lines_narrow(current, *b.above_deq, 0, b.line[0].data());
        if (b.has_left) dc_lines_narrow(current, *b.left_deq, 1, b.line[1].data());
        return;
    }
    if (b.has_above) dc_lines_avx2(current, *b.above_deq, 0, b.line[0].data());
    if (b.has_left) dc_lines_avx2(current, *b.left_deq, 1, b.line[1].data());
}
}  // namespace
#endif

void Block::lines(bool interior) {
#if ZARN_X86
    if (kAvx2) return lines_avx2(*this, interior);
#endif
    if (has_above) dc_lines_portable(deq, *above_deq, 0, line[0].data());
    if (has_left) dc_lines_portable(deq, *left_deq, 1, line[1].data());
}

Divisor Block::divisor(uint32_t q) { return Divisor(static_cast<uint64_t>(line_divisor(q))); }

uint32_t Block::edge_context_from_lines(uint32_t j, uint32_t q) const {
    return edge_context_from_lines(j, divisor(q));
}

std::pair<int64_t, uint32_t> Block::dc_from_lines(uint32_t q) const { return dc_from_lines(q, divisor(q)); }

namespace {

// Line sums v of side s (0 above, 1 left) with the edges' terms taken out,
// as dc_from_lines_with makes them.
inline void edge_lines(const Block& b, uint32_t s, int64_t* v) {
    const auto& line = b.line[s];
    const uint32_t across = s == 0 ? 1 : 8, along = s == 0 ? 8 : 1;
    int64_t down = 0;
    for (uint32_t k = 1; k < 8; ++k) {
        v[k] = line[k] - 5793 * int64_t{b.deq[k * across]};
        down += b.deq[k * along];
    }
    v[0] = line[0] - 8192 * down;
}

// Block::dc_from_lines with the DC error `error` computes and the edge
// terms `edges` takes out.
template <class Error, class Edges>
[[gnu::always_inline]] inline std::pair<int64_t, uint32_t> dc_from_lines_with(const Block& b, uint32_t q,
                                                                              const Divisor& divisor, Error error,
                                                                              Edges edge_terms) {
    // The edges' terms, which `line` was made without: line j of the block
    // above starts at the row edge's coefficient j, and its line 0 runs down
    // the column edge; the other way round for the block to the left.
    // Without edge coefficients (`edge_count` as coded so far) there is
    // nothing to add.
    const bool edges = b.edge_count[0] != 0 || b.edge_count[1] != 0;
    const auto side = [&](uint32_t s) -> std::pair<int64_t, int64_t> {
        const int64_t* v = b.line[s].data();
        alignas(32) int64_t without[8];
        if (edges) {
            edge_terms(b, s, without);
            v = without;
        }
        return {divisor.divide(v[0]), error(v)};
    };
    std::pair<int64_t, int64_t> above, left;
    if (b.has_above) above = side(0);
    if (b.has_left) left = side(1);
    return dc_of_sides(b.has_above ? &above : nullptr, b.has_left ? &left : nullptr, q);
}

#if ZARN_X86
// edge_lines on vectors: the row edge (natural 1-7) and the column edge
// (8, 16, ..., 56), each with a zero in place of the DC, are the terms
// across the line (times 5793) and along it (summed, times 8192) for one
// side and the other way round for the other.
ZARN_TARGET("avx2") inline void edge_lines_avx2(const Block& b, uint32_t s, int64_t* v) {
    const int32_t* d = b.deq.data();
    const __m256i row = _mm256_blend_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)),
                                           _mm256_setzero_si256(), 1);
    const __m256i column = _mm256_setr_epi32(0, d[8], d[16], d[24], d[32], d[40], d[48], d[56]);
    const __m256i across = s == 0 ? row : column, along = s == 0 ? column : row;
    const __m256i w = _mm256_set1_epi64x(5793);
    const __m256i across_lo = _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(across)), w);
    const __m256i across_hi = _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(across, 1)), w);
    const __m256i sums = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(along)),
                                          _mm256_cvtepi32_epi64(_mm256_extracti128_si256(along, 1)));
    const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    const int64_t down = _mm_cvtsi128_si64(_mm_add_epi64(two, _mm_unpackhi_epi64(two, two)));
    const int64_t* line = b.line[s].data();
    __m256i lo = _mm256_sub_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(line)), across_lo);
    lo = _mm256_sub_epi64(lo, _mm256_setr_epi64x(8192 * down, 0, 0, 0));
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(v + 4),
                       _mm256_sub_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(line + 4)), across_hi));
}

// edge_lines_avx2 of both sides at once: the row and the column edge,
// their products and their sums are each made once.
ZARN_TARGET("avx2") inline void edge_lines_both_avx2(const Block& b, int64_t* above, int64_t* left) {
    const int32_t* d = b.deq.data();
    const __m256i row = _mm256_blend_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)),
                                           _mm256_setzero_si256(), 1);
    const __m256i column = _mm256_setr_epi32(0, d[8], d[16], d[24], d[32], d[40], d[48], d[56]);
    const __m256i w = _mm256_set1_epi64x(5793);
    const __m256i row_lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(row));
    const __m256i row_hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(row, 1));
    const __m256i column_lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(column));
    const __m256i column_hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(column, 1));
    // Lane 0 the row's sum, lane 1 the column's, times 8192.
    const __m256i r = _mm256_add_epi64(row_lo, row_hi), c = _mm256_add_epi64(column_lo, column_hi);
    const __m256i t = _mm256_add_epi64(_mm256_unpacklo_epi64(r, c), _mm256_unpackhi_epi64(r, c));
    const __m128i sums = _mm_slli_epi64(_mm_add_epi64(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)), 13);
    const __m256i down_above = _mm256_zextsi128_si256(_mm_unpackhi_epi64(sums, _mm_setzero_si128()));
    const __m256i down_left = _mm256_zextsi128_si256(_mm_move_epi64(sums));
    const __m256i* la = reinterpret_cast<const __m256i*>(b.line[0].data());
    const __m256i* ll = reinterpret_cast<const __m256i*>(b.line[1].data());
    __m256i* out_above = reinterpret_cast<__m256i*>(above);
    __m256i* out_left = reinterpret_cast<__m256i*>(left);
    _mm256_store_si256(out_above, _mm256_sub_epi64(_mm256_sub_epi64(_mm256_load_si256(la), _mm256_mul_epi32(row_lo, w)), down_above));
    _mm256_store_si256(out_above + 1, _mm256_sub_epi64(_mm256_load_si256(la + 1), _mm256_mul_epi32(row_hi, w)));
    _mm256_store_si256(out_left, _mm256_sub_epi64(_mm256_sub_epi64(_mm256_load_si256(ll), _mm256_mul_epi32(column_lo, w)), down_left));
    _mm256_store_si256(out_left + 1, _mm256_sub_epi64(_mm256_load_si256(ll + 1), _mm256_mul_epi32(column_hi, w)));
}

ZARN_TARGET("avx2") std::pair<int64_t, uint32_t> dc_from_lines_avx2(const Block& b, uint32_t q,
                                                                   const Divisor& divisor) {
    struct Error {
        ZARN_TARGET("avx2") int64_t operator()(const int64_t* v) const { return dc_error_avx2(v); }
    };
    struct Edges {
        ZARN_TARGET("avx2") void operator()(const Block& b, uint32_t s, int64_t* v) const { edge_lines_avx2(b, s, v); }
    };
    if (!b.has_above || !b.has_left) return dc_from_lines_with(b, q, divisor, Error{}, Edges{});
    // Inside the band both sides are there: their edge terms from one pass
    // over the edges, and no choice of sides to make.
    const int64_t *above = b.line[0].data(), *left = b.line[1].data();
    alignas(32) int64_t without[2][8];
    if (b.edge_count[0] != 0 || b.edge_count[1] != 0) {
        edge_lines_both_avx2(b, without[0], without[1]);
        above = without[0];
        left = without[1];
    }
    const std::pair<int64_t, int64_t> a{divisor.divide(above[0]), dc_error_avx2(above)};
    const std::pair<int64_t, int64_t> l{divisor.divide(left[0]), dc_error_avx2(left)};
    return dc_of_sides(&a, &l, q);
}
#endif

// Out of line, so that the choice between the two stays a jump rather
// than taking on the frame of the one inlined.
[[gnu::noinline]] std::pair<int64_t, uint32_t> dc_from_lines_portable(const Block& b, uint32_t q,
                                                                      const Divisor& divisor) {
    return dc_from_lines_with(b, q, divisor, dc_error, edge_lines);
}

}  // namespace

std::pair<int64_t, uint32_t> Block::dc_from_lines(uint32_t q, const Divisor& divisor) const {
#if ZARN_X86
    if (kAvx2) return dc_from_lines_avx2(*this, q, divisor);
#endif
    return dc_from_lines_portable(*this, q, divisor);
}

}  // namespace zarn::jpg::model
