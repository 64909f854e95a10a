// The contexts of the coefficient model: the thirteen tables of bit models
// every decision is coded under, the per-block context values drawn from the
// left, above and above-left neighbours, and the predictions of the edge and
// DC coefficients from the neighbours' dequantised values. Encoder and
// decoder must compute all of it identically, so every formula here is
// exact integer arithmetic.
//
// Each band owns its `Contexts`, its `Block` and the neighbour data
// `Block::start` reads; nothing here is shared between threads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "jpeg/coder.h"
#include "jpeg/parser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarn::jpg::model {

// Zigzag index to natural position (8 * row + column) and back.
inline constexpr std::array<uint8_t, 64> NATURAL = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
inline constexpr std::array<uint8_t, 64> ZIGZAG = [] {
    std::array<uint8_t, 64> z{};
    for (uint8_t i = 0; i < 64; ++i) z[NATURAL[i]] = i;
    return z;
}();

// The zigzag indices of the 49 positions off the first row and column, in
// coding order.
inline constexpr std::array<uint8_t, 49> INTERIOR = [] {
    std::array<uint8_t, 49> a{};
    size_t n = 0;
    for (uint8_t z = 0; z < 64; ++z)
        if (NATURAL[z] >= 8 && NATURAL[z] % 8 != 0) a[n++] = z;
    return a;
}();

// Edge coefficient j: 0-6 the first row (natural 1-7), 7-13 the first
// column (natural 8, 16, ..., 56).
inline constexpr std::array<uint8_t, 14> EDGE = {1, 2, 3, 4, 5, 6, 7, 8, 16, 24, 32, 40, 48, 56};

// Classes of a remaining count.
inline constexpr std::array<uint8_t, 64> BUCKET = [] {
    std::array<uint8_t, 64> b{};
    constexpr uint8_t first[12] = {0, 1, 2, 3, 4, 6, 9, 13, 18, 25, 35, 49};
    for (uint32_t r = 0; r < 64; ++r)
        for (uint8_t c = 0; c < 12; ++c)
            if (r >= first[c]) b[r] = c;
    return b;
}();

// Classes of a block's interior count.
inline constexpr std::array<uint8_t, 64> COUNT_CLASS = [] {
    std::array<uint8_t, 64> b{};
    constexpr uint8_t first[8] = {0, 1, 3, 6, 10, 16, 25, 39};
    for (uint32_t n = 0; n < 64; ++n)
        for (uint8_t c = 0; c < 8; ++c)
            if (n >= first[c]) b[n] = c;
    return b;
}();

inline uint32_t bitlen(uint64_t x) { return x ? 64 - static_cast<uint32_t>(__builtin_clzll(x)) : 0; }
inline uint32_t bitlen11(uint64_t x) { return x >= 1024 ? 11 : bitlen(x); }

// Truncating division of a signed 64-bit value by a fixed divisor d in
// [1, 2^32), as `n / d` gives it, by a multiplication: the edge contexts
// and the DC prediction divide line sums (far below 2^50 in magnitude) by
// the same quantizer products block after block, and a hardware division
// costs as much as several decisions. m = ceil(2^(50 + l) / d), l =
// ceil(log2 d), gives floor(n m / 2^(50 + l)) = floor(n / d) for every n
// below 2^50; larger values take the division.
struct Divisor {
    Divisor() : Divisor(1) {}
    explicit Divisor(uint64_t divisor) : d(divisor) {
        uint32_t l = 0;
        while ((uint64_t{1} << l) < d) ++l;
        shift = l;
        m = static_cast<uint64_t>(((static_cast<unsigned __int128>(1) << (50 + l)) + d - 1) / d);
    }
    int64_t divide(int64_t n) const {
        const uint64_t a = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
        if (a >> 50) [[unlikely]]
            return n / static_cast<int64_t>(d);
        const uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(a << 14) * m) >> 64) >> shift;
        return n < 0 ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
    }
    uint64_t d, m;
    uint32_t shift;
};

