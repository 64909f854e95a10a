// Block coding: one routine makes every decision of a band, run by the
// encoder on known blocks and by the decoder on blocks it fills in.
#include "jpeg/model.h"

#include <algorithm>
#include <memory>

#include "error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarn::jpg::model {

namespace {

// The two sides of the coder behind one interface: `bit` codes the given
// bit (encoding) or returns the next one and ignores it (decoding).
// Each holds its coder by value: the block loop works on a local copy,
// whose state the compiler keeps in registers instead of reloading it
// after every store into the blocks and their dequantised values.
struct Encoding {
    static constexpr bool encoding = true;
    coder::Encoder enc;
    uint32_t bit(BitModel& m, uint32_t b) {
        enc.encode_bit_in_room(m, b);
        return b;
    }
    uint32_t value_bit(BitModel& m, uint32_t b) {
        enc.encode_bit_select_in_room(m, b);
        return b;
    }
    uint32_t direct(uint32_t b) {
        enc.encode_direct_in_room(b);
        return b;
    }
    // Before each block: its decisions then need no check.
    void reserve() { enc.reserve(coder::Encoder::kBlockBytes); }
};

struct Decoding {
    static constexpr bool encoding = false;
    Dec dec;
    uint32_t bit(BitModel& m, uint32_t) { return dec.decode_bit_in_room(m); }
    uint32_t value_bit(BitModel& m, uint32_t) { return dec.decode_bit_select_in_room(m); }
    uint32_t direct(uint32_t) { return dec.decode_direct_in_room(); }
    // Before each block, as the encoder's.
    void reserve() { dec.reserve(); }
};

// A coder that marks the granule of every model it writes in its set's
// marks (Contexts::marked), so that the set can be made fresh again in
// those granules alone.
template <class C>
struct Marking {
    static constexpr bool encoding = C::encoding;
    C inner;
    const BitModel* models;
    uint8_t* marks;
    void mark(const BitModel& m) { marks[static_cast<size_t>(&m - models) / Contexts::kGranule] = 1; }
    uint32_t bit(BitModel& m, uint32_t b) {
        mark(m);
        return inner.bit(m, b);
    }
    uint32_t value_bit(BitModel& m, uint32_t b) {
        mark(m);
        return inner.value_bit(m, b);
    }
    uint32_t direct(uint32_t b) { return inner.direct(b); }
    void reserve() { inner.reserve(); }
};

// The thirteen tables of a set from its first model.
static_assert(Contexts::START[Contexts::nonzero_count] == 0);
struct Tables {
    BitModel* models;
    BitModel* operator[](Contexts::Table t) const { return models + Contexts::START[t]; }
};

// A `bits`-bit value, most significant bit first, under models[node].
template <class C>
[[gnu::always_inline]] inline uint32_t tree(C& c, BitModel* models, uint32_t bits, uint32_t v) {
    uint32_t node = 1;
    for (uint32_t i = bits; i-- > 0;) node = 2 * node + c.value_bit(models[node], v >> i & 1);
    return node - (1u << bits);
}

// A magnitude of 1..4095: its bit length in unary under x[1..11] (a length
// of 12 has no terminating 0), then the bits below the leading one, the
// first three under a tree of m at (length mod 12) * 20, the rest direct.
template <class C>
[[gnu::always_inline]] inline uint32_t magnitude(C& c, BitModel* x, BitModel* m, uint32_t v) {
    if constexpr (C::encoding) {
        // The same decisions from the known value, with no decision
        // waiting on the one before: the length (v >= 1), then each tree
        // node is the bits of v above the one being coded.
        const uint32_t len = 32 - static_cast<uint32_t>(__builtin_clz(v));
        for (uint32_t e = 1; e < len; ++e) c.bit(x[e], 1);
        if (len < 12) c.bit(x[len], 0);
        const uint32_t bits = len - 1, top = std::min(bits, 3u);
        BitModel* group = m + (len % 12) * 20;
        for (uint32_t i = 0; i < top; ++i) c.bit(group[v >> (bits - i)], v >> (bits - 1 - i) & 1);
        for (uint32_t i = bits - top; i-- > 0;) c.direct(v >> i & 1);
        return v;
    }
    uint32_t e = 1;
    while (e < 12 && c.bit(x[e], 0)) ++e;
    const uint32_t bits = e - 1, top = std::min(bits, 3u);
    BitModel* group = m + (e % 12) * 20;
    uint32_t node = 1;  // the leading one
    for (uint32_t i = 0; i < top; ++i) node = 2 * node + c.value_bit(group[node], v >> (bits - 1 - i) & 1);
    for (uint32_t i = bits - top; i-- > 0;) node = 2 * node + c.direct(v >> i & 1);
    return node;
}

// Bit z set where coefficient z of the block is not zero: the encoder's
// counts of a block's groups are then a few population counts.
inline uint64_t nonzero_mask(const jpg::Block& block) {
#if defined(__SSE2__)
    uint64_t mask = 0;
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < 64; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data() + i + 8));
        // Bytes of 0xFF where a coefficient is zero, one byte per coefficient.
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        mask |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(zeros))) << i;
    }
    return mask;
