// The eight-lane rANS coder of the weights streams: frequency normalisation,
// the coding tables of a stream and their decoder form, the encoder and the
// decoder under each context model.
//
// A body is eight final lane states (u32 LE) followed by the renormalisation
// words (u16 LE) in the order the decoder consumes them. Lane k of a stream
// of n symbols owns symbols k*m .. (k+1)*m - 1 (m = n / 8), lane 7 also the
// tail; the decoder goes round the lanes for each i, then through the tail.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "kinds.h"

namespace zarn::weights::rans {

inline constexpr const char* kStreamLength = "weights: stream length";
inline constexpr const char* kStreamState = "weights: stream state";
inline constexpr const char* kStreamNotClosed = "weights: stream does not close";

// Lane states live in [kLow, 2^32) between symbols.
inline constexpr uint32_t kLow = 0x10000;

// The coding tables of one stream: context c codes with tables[map[c]];
// every table has `alphabet` entries summing to 2^precision, each nonzero
// entry below 2^precision.
struct Tables {
    std::vector<uint16_t> map;
    std::vector<std::vector<uint16_t>> tables;
    uint64_t alphabet = 0;
    uint8_t precision = 12;

    bool operator==(const Tables&) const = default;
};

// Frequencies summing to 2^precision, nonzero exactly where a count is
// (apart from the fill-ins of zero and single-symbol counts).
std::vector<uint16_t> normalize(const uint32_t* counts, size_t n, uint8_t precision);

// The decoder's lookup form of a stream's tables: per context the first slot
// of its table (padded to a power of two, so a mask bounds any context) and
// per slot the symbol (bits 0-7), its frequency (8-19) and the slot's offset
// within the symbol's range (20-31).
struct DecTables {
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> slots;
    uint64_t mask = 0;
    uint8_t precision = 12;

