// Region kinds of the weights envelope: how a region's bytes divide into
// units (elements or quantisation blocks), how a chunk of units splits into
// field streams, and how the streams rebuild the units.
//
// Everything here is a pure function of its arguments apart from the buffers
// it is given; pool workers call it concurrently, each with its own buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../bytes.h"

namespace zarn::weights::kinds {

// Region kind codes, stored as the kind byte of the region table.
enum class RegionKind : uint8_t {
    Bytes = 1,
    Planes = 2,
    Bf16 = 3,
    F16 = 4,
    Q8_0 = 5,
    Q4_0 = 6,
    Q4_1 = 7,
    Q5_0 = 8,
    Q5_1 = 9,
    Q4_K = 10,
    Q5_K = 11,
    Q6_K = 12,
    IQ4_NL = 13,
    IQ4_XS = 14,
    MXFP4 = 15,
};

// A chunk holds at most this many bytes of region data.
inline constexpr uint64_t kChunkBytes = uint64_t{1} << 20;

// The coding spec of one region. `params` means: the element width for
// Planes (params[0]); the `prev`/`buckets` flags and `center` byte for Bf16
// variant 1; the listed scale patterns for Q8_0 variant 1; nothing otherwise.
struct Spec {
    Bytes params;
    uint8_t kind = 0;
    uint8_t variant = 0;

    // Unit size in bytes; 0 for Planes without parameters or an unknown kind.
    uint64_t unit_bytes() const;
    // Units in a full chunk: floor(1 MiB / max(unit, 1)).
    uint64_t chunk_units() const;

    bool operator==(const Spec&) const = default;
};

// The class table of a Q8_0 variant 1 region: 65536 entries, entry p the
// index of the scale pattern p among the params' two-byte patterns (the later
// one when listed twice), 255 when not listed. None for params of odd length
// or more than 255 patterns.
std::optional<Bytes> scale_classes(const Bytes& params);

// Context model codes of a stream.
enum class CtxCode : uint8_t {
    No = 0,
    Other = 1,
    Aux = 2,
    Bf16 = 3,
    Q8 = 4,
    Nibble = 5,
    Extreme = 6,
};

// A stream's context model with the parameters its code reads.
struct CtxKind {
    CtxCode code = CtxCode::No;
    uint8_t source = 0;    // Other: an earlier stream of the same layout
    uint8_t shift = 0;     // Aux: symbol i takes the class byte of unit i >> shift
    uint8_t center = 0;    // Bf16: the exponent the buckets are centred on
    bool prev = false;     // Bf16: the previous mantissa takes part
    bool buckets = false;  // Bf16: the exponent's distance from `center` takes part
    uint8_t period = 0;    // Nibble, Extreme
    uint8_t low = 0;       // Extreme
    uint8_t high = 0;      // Extreme

    // The number of context values the model produces.
    uint32_t contexts() const;

    bool operator==(const CtxKind&) const = default;
};

// One field stream of a layout. A `bits` stream packs one bit per unit,
// least significant bit first, and is never entropy-coded.
struct StreamSpec {
    CtxKind ctx;
    uint32_t alphabet = 256;
    uint32_t per_unit = 1;
    bool bits = false;