#else
    uint64_t mask = 0;
    for (uint32_t z = 0; z < 64; ++z) mask |= uint64_t{block[z] != 0} << z;
    return mask;
#endif
}

// The set bits of x, inline: without a population count instruction in
// the baseline target, std::popcount is a library call per use.
inline uint32_t count_bits(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<uint32_t>((x * 0x0101010101010101) >> 56);
}

constexpr uint64_t mask_of(const uint8_t* zs, size_t n) {
    uint64_t m = 0;
    for (size_t i = 0; i < n; ++i) m |= uint64_t{1} << zs[i];
    return m;
}
constexpr uint64_t INTERIOR_MASK = mask_of(INTERIOR.data(), INTERIOR.size());
// The zigzag indices of each edge's coefficients.
constexpr std::array<uint64_t, 2> EDGE_MASK = [] {
    std::array<uint64_t, 2> m{};
    for (uint32_t j = 0; j < 14; ++j) m[j / 7] |= uint64_t{1} << ZIGZAG[EDGE[j]];
    return m;
}();

// Magnitudes the decoder can rebuild; anything larger could only be coded
// as another value.
constexpr uint32_t kMaxMagnitude = 4095;

// How many interior positions ahead the decision loop asks for flag models.
constexpr uint32_t kAhead = 2;

// INTERIOR with kAhead more entries, so that the loop asks for models
// ahead without a bound check (past the end it asks for position 0's,
// which is harmless).
constexpr std::array<uint8_t, 49 + kAhead> INTERIOR_AHEAD = [] {
    std::array<uint8_t, 49 + kAhead> a{};
    for (uint32_t j = 0; j < 49; ++j) a[j] = INTERIOR[j];
    return a;
}();

// Where the models of a remaining count r start in their tables: the flags
// under BUCKET[r], the exponents under BUCKET[r - 1] (the class once the
// position is found nonzero). A load each instead of a class and a product.
constexpr std::array<uint32_t, 64> FLAGS_AT = [] {
    std::array<uint32_t, 64> a{};
    for (uint32_t r = 0; r < 64; ++r) a[r] = 144 * 64 * BUCKET[r];
    return a;
}();
constexpr std::array<uint32_t, 64> EXPONENTS_AT = [] {
    std::array<uint32_t, 64> a{};
    for (uint32_t r = 0; r < 64; ++r) a[r] = 12 * BUCKET[r > 0 ? r - 1 : 0];
    return a;
}();