    static DecTables build(const Tables& t);
};

// Appends the body of n symbols coded with `t`; `contexts` holds one context
// per symbol (clamped to the map's size), or is null for context 0
// throughout. Every symbol must have a nonzero frequency in its table.
void encode(const uint8_t* symbols, size_t n, const uint16_t* contexts, const Tables& t, Bytes& out);

// The context model of a NoCtx stream.
struct NoCtx {
    uint32_t context(uint32_t, size_t) const { return 0; }
    uint32_t next(uint32_t s, size_t, uint8_t) const { return s; }
};

namespace detail {

// Models whose context and update depend on the position only within a
// period of pm1 + 1 symbols and whose running state is kFlagBits of flags
// that each symbol can only add to, until settle clears them.
template <class M>
concept Periodic = requires(const M& m, uint32_t g, size_t i, uint8_t x) {
    { m.pm1 } -> std::convertible_to<uint64_t>;
    { M::kFlagBits } -> std::convertible_to<unsigned>;
    { m.flags(x) } -> std::convertible_to<uint32_t>;
    { m.settle(g, i) } -> std::convertible_to<uint32_t>;
};

// Streams this long or longer pay for the state tables of a periodic model.
inline constexpr size_t kTabulateFrom = 4096;
inline constexpr uint64_t kMaxPeriod = 64;

// The calling thread's buffer for the words of one stream, at least `n`
// long: reused from stream to stream, so that decoding a chunk allocates
// (and faults in) nothing.
uint16_t* word_buffer(size_t n);

// The decoding loop for one precision, so that every shift is by a constant.
template <uint32_t P, class Model>
inline size_t decode_lanes(uint32_t* lanes, const uint16_t* w, size_t wn, size_t n, const DecTables& t,
                           const Model& model, uint8_t* out) {
    // Local copies: the byte stores into `out` may alias the caller's array
    // and would force every state through memory.
    uint32_t x[8];
    std::copy(lanes, lanes + 8, x);
    constexpr uint32_t pm = (1u << P) - 1;
    const uint32_t* slots = t.slots.data();
    const uint32_t* offs = t.offsets.data();
    const uint64_t mask = t.mask;
    // A NoCtx stream reads one table throughout: its base is loaded once,
    // since the byte stores into `out` would otherwise force a reload.
    const uint32_t base0 = offs[0];
    size_t pos = 0;
    uint32_t state[8] = {};

    // Branch-free renormalisation: whether a word is taken depends on the
    // data, and a mispredicted branch every few symbols would cost more
    // than the read.
    // Decodes symbol i on lane state xs from the table at `base`.
    auto code = [&]<bool Clamp>(uint32_t& xs, uint32_t base, size_t i, std::bool_constant<Clamp>) -> uint32_t {
        const uint32_t e = slots[base + (xs & pm)];
        const uint32_t s = e & 0xFF;
        const uint32_t y = ((e >> 8) & 0xFFF) * (xs >> P) + (e >> 20);
        const uint32_t need = y < kLow;
        const uint32_t v = w[Clamp && pos > wn ? wn : pos];
        const uint32_t take = 0u - need;  // all ones when a word is taken
        xs = ((y << 16 | v) & take) | (y & ~take);
        pos += need;
        out[i] = static_cast<uint8_t>(s);
        return s;
    };
    auto step = [&]<bool Clamp>(uint32_t& xs, uint32_t& ms, size_t i, std::bool_constant<Clamp> c) {
        if constexpr (std::is_same_v<Model, NoCtx>) {
            code(xs, base0, i, c);
        } else {
            const uint32_t s = code(xs, offs[model.context(ms, i) & mask], i, c);
            ms = model.next(ms, i, static_cast<uint8_t>(s));
        }
    };

    // A round of eight symbols takes at most eight words: while eight are
    // left the reads need no clamp.
    const size_t m = n / 8;
    if constexpr (Periodic<Model>) {
        if (n >= kTabulateFrom && model.pm1 < kMaxPeriod && (model.pm1 & (model.pm1 + 1)) == 0) {
            // A lane's model state is its flags and its position within the
            // period, q << B | flags: one table gives the table base of each
            // state and another the state after a symbol's flags joined it.
            // This replaces the context arithmetic on every symbol by two
            // loads; the tables come from the model's own functions.
            constexpr unsigned B = Model::kFlagBits;
            const uint32_t period = static_cast<uint32_t>(model.pm1 + 1);
            uint32_t tbase[kMaxPeriod << B];
            uint16_t after[kMaxPeriod << B];
            for (uint32_t q = 0; q < period; ++q)
                for (uint32_t g = 0; g < (1u << B); ++g) {
                    tbase[q << B | g] = offs[model.context(g, q) & mask];
                    after[q << B | g] = static_cast<uint16_t>(((q + 1) & model.pm1) << B | model.settle(g, q));
                }
            uint8_t fl[256];
            // Masked, so that no state can index past the tables.
            for (uint32_t v = 0; v < 256; ++v)
                fl[v] = static_cast<uint8_t>(model.flags(static_cast<uint8_t>(v)) & ((1u << B) - 1));
            uint32_t st[8];
            for (size_t k = 0; k < 8; ++k) st[k] = static_cast<uint32_t>((k * m) & model.pm1) << B;
            auto tstep = [&]<bool Clamp>(uint32_t& xs, uint32_t& ss, size_t i, std::bool_constant<Clamp> c) {
                ss = after[ss | fl[code(xs, tbase[ss], i, c)]];
            };
            for (size_t i = 0; i < m; ++i) {
                if (pos + 8 <= wn) {
#pragma GCC unroll 8
                    for (size_t k = 0; k < 8; ++k) tstep(x[k], st[k], k * m + i, std::false_type{});
                } else {
#pragma GCC unroll 8
                    for (size_t k = 0; k < 8; ++k) tstep(x[k], st[k], k * m + i, std::true_type{});
                }
            }
            for (size_t i = 8 * m; i < n; ++i) tstep(x[7], st[7], i, std::true_type{});
            std::copy(x, x + 8, lanes);
            return pos;
        }
    }
    for (size_t i = 0; i < m; ++i) {
        if (pos + 8 <= wn) {
            // Unrolled, so that the lane states can stay in registers.
#pragma GCC unroll 8
            for (size_t k = 0; k < 8; ++k) step(x[k], state[k], k * m + i, std::false_type{});
        } else {
#pragma GCC unroll 8
            for (size_t k = 0; k < 8; ++k) step(x[k], state[k], k * m + i, std::true_type{});
        }
    }
    for (size_t i = 8 * m; i < n; ++i) step(x[7], state[7], i, std::true_type{});
    std::copy(x, x + 8, lanes);
    return pos;
}

}  // namespace detail

// Decodes n symbols into `out` under `model` (NoCtx or one of the models of
// kinds.h); the body must close exactly. Reads nothing outside the body and
// the tables.
template <class Model>
Result<void> decode(const uint8_t* body, size_t len, size_t n, const DecTables& t, const Model& model,
                    uint8_t* out) {
    if (len < 32) return CodecError::corrupted(kStreamLength);
    uint32_t x[8];
    for (size_t k = 0; k < 8; ++k) {
        x[k] = load_u32le(body + 4 * k);
        if (x[k] < kLow) return CodecError::corrupted(kStreamState);
    }
    // The words with one zero word behind them: reads past the end take
    // that zero while the position still advances, so that the close check
    // sees every word that was asked for.
    const size_t wbytes = len - 32;
    const size_t wn = wbytes / 2;
    uint16_t* words = detail::word_buffer(wn + 1);
    for (size_t j = 0; j < wn; ++j) words[j] = load_u16le(body + 32 + 2 * j);
    words[wn] = 0;

    size_t pos = 0;
    switch (t.precision) {
        case 8:
            pos = detail::decode_lanes<8>(x, words, wn, n, t, model, out);
            break;
        case 9:
            pos = detail::decode_lanes<9>(x, words, wn, n, t, model, out);
            break;
        case 10:
            pos = detail::decode_lanes<10>(x, words, wn, n, t, model, out);
            break;
        case 11:
            pos = detail::decode_lanes<11>(x, words, wn, n, t, model, out);
            break;
        default:
            pos = detail::decode_lanes<12>(x, words, wn, n, t, model, out);
            break;
    }

    for (size_t k = 0; k < 8; ++k)
        if (x[k] != kLow) return CodecError::corrupted(kStreamNotClosed);
    if (pos != wn || wbytes % 2 != 0) return CodecError::corrupted(kStreamNotClosed);
    return {};
}

// The decoder of each model is compiled once, in rans.cpp: the unrolled
// loops are costly to compile, and every caller (the chunk decoder, the
// tests, the fuzz targets) would otherwise compile its own.
#define ZARN_RANS_DECODE(M) \
    extern template Result<void> decode<M>(const uint8_t*, size_t, size_t, const DecTables&, const M&, uint8_t*);
ZARN_RANS_DECODE(NoCtx)
ZARN_RANS_DECODE(kinds::OtherCtx)
ZARN_RANS_DECODE(kinds::AuxCtx)
ZARN_RANS_DECODE(kinds::Bf16Ctx)
ZARN_RANS_DECODE(kinds::Q8Ctx)
ZARN_RANS_DECODE(kinds::NibbleCtx)
ZARN_RANS_DECODE(kinds::ExtremeCtx)
#undef ZARN_RANS_DECODE

}  // namespace zarn::weights::rans