// Dequantised values of one block in natural order.
using Deq = std::array<int32_t, 64>;
// Interior count, row-edge count and column-edge count of a coded block.
using Summary = std::array<uint8_t, 3>;

inline constexpr jpg::Block ZERO{};
inline constexpr Deq ZERO_DEQ{};

// One context set: the thirteen tables as slices of one flat array, so that
// a band copies a trained set in one go.
class Contexts {
public:
    enum Table : size_t {
        nonzero_count,
        interior_nonzero,
        interior_exponent,
        interior_mantissa,
        interior_sign,
        edge_counts,
        edge_nonzero,
        edge_exponent,
        edge_mantissa,
        edge_sign,
        dc_exponent,
        dc_mantissa,
        dc_sign,
    };
    static constexpr std::array<size_t, 13> SIZES = {32768, 110592, 110592, 15360, 192,  1024, 10752,
                                                      129024, 3360, 336,    416,    8320,  96};
    static constexpr std::array<size_t, 14> START = [] {
        std::array<size_t, 14> s{};
        for (size_t t = 0; t < 13; ++t) s[t + 1] = s[t] + SIZES[t];
        return s;
    }();
    static constexpr size_t TOTAL = START[13];

    // A fresh set is kept storage that the last image made fresh again
    // where it wrote, rather than a 1.7 MB copy of a fresh set: every image
    // makes a pair. A copy of a trained set is one block copy.
    Contexts() : models_(allocate(true)) {}
    Contexts(const Contexts& o) : models_(allocate(false)), whole_(true) {
        std::memcpy(models_, o.models_, kBytes);
    }
    Contexts& operator=(const Contexts& o) {
        if (this != &o) {
            std::memcpy(models_, o.models_, kBytes);
            whole_ = true;
        }
        return *this;
    }
    ~Contexts();
    // For writing: a writer that does not mark what it writes leaves the
    // whole set to be made fresh.
    BitModel* operator[](Table t) {
        whole_ = true;
        return models_ + START[t];
    }
    const BitModel* operator[](Table t) const { return models_ + START[t]; }
    std::span<const BitModel> all() const { return {models_, TOTAL}; }

    // The models in granules of kGranule, marked where a writer wrote, so
    // that a set a small image used is made fresh again in a few granules
    // instead of 1.7 MB. `marks` is null once the set was written unmarked
    // or copied into: then the whole set is made fresh (or copied over)
    // when next used.
    static constexpr size_t kGranule = 256;
    static constexpr size_t kGranules = (TOTAL + kGranule - 1) / kGranule;
    struct Marked {
        BitModel* models;
        uint8_t* marks;  // marks[i] nonzero: models [i kGranule, (i + 1) kGranule) may differ from fresh
    };
    Marked marked() { return {models_, whole_ ? nullptr : marks_.data()}; }

private:
    static constexpr size_t kBytes = TOTAL * sizeof(BitModel);
    // A few released sets are kept for the next band or image, fresh ones
    // apart from those still to be made fresh or copied over: fresh pages
    // for every set cost more than coding a small image. `fresh` asks for
    // a fresh set.
    static BitModel* allocate(bool fresh);
    static void release(BitModel* p, bool fresh);
    BitModel* models_;
    bool whole_ = false;
    // Whole words of marks, read eight at a time.
    std::array<uint8_t, (kGranules + 7) / 8 * 8> marks_{};
};

// The set for component 0 and the set for every other component.
using Pair = std::array<Contexts, 2>;

// The coding state of the current block.
struct Block {
    alignas(16) Deq deq{};  // natural order, filled as the block is coded
    jpg::Block* current = nullptr;
    const jpg::Block* left = &ZERO;
    const jpg::Block* above = &ZERO;
    const jpg::Block* above_left = &ZERO;
    const Deq* left_deq = &ZERO_DEQ;
    const Deq* above_deq = &ZERO_DEQ;
    Summary left_summary{}, above_summary{};
    bool has_left = false, has_above = false;
    // Written while the block is coded: its summary and the class of its
    // interior count.
    uint8_t interior_count = 0;
    std::array<uint8_t, 2> edge_count{};
    uint8_t count_class = 0;