// One component's blocks of a band, coded in row-major order, b per row.
// The encoder only reads them: every value it codes is the value the
// decoder rebuilds (a magnitude it could not rebuild fails the band), so
// it works on the caller's plane in place. The decoder fills blocks that
// start zero.
template <class C>
[[gnu::always_inline]] inline bool code_blocks_with(C& c, std::span<jpg::Block> blocks, uint64_t b,
                                                    const std::array<uint16_t, 64>& q, Tables ctx) {
    // Both are set up as the blocks are coded, not for the whole band ahead
    // of its data: a block reads only entries of blocks coded before it in
    // the band (its neighbours), so `recent` needs no clearing and
    // `summaries` grows block by block.
    const auto recent = std::make_unique_for_overwrite<Deq[]>(2 * b);
    std::vector<Summary> summaries;
    summaries.reserve(std::min<uint64_t>(blocks.size(), 2 * b));
    Block st;
    st.narrow = Block::narrow_for(q);
    // The line divisors of the edge coefficients' and the DC's quantizers.
    std::array<Divisor, 14> edge_divisor;
    for (uint32_t j = 0; j < 14; ++j) edge_divisor[j] = Block::divisor(q[ZIGZAG[EDGE[j]]]);
    const Divisor dc_divisor = Block::divisor(q[0]);
    uint64_t column = 0, slot = 0;
    BitModel* const interior_nonzero = ctx[Contexts::interior_nonzero];
    BitModel* const interior_exponent = ctx[Contexts::interior_exponent];
    BitModel* const interior_mantissa = ctx[Contexts::interior_mantissa];
    BitModel* const interior_sign = ctx[Contexts::interior_sign];
    BitModel* const edge_nonzero = ctx[Contexts::edge_nonzero];
    BitModel* const edge_exponent = ctx[Contexts::edge_exponent];
    BitModel* const edge_mantissa = ctx[Contexts::edge_mantissa];
    BitModel* const edge_sign = ctx[Contexts::edge_sign];
    BitModel* const dc_exponent = ctx[Contexts::dc_exponent];
    for (uint64_t i = 0; i < blocks.size(); ++i) {
        st.start_at(blocks.data(), recent.get(), summaries.data(), b, i, column, slot);
        jpg::Block& cur = *st.current;
        // Only the coded coefficients are written: the rest start zero here,
        // which spares the caller clearing whole planes.
        if constexpr (!C::encoding) cur = jpg::Block{};
        c.reserve();

        uint32_t count = 0;
        uint64_t mask = 0;
        if constexpr (C::encoding) {
            mask = nonzero_mask(cur);
            count = count_bits(mask & INTERIOR_MASK);
        }
        count = tree(c, ctx[Contexts::nonzero_count] + st.count_context() * 64, 6, count);
        st.interior_count = static_cast<uint8_t>(count);
        st.count_class = COUNT_CLASS[count];
        uint32_t r = count;
        // The models of the current remaining count's class: the flags
        // under BUCKET[r] and the exponents under BUCKET[r - 1], the class
        // once this position is found nonzero.
        BitModel* flags = interior_nonzero + FLAGS_AT[r];
        BitModel* exponents = interior_exponent + EXPONENTS_AT[r];
        // The tables do not fit the caches: ask early for the flag models
        // kAhead positions on (as if the positions between are zero, the
        // usual case), and for this position's exponent models.
        if (r > 0) {
            st.nonzero_contexts();
            for (uint32_t j = 0; j < kAhead; ++j) {
                const uint32_t z = INTERIOR[j];
                __builtin_prefetch(&flags[st.flag_at[z]]);
            }
            // Until the count is used up or the positions are: r changes
            // only at a nonzero position, j only needs checking at a zero
            // one or after a nonzero one that leaves r.
            for (uint32_t j = 0;; ++j) {
                // The same table as the position ahead: one cursor fewer.
                const uint32_t z = INTERIOR_AHEAD[j];
                const int32_t v = cur[z];
                BitModel* const exponent = exponents + st.exponent_at[z];
                const uint32_t zn = INTERIOR_AHEAD[j + kAhead];
                __builtin_prefetch(&flags[st.flag_at[zn]]);
                __builtin_prefetch(exponent);
                if (c.bit(flags[st.flag_at[z]], v != 0)) {
                    --r;
                    const uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
                    if (C::encoding && mag > kMaxMagnitude) return false;
                    const uint32_t m = magnitude(c, exponent, interior_mantissa + z * 240, mag);
                    const uint32_t negative = c.value_bit(interior_sign[st.sign_at[z]], v < 0);
                    if constexpr (!C::encoding)
                        cur[z] = static_cast<int16_t>(negative ? -static_cast<int32_t>(m) : static_cast<int32_t>(m));
                    // `deq` starts zero, as the coefficients not coded here are.
                    st.deq[NATURAL[z]] = cur[z] * q[z];
                    if (r == 0) break;
                    flags = interior_nonzero + FLAGS_AT[r];
                    exponents = interior_exponent + EXPONENTS_AT[r];
                }
                if (j == 48) break;
            }
        }
        if (r > 0) {
            if constexpr (C::encoding) panic("the encoder codes what it is given");
            return false;
        }

        st.lines(count != 0);
        for (uint32_t e = 0; e < 2; ++e) {
            uint32_t n = C::encoding ? count_bits(mask & EDGE_MASK[e]) : 0;
            n = tree(c, ctx[Contexts::edge_counts] + e * 512 + st.count_class * 64 + st.neighbour_edge_count(e) * 8, 3, n);
            st.edge_count[e] = static_cast<uint8_t>(n);
            r = n;
            if (r == 0) continue;
            // The neighbour across the edge, or none: then every context is 0.
            const bool across = e == 0 ? st.has_above : st.has_left;
            const int64_t* const line = st.line[e].data();
            // Until the count is used up or the positions are, as inside.
            for (uint32_t k = 0;; ++k) {
                const uint32_t j = 7 * e + k, p = EDGE[j], z = ZIGZAG[p];
                const uint32_t ectx = across ? Block::edge_context_of(edge_divisor[j].divide(line[k + 1])) : 0;
                const uint32_t exp = count > 0 ? st.exponent[z] : st.exponent_context(z);
                const uint32_t at = (j * 24 + ectx) * 32 + r * 4 + std::min<uint32_t>(exp, 3);
                const int32_t v = cur[z];
                if (c.bit(edge_nonzero[at], v != 0)) {
                    const uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
                    if (C::encoding && mag > kMaxMagnitude) return false;
                    const uint32_t m = magnitude(c, edge_exponent + at * 12, edge_mantissa + j * 240, mag);
                    const uint32_t negative = c.value_bit(edge_sign[j * 24 + ectx], v < 0);
                    if constexpr (!C::encoding)
                        cur[z] = static_cast<int16_t>(negative ? -static_cast<int32_t>(m) : static_cast<int32_t>(m));
                    st.deq[p] = cur[z] * q[z];
                    if (--r == 0) break;
                }
                if (k == 6) break;
            }
            if (r > 0) {
                if constexpr (C::encoding) panic("the encoder codes what it is given");
                return false;
            }
        }

        const auto [prediction, dctx] = st.dc_from_lines(q[0], dc_divisor);
        const int64_t p32 = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(prediction)));
        int64_t d = C::encoding ? cur[0] - p32 : 0;
        if (c.bit(dc_exponent[dctx * 13], d != 0)) {
            const uint64_t mag = static_cast<uint64_t>(d < 0 ? -d : d);
            // A difference this large would restore another DC: give up now
            // rather than after a whole decode.
            if (C::encoding && mag > kMaxMagnitude) return false;
            const uint32_t m = magnitude(c, dc_exponent + dctx * 13 + 1, ctx[Contexts::dc_mantissa] + dctx * 260,
                                         static_cast<uint32_t>(mag));
            const uint32_t negative = c.value_bit(ctx[Contexts::dc_sign][dctx * 3], d < 0);
            d = negative ? -int64_t{m} : int64_t{m};
        }
        const int64_t dc = p32 + d;
        if (dc < -32768 || dc > 32767) return false;
        if constexpr (!C::encoding) cur[0] = static_cast<int16_t>(dc);
        st.deq[0] = cur[0] * q[0];

        summaries.push_back({st.interior_count, st.edge_count[0], st.edge_count[1]});
        recent[slot] = st.deq;
        if (++column == b) column = 0;
        if (++slot == 2 * b) slot = 0;
    }
    return true;
}