    bool operator==(const StreamSpec&) const = default;
};

// The ordered streams of a spec; none when its kind, variant and params have
// no layout.
std::optional<std::vector<StreamSpec>> layout(const Spec& spec);

// Bytes of stream `s` for a chunk of `units` units.
inline uint64_t stream_size(const StreamSpec& s, uint64_t units) {
    return s.bits ? (units + 7) / 8 : s.per_unit * units;
}

// Splits the whole units of a chunk into its streams: `streams` must hold one
// buffer per layout entry; each is emptied (keeping its storage) and filled.
void split(const Spec& spec, const uint8_t* chunk, size_t len, std::vector<Bytes>& streams);

// The exact inverse of split: rebuilds `units` units into `out` (unit bytes
// times `units` long) from streams of the sizes stream_size gives. Symbols
// outside their alphabets, which only damaged data holds, still produce
// defined bytes. The spec must have a layout.
void rebuild(const Spec& spec, const uint8_t* const* streams, uint64_t units, uint8_t* out);

// The class byte of every block of a chunk: table[256 * s0[i] + s1[i]] for
// the scale's high and low bytes, as long as s0, zero past the shorter
// stream. `table` has 65536 entries.
Bytes aux(const Bytes& table, const Bytes& s0, const Bytes& s1);


// Context models. Each computes the context of symbol i of a stream from a
// running state that starts at 0 at the first symbol of every lane segment
// (the eight lanes of the rANS coder), and folds each symbol into it
// afterwards. Positions are absolute symbol indices within the stream. The
// encoder (through contexts) and the decoder (inside rans::decode) use the
// same models, so both sides compute the same contexts.

// The context of symbol i is symbol i of an earlier stream.
struct OtherCtx {
    const uint8_t* source;
    uint32_t context(uint32_t, size_t i) const { return source[i]; }
    uint32_t next(uint32_t s, size_t, uint8_t) const { return s; }
};

// The context of symbol i is the class byte of unit i >> shift.
struct AuxCtx {
    const uint8_t* classes;
    uint8_t shift;
    uint32_t context(uint32_t, size_t i) const { return classes[i >> shift]; }
    uint32_t next(uint32_t s, size_t, uint8_t) const { return s; }
};

// Bfloat16 mantissas: the exponent's bucket (0 to 6, all 0 without buckets)
// and, under the mask 0x7E, the previous mantissa of the lane.
struct Bf16Ctx {
    const uint8_t* buckets;
    uint8_t mask;
    uint32_t context(uint32_t prev, size_t i) const { return (prev & mask) << 2 | buckets[i]; }
    uint32_t next(uint32_t, size_t, uint8_t x) const { return x; }
};

// Position classes within a period of pm1 + 1 symbols (a power of two): 2
// for the period's last symbol, 1 for the seven before it, 0 otherwise.
inline uint32_t period_class(size_t i, uint64_t pm1) {
    const uint64_t q = i & pm1;
    return static_cast<uint32_t>((q == pm1) + (q + 8 >= pm1 + 1));
}

// All ones while symbol i + 1 is in the period of symbol i, 0 at the period's
// end: the mask that clears the flags a period gathered.
inline uint32_t period_keep(size_t i, uint64_t pm1) { return 0u - static_cast<uint32_t>(((i + 1) & pm1) != 0); }

// Q8_0 quants: whether an extreme quant (127 to 129) came earlier in the
// block, and the block's last position apart.
struct Q8Ctx {
    static constexpr uint64_t pm1 = 31;
    uint32_t context(uint32_t f, size_t i) const { return (i & pm1) == pm1 ? (f ? 1 : 2) : f; }
    uint32_t next(uint32_t f, size_t i, uint8_t x) const { return settle(f | flags(x), i); }
    static constexpr unsigned kFlagBits = 1;
    uint32_t flags(uint8_t x) const { return static_cast<uint32_t>(static_cast<uint8_t>(x - 127) <= 2); }
    uint32_t settle(uint32_t f, size_t i) const { return f & period_keep(i, pm1); }
};

// Packed nibbles: the position class within a period of `pm1` + 1 symbols
// (a power of two) and which nibbles of the period were 0 or 15.
struct NibbleCtx {
    uint64_t pm1;
    uint32_t context(uint32_t g, size_t i) const { return period_class(i, pm1) * 16 + g; }
    // Branch-free: the flags depend on the data, and the decoder runs this
    // once per symbol.
    uint32_t next(uint32_t g, size_t i, uint8_t x) const { return settle(g | flags(x), i); }
    // The two halves of next, apart so that the decoder can tabulate the
    // second over the positions of a period.
    static constexpr unsigned kFlagBits = 4;
    uint32_t flags(uint8_t x) const { return kFlags[x]; }
    uint32_t settle(uint32_t g, size_t i) const { return g & period_keep(i, pm1); }

    // The flags each byte adds: one load instead of four compares.
    static constexpr std::array<uint8_t, 256> kFlags = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned x = 0; x < 256; ++x) {
            const unsigned lo = x & 0xFu, hi = x >> 4;
            t[x] = static_cast<uint8_t>((lo == 0) | (lo == 15) << 1 | (hi == 0) << 2 | (hi == 15) << 3);
        }
        return t;
    }();
};

// Five- and six-bit quants: the position class and whether the period held
// the lowest or highest value.
struct ExtremeCtx {
    uint64_t pm1;
    uint8_t low;
    uint8_t high;
    uint32_t context(uint32_t h, size_t i) const { return period_class(i, pm1) * 4 + h; }
    uint32_t next(uint32_t h, size_t i, uint8_t x) const { return settle(h | flags(x), i); }
    static constexpr unsigned kFlagBits = 2;
    uint32_t flags(uint8_t x) const { return static_cast<uint32_t>(x == low) | static_cast<uint32_t>(x == high) << 1; }
    uint32_t settle(uint32_t h, size_t i) const { return h & period_keep(i, pm1); }
};

// The encoder's contexts of stream `index` of a layout, one per symbol, from
// the chunk's split streams and class bytes (empty unless a stream uses
// AuxCtx); none for a NoCtx stream. An OtherCtx stream's contexts are its
// source stream widened.
std::optional<std::vector<uint16_t>> contexts(const std::vector<StreamSpec>& layout, size_t index,
                                              const std::vector<Bytes>& streams, const Bytes& classes);

// Exponent buckets of Bf16Ctx: min(max(e - center, -3), 3) + 3 per value.
void bf16_buckets(const uint8_t* exponents, size_t n, uint8_t center, uint8_t* out);

// Runs a context model over n symbols split into the eight lane segments,
// calling f(i, context) for every symbol in natural order.
template <class Model, class F>
void each_context(const Model& model, const uint8_t* x, size_t n, F&& f) {
    const size_t m = n / 8;
    for (size_t k = 0; k < 8; ++k) {
        const size_t begin = k * m;
        const size_t end = k == 7 ? n : begin + m;
        uint32_t state = 0;
        for (size_t i = begin; i < end; ++i) {
            f(i, model.context(state, i));
            state = model.next(state, i, x[i]);
        }
    }
}

}  // namespace zarn::weights::kinds
