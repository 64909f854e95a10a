// The eight-lane rANS coder of the weights streams: frequency normalisation,
// the coding tables of a stream and their decoder form, the encoder and the
// decoder under each context model.
//
// A body is eight final lane states (u32 LE) followed by the renormalisation
// words (u16 LE) in the order the decoder consumes them. Lane k of a stream
// of n symbols owns symbols k*m .. (k+1)*m - 1 (m = n / 8), lane 7 also the
// tail; the decoder goes round the lanes for each i, then through the tail.
#pragma once

#include <cstddef>
#include <cstdint>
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
    const uint8_t* w = body + 32;
    const size_t wbytes = len - 32;
    const size_t wn = wbytes / 2;
    size_t pos = 0;
    const uint32_t p = t.precision;
    const uint32_t pm = (1u << p) - 1;
    const uint32_t* slots = t.slots.data();
    const uint32_t* offs = t.offsets.data();
    const uint64_t mask = t.mask;
    uint32_t state[8] = {};

    auto step = [&](uint32_t& xs, uint32_t& ms, size_t i) {
        const uint32_t c = model.context(ms, i);
        const uint32_t e = slots[offs[c & mask] + (xs & pm)];
        const uint8_t s = static_cast<uint8_t>(e);
        xs = ((e >> 8) & 0xFFF) * (xs >> p) + (e >> 20);
        if (xs < kLow) {
            const uint32_t v = pos < wn ? load_u16le(w + 2 * pos) : 0;
            ++pos;
            xs = xs << 16 | v;
        }
        out[i] = s;
        ms = model.next(ms, i, s);
    };

    const size_t m = n / 8;
    for (size_t i = 0; i < m; ++i)
        for (size_t k = 0; k < 8; ++k) step(x[k], state[k], k * m + i);
    for (size_t i = 8 * m; i < n; ++i) step(x[7], state[7], i);

    for (size_t k = 0; k < 8; ++k)
        if (x[k] != kLow) return CodecError::corrupted(kStreamNotClosed);
    if (pos != wn || wbytes % 2 != 0) return CodecError::corrupted(kStreamNotClosed);
    return {};
}

}  // namespace zarn::weights::rans