// The most blocks of a component coded with their writes marked: a set an
// image of up to some thousands of blocks used is then made fresh in the
// granules it wrote (a whole set costs as much as coding hundreds of
// blocks, and evicts the caches), while marking every decision of a large
// image costs it a few percent, more than the whole set.
constexpr size_t kMarkedBlocks = 8192;

template <class C>
bool code_blocks(C& outer, std::span<jpg::Block> blocks, uint64_t b, const std::array<uint16_t, 64>& q,
                 Contexts& ctx) {
    if (const Contexts::Marked m = ctx.marked(); m.marks && blocks.size() <= kMarkedBlocks) {
        Marking<C> c{std::move(outer), m.models, m.marks};
        const bool ok = code_blocks_with(c, blocks, b, q, Tables{m.models});
        outer = std::move(c.inner);
        return ok;
    }
    C c = std::move(outer);
    const bool ok = code_blocks_with(c, blocks, b, q, Tables{ctx[Contexts::nonzero_count]});
    outer = std::move(c);
    return ok;
}

}  // namespace

std::pair<uint64_t, uint64_t> band_rows(uint64_t rows, uint64_t k, uint64_t n) {
    const uint64_t warm = n > 1 ? rows >> 4 : 0;
    if (k == 0) return {0, warm};
    if (n == 0 || k > n) return {rows, rows};
    const auto at = [&](uint64_t i) {
        return warm + static_cast<uint64_t>(static_cast<unsigned __int128>(rows - warm) * i / n);
    };
    return {at(k - 1), at(k)};
}