    // Prepares block i of a band (`blocks`, b per row, row-major): its
    // neighbours inside the band, their dequantised values (`recent`, 2b
    // entries, block i at i mod 2b) and summaries, and a cleared `deq`.
    // Needs i < blocks.size() and b > 0.
    void start(std::span<jpg::Block> blocks, std::span<const Deq> recent, std::span<const Summary> summaries,
               uint64_t b, uint64_t i);
    // The same for the block loop, which keeps block i's column (i mod b)
    // and its slot in `recent` (i mod 2b) as it goes: no divisions.
    void start_at(jpg::Block* blocks, const Deq* recent, const Summary* summaries, uint64_t b, uint64_t i,
                  uint64_t column, uint64_t slot) {
        current = &blocks[i];
        has_left = column != 0;
        has_above = i >= b;
        left = has_left ? &blocks[i - 1] : &ZERO;
        above = has_above ? &blocks[i - b] : &ZERO;
        above_left = has_left && has_above ? &blocks[i - b - 1] : &ZERO;
        left_deq = has_left ? &recent[slot == 0 ? 2 * b - 1 : slot - 1] : &ZERO_DEQ;
        above_deq = has_above ? &recent[slot >= b ? slot - b : slot + b] : &ZERO_DEQ;
        left_summary = has_left ? summaries[i - 1] : Summary{};
        above_summary = has_above ? summaries[i - b] : Summary{};
        clear_deq();
        interior_count = 0;
        edge_count = {0, 0};
        count_class = 0;
    }

    // The contexts of position z (zigzag index) from the neighbours'
    // coefficients there, made when a decision asks for them: most blocks
    // stop after a few positions, and making all 64 up front cost a sixth
    // of a restore. The nonzero context is 12 times the exponent context
    // (the bit length, at most 11, of the neighbours' estimated magnitude)
    // plus the bit length, at most 11, of how far apart they are.
    uint32_t nonzero_context(uint32_t z) const {
        const uint32_t l = magnitude_of((*left)[z]), a = magnitude_of((*above)[z]);
        const uint32_t est =
            has_left && has_above ? ((l + a) * 13 + magnitude_of((*above_left)[z]) * 6 + 16) >> 5 : l + a;
        return 12 * bitlen11(est) + bitlen11(l > a ? l - a : a - l);
    }
    // The contexts of all 64 positions at once, as the indices the
    // decision loop takes into its tables: 64 nonzero_context(z) + z,
    // 144 (12 z + exponent[z]) and 3 z + sign_context(z); a block that codes
    // any interior coefficient visits dozens of positions, and the loop can
    // then ask for models several positions ahead. `exponent` gets
    // exponent_context alongside.
    void nonzero_contexts();
    alignas(16) std::array<uint8_t, 64> exponent{};
    alignas(32) std::array<uint16_t, 64> flag_at{};
    alignas(32) std::array<uint32_t, 64> exponent_at{};
    alignas(16) std::array<uint8_t, 64> sign_at{};
    static uint32_t exponent_of(uint32_t nonzero_context) { return nonzero_context / 12; }
    uint32_t exponent_context(uint32_t z) const { return exponent_of(nonzero_context(z)); }
    // 1 when the neighbours' signs sum to more than zero, 2 below, else 0.
    uint32_t sign_context(uint32_t z) const {
        const int32_t t = sign_of((*left)[z]) + sign_of((*above)[z]);
        return t > 0 ? 1 : (t < 0 ? 2 : 0);
    }

    // The context of the interior count, 0-250. Inline: every block asks.
    uint32_t count_context() const {
        const uint32_t l = left_summary[0], a = above_summary[0];
        if (has_left && has_above) {
            const uint32_t diff = l > a ? l - a : a - l;
            return 4 * ((l + a + 1) / 2) + std::min<uint32_t>(bitlen(diff / 3), 3);
        }
        if (has_left) return 200 + l;
        if (has_above) return 200 + a;
        return 250;
    }
    // The neighbour's count of edge e (0 without that neighbour).
    uint32_t neighbour_edge_count(uint32_t e) const {
        return e == 0 ? above_summary[1] : left_summary[2];
    }
    // The context of edge coefficient j (0-13) from the neighbour across the
    // edge and the current block's dequantised interior; `q` is its
    // quantizer. 0-23.
    uint32_t edge_context(uint32_t j, uint32_t q) const;