std::optional<Bytes> encode_band(const Jpeg& jpeg, uint64_t k, uint64_t n, Pair& contexts) {
    Encoding c{};
    for (size_t ci = 0; ci < jpeg.components.size(); ++ci) {
        const Component& comp = jpeg.components[ci];
        if (comp.tq >= 4 || !jpeg.quant[comp.tq].defined) return std::nullopt;
        const uint64_t b = comp.blocks_per_row;
        if (ci >= jpeg.planes.size() || (b > 0 && jpeg.planes[ci].size() / b < comp.block_rows)) return std::nullopt;
        const auto [first, last] = band_rows(comp.block_rows, k, n);
        if (first >= last || b == 0) continue;
        // Read only (see code_blocks), so the shared plane is not copied.
        jpg::Block* from = const_cast<jpg::Block*>(jpeg.planes[ci].data()) + first * b;
        if (!code_blocks(c, std::span(from, (last - first) * b), b, jpeg.quant[comp.tq].values,
                         contexts[ci == 0 ? 0 : 1]))
            return std::nullopt;
    }
    return c.enc.finish();
}

namespace {

// Decodes band k of n; rows(ci, first, last, b) gives the zero-filled
// blocks that take rows [first, last) of component ci, or too few blocks
// when there is no room for them.
template <class Rows>
bool decode_rows(std::span<const uint8_t> stream, const std::vector<Component>& components,
                 const std::array<Quant, 4>& quant, uint64_t k, uint64_t n, Pair& contexts, Rows&& rows) {
    Decoding c{Dec(stream)};
    for (size_t ci = 0; ci < components.size(); ++ci) {
        const Component& comp = components[ci];
        if (comp.tq >= 4 || !quant[comp.tq].defined) return false;
        const uint64_t b = comp.blocks_per_row;
        const auto [first, last] = band_rows(comp.block_rows, k, n);
        if (first >= last || b == 0) continue;
        const std::span<jpg::Block> blocks = rows(ci, first, last, b);
        if (blocks.size() != (last - first) * b) return false;
        if (!code_blocks(c, blocks, b, quant[comp.tq].values, contexts[ci == 0 ? 0 : 1])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<Plane>> decode_band(std::span<const uint8_t> stream, const std::vector<Component>& components,
                                              const std::array<Quant, 4>& quant, uint64_t k, uint64_t n,
                                              Pair& contexts) {
    std::vector<Plane> out(components.size());
    const bool ok = decode_rows(stream, components, quant, k, n, contexts,
                                [&](size_t ci, uint64_t first, uint64_t last, uint64_t b) {
                                    out[ci].resize((last - first) * b);
                                    return std::span(out[ci]);
                                });
    if (!ok) return std::nullopt;
    return out;
}

bool decode_band_into(std::span<const uint8_t> stream, const std::vector<Component>& components,
                      const std::array<Quant, 4>& quant, uint64_t k, uint64_t n, Pair& contexts,
                      std::span<Plane> planes) {
    return decode_rows(stream, components, quant, k, n, contexts,
                       [&](size_t ci, uint64_t first, uint64_t last, uint64_t b) {
                           if (ci >= planes.size() || planes[ci].size() / b < last) return std::span<jpg::Block>();
                           return std::span(planes[ci].data() + first * b, (last - first) * b);
                       });
}

}  // namespace zarn::jpg::model