    // The same contexts and the DC prediction from each neighbour's line
    // sums, made once per block instead of once per edge coefficient:
    // `lines` is called when the interior is coded and before any edge or
    // DC value is in `deq` (the edges read the interior only), and
    // `dc_from_lines` adds the edges when they are coded (those `edge_count`
    // says there are). They give exactly
    // what edge_context and dc_prediction(deq, *this, q) give.
    // `interior` false says that the interior is all zero, which spares
    // summing it.
    void lines(bool interior = true);
    // Whether every quantizer of a component is below 4096: each
    // dequantised value is then below 2^27 in magnitude, so a sum of up to
    // 16 of them fits 32 bits, and `lines` sums in 32-bit lanes, twice as
    // many at once, when `narrow` says so. The block loop sets `narrow` for
    // its component; false (the 64-bit sums) holds for any quantizer.
    static bool narrow_for(const std::array<uint16_t, 64>& q) {
        return *std::max_element(q.begin(), q.end()) < 4096;
    }
    bool narrow = false;
    uint32_t edge_context_from_lines(uint32_t j, uint32_t q) const;
    std::pair<int64_t, uint32_t> dc_from_lines(uint32_t q) const;
    // The same with the line divisor of the coefficient's quantizer made
    // beforehand (`divisor(q)`), as the block loop keeps them per component.
    static Divisor divisor(uint32_t q);
    uint32_t edge_context_from_lines(uint32_t j, const Divisor& divisor) const {
        const uint32_t e = j / 7;
        if (e == 0 ? !has_above : !has_left) return 0;
        return edge_context_of(divisor.divide(line[e][j % 7 + 1]));
    }
    // The edge context of a prediction from the neighbour across the edge.
    static uint32_t edge_context_of(int64_t pred) {
        const uint32_t p32 = static_cast<uint32_t>(static_cast<uint64_t>(pred));
        if (static_cast<int32_t>(p32) >= 0) return bitlen11(p32);
        return 12 + bitlen11(0u - p32);
    }
    std::pair<int64_t, uint32_t> dc_from_lines(uint32_t q, const Divisor& divisor) const;
    // Per neighbour (0 above, 1 left): line j's sum through the DC row of
    // the basis (see dc_side).
    alignas(32) std::array<std::array<int64_t, 8>, 2> line{};

private:
    // Sixteen stores: the compiler makes a string store of `fill`, whose
    // start-up costs more than the stores.
    void clear_deq() {
#if defined(__SSE2__)
        for (size_t k = 0; k < 64; k += 4) _mm_store_si128(reinterpret_cast<__m128i*>(deq.data() + k), _mm_setzero_si128());
#else
        deq.fill(0);
#endif
    }
    // |v|, with -32768 as 32768.
    static uint32_t magnitude_of(int32_t v) { return static_cast<uint32_t>(v < 0 ? -v : v); }
    static int32_t sign_of(int32_t v) { return (v > 0) - (v < 0); }
};

// How many of the 7 coefficients of edge e are nonzero.
uint32_t edge_count(const jpg::Block& block, uint32_t e);

// The DC prediction from one neighbour (side 0 above, 1 left) and how badly
// the neighbour's boundary continues into the current block: (prediction,
// error). Wrapping 64-bit arithmetic, divisions truncating toward zero.
std::pair<int64_t, int64_t> dc_side(const Deq& current, const Deq& neighbour, uint32_t q, uint32_t side);

// The DC prediction of the current block and its context (0-24); `q` is the
// DC quantizer.
std::pair<int64_t, uint32_t> dc_prediction(const Deq& current, const Block& block, uint32_t q);

}  // namespace zarn::jpg::model
