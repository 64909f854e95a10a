// Unit sizes, stream layouts, the split of chunks into field streams and its
// inverse.
#include "kinds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "../error.h"

namespace zarn::weights::kinds {

namespace {

using K = RegionKind;

// Unit bytes by kind code; Planes (2) reads its width from the params.
constexpr std::array<uint8_t, 16> kUnit = {0, 1, 0, 2, 2, 34, 18, 20, 22, 24, 144, 176, 210, 18, 136, 17};

// A context-free stream spec: by default a full byte alphabet and one symbol per unit, as used for
// each f16 high byte and single-byte field.
StreamSpec plain(uint32_t alphabet = 256, uint32_t per_unit = 1) { return {CtxKind{}, alphabet, per_unit, false}; }

StreamSpec with(CtxKind ctx, uint32_t alphabet, uint32_t per_unit) { return {ctx, alphabet, per_unit, false}; }

// Conditions a stream on the same-index symbol of stream `source`; contexts() counts 256 values
// for it, and contexts() below copies that stream's bytes as the context of each symbol.
CtxKind other(uint8_t source) {
    CtxKind c;
    c.code = CtxCode::Other;
    c.source = source;
    return c;
}

// Only the period is set; contexts() hands NibbleCtx the period minus one.
CtxKind nibble(uint8_t period) {
    CtxKind c;
    c.code = CtxCode::Nibble;
    c.period = period;
    return c;
}

// The low bound is always zero here; only the period and upper bound vary between callers (31 for
// five-bit quants, 63 for six-bit).
CtxKind extreme(uint8_t period, uint8_t high) {
    CtxKind c;
    c.code = CtxCode::Extreme;
    c.period = period;
    c.low = 0;
    c.high = high;
    return c;
}

// The two streams of an f16 field: its high byte, then its low byte in the
// context of the high byte (stream `first`).
void scale_pair(std::vector<StreamSpec>& l) {
    // The index is taken before either push so the low-byte stream names its own high-byte stream.
    // Q4_1 calls this twice: streams 0 and 1, then 2 and 3, whose low byte gets source 2.
    const auto first = static_cast<uint8_t>(l.size());
    l.push_back(plain());
    l.push_back(with(other(first), 256, 1));
}

// Five-bit quants of Q5_0/Q5_1 from the high-bit word and 16 nibble bytes.
inline void q5_split(const uint8_t* qh_p, const uint8_t* qs, uint8_t* q) {
    // Quant j takes the low nibble of qs[j] and bit j of the little-endian word; quant j+16 takes
    // the high nibble and bit j+16. For qs[0]=0xA3 with bit 0 set and bit 16 clear, q[0]=0x13 and
    // q[16]=0x0A.
    const uint32_t qh = load_u32le(qh_p);
    for (unsigned j = 0; j < 16; ++j) {
        q[j] = static_cast<uint8_t>((qs[j] & 0xF) | ((qh >> j) & 1) << 4);
        q[j + 16] = static_cast<uint8_t>((qs[j] >> 4) | ((qh >> (j + 16)) & 1) << 4);
    }
}

inline void q5_rebuild(const uint8_t* v, uint8_t* qh_p, uint8_t* qs) {
    uint32_t qh = 0;
    // The cast to a byte drops everything above the low nibble of v[k+16]; its fifth bit goes into
    // the word by the next loop instead.
    for (unsigned k = 0; k < 16; ++k) qs[k] = static_cast<uint8_t>((v[k] & 0xF) | (v[k + 16] << 4));
    for (unsigned j = 0; j < 32; ++j) qh |= static_cast<uint32_t>((v[j] >> 4) & 1) << j;
    store_u32le(qh_p, qh);
}

// The 6-bit sub-block scales and minimums of the K-quants from their 12
// packed bytes.
inline void kscales_split(const uint8_t* c, uint8_t* s, uint8_t* m) {
    // The first four scales and minimums are the low six bits of bytes 0-3 and 4-7; the last four
    // join a nibble of bytes 8-11 with the two top bits of bytes 0-3 (scales) or 4-7 (minimums),
    // so every output lies in 0..63.
    for (unsigned j = 0; j < 4; ++j) {
        s[j] = c[j] & 0x3F;
        m[j] = c[j + 4] & 0x3F;
        s[j + 4] = static_cast<uint8_t>((c[j + 8] & 0xF) | (c[j] >> 6) << 4);
        m[j + 4] = static_cast<uint8_t>((c[j + 8] >> 4) | (c[j + 4] >> 6) << 4);
    }
}

inline void kscales_rebuild(const uint8_t* s, const uint8_t* m, uint8_t* c) {
    for (unsigned j = 0; j < 4; ++j) {
        // Bits 4-5 of the last four values return to the top of the first eight bytes, and their
        // low nibbles pair up in bytes 8-11.
        c[j] = static_cast<uint8_t>((s[j] & 0x3F) | ((s[j + 4] >> 4) & 3) << 6);
        c[j + 4] = static_cast<uint8_t>((m[j] & 0x3F) | ((m[j + 4] >> 4) & 3) << 6);
        c[j + 8] = static_cast<uint8_t>((s[j + 4] & 0xF) | (m[j + 4] << 4));
    }
}

// 256 quants in four groups of 64: each qs byte yields two quants 32 apart, and their fifth bits
// are bits 2g and 2g+1 of qh[l].
inline void q5k_split(const uint8_t* qh, const uint8_t* qs, uint8_t* y) {
    for (unsigned g = 0; g < 4; ++g)
        for (unsigned l = 0; l < 32; ++l) {
            const uint8_t q = qs[32 * g + l];
            y[64 * g + l] = static_cast<uint8_t>((q & 0xF) | ((qh[l] >> (2 * g)) & 1) << 4);
            y[64 * g + 32 + l] = static_cast<uint8_t>((q >> 4) | ((qh[l] >> (2 * g + 1)) & 1) << 4);
        }
}

inline void q5k_rebuild(const uint8_t* y, uint8_t* qh, uint8_t* qs) {
    // The high-bit bytes are built by OR across groups, so they must start at zero.
    for (unsigned l = 0; l < 32; ++l) qh[l] = 0;
    for (unsigned g = 0; g < 4; ++g)
        for (unsigned l = 0; l < 32; ++l) {
            const uint8_t a = y[64 * g + l];
            const uint8_t b = y[64 * g + 32 + l];
            qs[32 * g + l] = static_cast<uint8_t>((a & 0xF) | (b << 4));
            qh[l] = static_cast<uint8_t>(qh[l] | ((a >> 4) & 1) << (2 * g) | ((b >> 4) & 1) << (2 * g + 1));
        }
}

// Each half reads 64 bytes of low nibbles and 32 bytes that pack the top two bits of four quants,
// giving 128 six-bit values laid out in four runs of 32.
inline void q6k_split(const uint8_t* b, uint8_t* y) {
    for (unsigned h = 0; h < 2; ++h) {
        const uint8_t* L = b + 64 * h;
        const uint8_t* H = b + 128 + 32 * h;
        uint8_t* o = y + 128 * h;
        for (unsigned l = 0; l < 32; ++l) {
            o[l] = static_cast<uint8_t>((L[l] & 0xF) | (H[l] & 3) << 4);
            o[32 + l] = static_cast<uint8_t>((L[l + 32] & 0xF) | ((H[l] >> 2) & 3) << 4);
            o[64 + l] = static_cast<uint8_t>((L[l] >> 4) | ((H[l] >> 4) & 3) << 4);
            o[96 + l] = static_cast<uint8_t>((L[l + 32] >> 4) | ((H[l] >> 6) & 3) << 4);
        }
    }
}

inline void q6k_rebuild(const uint8_t* y, uint8_t* b) {
    for (unsigned h = 0; h < 2; ++h) {
        const uint8_t* t = y + 128 * h;
        for (unsigned l = 0; l < 32; ++l) {
            const uint8_t q0 = t[l], q1 = t[32 + l], q2 = t[64 + l], q3 = t[96 + l];
            b[64 * h + l] = static_cast<uint8_t>((q0 & 0xF) | (q2 << 4));
            b[64 * h + 32 + l] = static_cast<uint8_t>((q1 & 0xF) | (q3 << 4));
            // Bits 4-5 of q0, q1, q2 and q3 land in bits 0-1, 2-3, 4-5 and 6-7 of the high-bit
            // byte, the inverse of the shifts in q6k_split.
            b[128 + 32 * h + l] = static_cast<uint8_t>((q0 >> 4) | ((q1 >> 2) & 0x3C) | (q2 & 0xF0) | ((q3 << 2) & 0xC0));
        }
    }
}

// Eight six-bit sub-block scales: the low nibble comes from bytes 4-7 (even j low nibble, odd j
// high), the top two bits from the 16-bit word at offset 2.
inline void iq4xs_split(const uint8_t* b, uint8_t* s) {
    const uint16_t h = load_u16le(b + 2);
    for (unsigned j = 0; j < 8; ++j) {
        const uint8_t lo = (j & 1) ? b[4 + j / 2] >> 4 : b[4 + j / 2] & 0xF;
        s[j] = static_cast<uint8_t>(lo | ((h >> (2 * j)) & 3) << 4);
    }
}

inline void iq4xs_rebuild(const uint8_t* c, uint8_t* b) {
    uint16_t h = 0;
    for (unsigned k = 0; k < 8; ++k) h = static_cast<uint16_t>(h | ((c[k] >> 4) & 3) << (2 * k));
    store_u16le(b + 2, h);
    for (unsigned m = 0; m < 4; ++m) b[4 + m] = static_cast<uint8_t>((c[2 * m] & 0xF) | (c[2 * m + 1] << 4));
}

}  // namespace

// Planes takes its width from params[0], and gives 0 without params; codes past the table also
// give 0.
uint64_t Spec::unit_bytes() const {
    if (kind == static_cast<uint8_t>(K::Planes)) return params.empty() ? 0 : params[0];
    return kind < kUnit.size() ? kUnit[kind] : 0;
}

// Unlike unit_bytes, a zero or missing width becomes 1 so the division is always defined; integer
// division drops the remainder, so a 34-byte unit gives floor(kChunkBytes / 34) units.
uint64_t Spec::chunk_units() const {
    uint32_t u = kind == static_cast<uint8_t>(K::Planes) ? (params.empty() ? 1u : params[0])
                                                         : (kind < kUnit.size() ? kUnit[kind] : 1u);
    if (u == 0) u = 1;
    return static_cast<uint32_t>(kChunkBytes) / u;
}

// Params are (low, high) byte pairs of 16-bit values; pair i maps that value to class i, and every
// unlisted value stays 0xFF. At most 255 pairs keeps classes in 0..254, clear of 0xFF; a repeated
// pair keeps its last index.
std::optional<Bytes> scale_classes(const Bytes& params) {
    if (params.size() % 2 != 0 || params.size() > 510) return std::nullopt;
    Bytes table(65536, 0xFF);
    for (size_t i = 0; i < params.size() / 2; ++i)
        table[params[2 * i] + 256 * size_t{params[2 * i + 1]}] = static_cast<uint8_t>(i);
    return table;
}

// The number of distinct context values each code can produce.
uint32_t CtxKind::contexts() const {
    switch (code) {
        case CtxCode::No:
            return 1;
        case CtxCode::Other:
        case CtxCode::Aux:
            return 256;
        case CtxCode::Bf16:
            return prev ? 512 : 8;
        case CtxCode::Q8:
            return 3;
        case CtxCode::Nibble:
            return 64;
        case CtxCode::Extreme:
            return 12;
    }
    return 1;
}

// The variant is checked first: Bf16 allows 0 or 1 (1 needs two params), Q8_0 allows 0-2, every
// other kind only 0. The order of the returned specs is the stream order walk indexes as s[0],
// s[1] and so on.
std::optional<std::vector<StreamSpec>> layout(const Spec& spec) {
    const auto kind = static_cast<K>(spec.kind);
    const uint8_t v = spec.variant;
    if (kind == K::Bf16) {
        if (v > 1 || (v == 1 && spec.params.size() < 2)) return std::nullopt;
    } else if (kind == K::Q8_0) {
        if (v > 2) return std::nullopt;
    } else if (v != 0) {
        return std::nullopt;
    }

    std::vector<StreamSpec> l;
    switch (kind) {
        case K::Bytes:
            l.push_back(plain());
            break;
        case K::Planes: {
            // Plane widths 2-8 keep the stream count within the eight pointers split prepares.
            if (spec.params.empty() || spec.params[0] < 2 || spec.params[0] > 8) return std::nullopt;
            for (unsigned k = 0; k < spec.params[0]; ++k) l.push_back(plain());
            break;
        }
        case K::Bf16:
            l.push_back(plain());
            if (v == 0) {
                l.push_back(plain());
            } else {
                // Variant 1 separates the sign bits, which walk packs eight per byte into stream
                // 1; this spec is the only one built with its last field set.
                l.push_back({CtxKind{}, 2, 1, true});
                CtxKind c;
                c.code = CtxCode::Bf16;
                // params[1] is the centre for bf16_buckets; bits 0 and 1 of params[0] turn on the
                // prev and buckets options.
                c.center = spec.params[1];
                c.prev = (spec.params[0] & 1) != 0;
                c.buckets = (spec.params[0] & 2) != 0;
                l.push_back(with(c, 128, 1));
            }
            break;
        case K::F16:
            l.push_back(plain(64));
            l.push_back(plain(128));
            l.push_back(plain(8));
            break;
        case K::Q8_0: {
            scale_pair(l);
            CtxKind c;
            if (v == 1) {
                c.code = CtxCode::Aux;
                c.shift = 5;
            } else if (v == 2) {
                c.code = CtxCode::Q8;
            }
            // 32 quants per unit. With shift 5, quant i reads class i >> 5, the class of its own
            // block's scale (32 = 1 << 5).
            l.push_back(with(c, 256, 32));
            break;
        }
        case K::Q4_0:
        case K::IQ4_NL:
            scale_pair(l);
            l.push_back(with(nibble(16), 256, 16));
            break;
        case K::Q4_1:
            scale_pair(l);
            scale_pair(l);
            l.push_back(with(nibble(16), 256, 16));
            break;
        case K::Q5_0:
            scale_pair(l);
            // Five-bit quants, so a 32-symbol alphabet, 32 per unit.
            l.push_back(with(extreme(32, 31), 32, 32));
            break;
        case K::Q5_1:
            scale_pair(l);
            scale_pair(l);
            l.push_back(with(extreme(32, 31), 32, 32));
            break;
        case K::Q4_K:
        case K::Q5_K:
            scale_pair(l);
            scale_pair(l);
            // Eight scales per unit in stream 4, then eight minimums conditioned on stream 4, then
            // the quants.
            l.push_back(plain(64, 8));
            l.push_back(with(other(4), 64, 8));
            if (kind == K::Q4_K)
                l.push_back(with(nibble(32), 256, 128));
            else
                l.push_back(with(extreme(32, 31), 32, 256));
            break;
        case K::Q6_K:
            // Six-bit quants come first, then 16 scale bytes, then the f16 pair, matching the
            // order walk reads the block.
            l.push_back(with(extreme(16, 63), 64, 256));
            l.push_back(plain(256, 16));
            scale_pair(l);
            break;
        case K::IQ4_XS:
            scale_pair(l);
            l.push_back(plain(64, 8));
            l.push_back(with(nibble(32), 256, 128));
            break;
        case K::MXFP4:
            l.push_back(plain());
            l.push_back(plain(256, 16));
            break;
        default:
            return std::nullopt;
    }
    return l;
}

namespace {

// One walk over a chunk's units serves both directions, so each kind's unit
// layout is written once: kOut moves unit bytes out to the streams (split),
// otherwise back from the streams into the units (rebuild).
template <bool kOut>
struct Dir {
    using Unit = std::conditional_t<kOut, const uint8_t*, uint8_t*>;
    using Stream = std::conditional_t<kOut, uint8_t*, const uint8_t*>;

    // Each helper takes unit memory and stream memory in the same argument order for both
    // directions; only the copy direction is chosen at compile time.
    static void copy(Unit u, Stream s, size_t len) {
        if constexpr (kOut)
            std::memcpy(s, u, len);
        else
            std::memcpy(u, s, len);
    }
    static void byte(Unit u, Stream s) {
        if constexpr (kOut)
            *s = *u;
        else
            *u = *s;
    }
    // An f16 field: its high byte to `hi`, its low byte to `lo`.
    static void f16(Unit u, Stream hi, Stream lo) {
        // Little-endian, so the byte after `u` is the high byte.
        byte(u + 1, hi);
        byte(u, lo);
    }
    static void q5(Unit qh, Unit qs, Stream q) {
        if constexpr (kOut)
            q5_split(qh, qs, q);
        else
            q5_rebuild(q, qh, qs);
    }
    static void kscales(Unit c, Stream s, Stream m) {
        if constexpr (kOut)
            kscales_split(c, s, m);
        else
            kscales_rebuild(s, m, c);
    }
    static void q5k(Unit qh, Unit qs, Stream y) {
        if constexpr (kOut)
            q5k_split(qh, qs, y);
        else
            q5k_rebuild(y, qh, qs);
    }
    static void q6k(Unit b, Stream y) {
        if constexpr (kOut)
            q6k_split(b, y);
        else
            q6k_rebuild(y, b);
    }
    static void iq4xs(Unit b, Stream s) {
        if constexpr (kOut)
            iq4xs_split(b, s);
        else
            iq4xs_rebuild(s, b);
    }
};

template <bool kOut>
void walk(const Spec& spec, typename Dir<kOut>::Unit b, const typename Dir<kOut>::Stream* s, size_t n) {
    using D = Dir<kOut>;
    switch (static_cast<K>(spec.kind)) {
        case K::Bytes:
            // Skips the call when there are no units, when the stream buffers may be empty.
            if (n) D::copy(b, s[0], n);
            break;
        case K::Planes: {
            // Byte k of every unit goes to stream k: with width 4, byte 2 of unit i is s[2][i].
            const size_t w = static_cast<size_t>(spec.unit_bytes());
            for (size_t k = 0; k < w; ++k)
                for (size_t i = 0; i < n; ++i) D::byte(b + i * w + k, s[k] + i);
            break;
        }
        case K::Bf16:
            for (size_t i = 0; i < n; ++i, b += 2) {
                if constexpr (kOut) {
                    const uint16_t v = load_u16le(b);
                    // Bits 7-14 form stream 0; the cast drops the sign bit. For 0xC049, stream 0
                    // gets 0x80, and variant 0 stream 1 gets the sign in bit 7 plus the low seven
                    // bits, 0xC9.
                    s[0][i] = static_cast<uint8_t>(v >> 7);
                    if (spec.variant == 0) {
                        s[1][i] = static_cast<uint8_t>(((v >> 8) & 0x80) | (v & 0x7F));
                    } else {
                        // Packed by OR, so the bytes must start at zero; split's clear-then-resize
                        // provides that.
                        s[1][i / 8] = static_cast<uint8_t>(s[1][i / 8] | (v >> 15) << (i % 8));
                        s[2][i] = v & 0x7F;
                    }
                } else {
                    uint16_t v;
                    if (spec.variant == 0) {
                        v = static_cast<uint16_t>((s[1][i] & 0x80) << 8 | s[0][i] << 7 | (s[1][i] & 0x7F));
                    } else {
                        const unsigned g = (s[1][i / 8] >> (i % 8)) & 1;
                        v = static_cast<uint16_t>(g << 15 | s[0][i] << 7 | (s[2][i] & 0x7F));
                    }
                    store_u16le(b, v);
                }
            }
            break;
        case K::F16:
            for (size_t i = 0; i < n; ++i, b += 2) {
                if constexpr (kOut) {
                    const uint16_t v = load_u16le(b);
                    // Bits 10-15, 3-9 and 0-2 go to three streams, matching the 64, 128 and 8
                    // alphabets in layout.
                    s[0][i] = static_cast<uint8_t>(v >> 10);
                    s[1][i] = (v >> 3) & 0x7F;
                    s[2][i] = v & 7;
                } else {
                    store_u16le(b, static_cast<uint16_t>(s[0][i] << 10 | (s[1][i] & 0x7F) << 3 | (s[2][i] & 7)));
                }
            }
            break;
        case K::Q8_0:
            // 34-byte unit: f16 scale, then 32 quant bytes copied as they are.
            for (size_t i = 0; i < n; ++i, b += 34) {
                D::f16(b, s[0] + i, s[1] + i);
                D::copy(b + 2, s[2] + 32 * i, 32);
            }
            break;
        case K::Q4_0:
        case K::IQ4_NL:
            for (size_t i = 0; i < n; ++i, b += 18) {
                D::f16(b, s[0] + i, s[1] + i);
                D::copy(b + 2, s[2] + 16 * i, 16);
            }
            break;
        case K::Q4_1:
            for (size_t i = 0; i < n; ++i, b += 20) {
                D::f16(b, s[0] + i, s[1] + i);
                D::f16(b + 2, s[2] + i, s[3] + i);
                D::copy(b + 4, s[4] + 16 * i, 16);
            }
            break;
        case K::Q5_0:
            for (size_t i = 0; i < n; ++i, b += 22) {
                D::f16(b, s[0] + i, s[1] + i);
                // 22-byte unit: scale at 0, high-bit word at 2-5, nibbles at 6-21.
                D::q5(b + 2, b + 6, s[2] + 32 * i);
            }
            break;
        case K::Q5_1:
            for (size_t i = 0; i < n; ++i, b += 24) {
                D::f16(b, s[0] + i, s[1] + i);
                D::f16(b + 2, s[2] + i, s[3] + i);
                D::q5(b + 4, b + 8, s[4] + 32 * i);
            }
            break;
        case K::Q4_K:
        case K::Q5_K: {
            // 144- or 176-byte unit: two f16 fields, 12 scale bytes at 4-15, then for Q5_K 32
            // high-bit bytes at 16 and nibbles at 48.
            const bool q5 = spec.kind == static_cast<uint8_t>(K::Q5_K);
            const size_t step = q5 ? 176 : 144;
            for (size_t i = 0; i < n; ++i, b += step) {
                D::f16(b, s[0] + i, s[1] + i);
                D::f16(b + 2, s[2] + i, s[3] + i);
                D::kscales(b + 4, s[4] + 8 * i, s[5] + 8 * i);
                if (q5)
                    D::q5k(b + 16, b + 48, s[6] + 256 * i);
                else
                    D::copy(b + 16, s[6] + 128 * i, 128);
            }
            break;
        }
        case K::Q6_K:
            for (size_t i = 0; i < n; ++i, b += 210) {
                // 210-byte unit: 192 bytes of quant data, 16 scale bytes at 192, the f16 scale at
                // 208.
                D::q6k(b, s[0] + 256 * i);
                D::copy(b + 192, s[1] + 16 * i, 16);
                D::f16(b + 208, s[2] + i, s[3] + i);
            }
            break;
        case K::IQ4_XS:
            for (size_t i = 0; i < n; ++i, b += 136) {
                D::f16(b, s[0] + i, s[1] + i);
                // The scale helper reads bytes 2-7, disjoint from the f16 at 0-1, so the order of
                // these calls does not matter.
                D::iq4xs(b, s[2] + 8 * i);
                D::copy(b + 8, s[3] + 128 * i, 128);
            }
            break;
        case K::MXFP4:
            for (size_t i = 0; i < n; ++i, b += 17) {
                // 17-byte unit: one byte, then 16 copied bytes.
                D::byte(b, s[0] + i);
                D::copy(b + 1, s[1] + 16 * i, 16);
            }
            break;
        default:
            // Reached only for kinds that layout rejects.
            panic(kOut ? "weights: split without a layout" : "weights: rebuild without a layout");
    }
}

}  // namespace

// `streams` must already hold one buffer per layout entry. Only whole units are split; bytes after
// n × unit size reach no stream.
void split(const Spec& spec, const uint8_t* chunk, size_t len, std::vector<Bytes>& streams) {
    auto lay = layout(spec);
    ZARN_ASSERT(lay && lay->size() == streams.size(), "weights: split without a layout");
    const uint64_t u = spec.unit_bytes();
    const size_t n = static_cast<size_t>(len / u);
    std::array<uint8_t*, 8> s{};
    for (size_t k = 0; k < streams.size(); ++k) {
        // Clearing before resizing makes every byte zero, which the OR-packed bf16 sign stream
        // needs.
        streams[k].clear();
        streams[k].resize(static_cast<size_t>(stream_size((*lay)[k], n)));
        s[k] = streams[k].data();
    }
    walk<true>(spec, chunk, s.data(), n);
}

// Nothing is checked here: the caller passes stream pointers in layout order and an output with
// room for units × unit bytes.
void rebuild(const Spec& spec, const uint8_t* const* s, uint64_t units, uint8_t* out) {
    walk<false>(spec, out, s, static_cast<size_t>(units));
}

// One class per scale, indexing high byte × 256 + low byte to match scale_classes; entries past
// the shorter stream stay 0.
Bytes aux(const Bytes& table, const Bytes& s0, const Bytes& s1) {
    ZARN_ASSERT(table.size() == 65536, "weights: class table size");
    Bytes r(s0.size(), 0);
    const size_t m = std::min(s0.size(), s1.size());
    for (size_t i = 0; i < m; ++i) r[i] = table[256 * size_t{s0[i]} + s1[i]];
    return r;
}


// The exponent's distance from the centre is clamped to -3..3 and shifted to 0..6: with centre
// 127, exponent 120 gives 0 and 128 gives 4.
void bf16_buckets(const uint8_t* e, size_t n, uint8_t center, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) {
        const int d = static_cast<int>(e[i]) - center;
        out[i] = static_cast<uint8_t>(std::min(std::max(d, -3), 3) + 3);
    }
}

// Per-symbol context values for stream `index`, or none for a context-free stream.
std::optional<std::vector<uint16_t>> contexts(const std::vector<StreamSpec>& layout, size_t index,
                                              const std::vector<Bytes>& streams, const Bytes& classes) {
    const CtxKind& c = layout[index].ctx;
    const Bytes& x = streams[index];
    const size_t n = x.size();
    std::vector<uint16_t> out;
    auto run = [&](const auto& model) {
        out.resize(n);
        each_context(model, x.data(), n, [&](size_t i, uint32_t v) { out[i] = static_cast<uint16_t>(v); });
    };
    switch (c.code) {
        case CtxCode::No:
            return std::nullopt;
        case CtxCode::Other: {
            const Bytes& src = streams[c.source];
            // The source stream's bytes are used as contexts one for one, so it is expected to be
            // as long as this stream.
            out.assign(src.begin(), src.end());
            return out;
        }
        case CtxCode::Aux:
            // Checks that the last symbol's class index, (n-1) >> shift, lies inside the class
            // bytes.
            ZARN_ASSERT(n == 0 || ((n - 1) >> c.shift) < classes.size(), "weights: class bytes too short");
            run(AuxCtx{classes.data(), c.shift});
            return out;
        case CtxCode::Bf16: {
            // Without the buckets option every bucket is zero.
            Bytes buckets(n, 0);
            if (c.buckets) {
                ZARN_ASSERT(streams[0].size() >= n, "weights: exponent stream too short");
                bf16_buckets(streams[0].data(), n, c.center, buckets.data());
            }
            run(Bf16Ctx{buckets.data(), static_cast<uint8_t>(c.prev ? 0x7E : 0)});
            return out;
        }
        case CtxCode::Q8:
            run(Q8Ctx{});
            return out;
        case CtxCode::Nibble:
            run(NibbleCtx{uint64_t{c.period} - 1});
            return out;
        case CtxCode::Extreme:
            run(ExtremeCtx{uint64_t{c.period} - 1, c.low, c.high});
            return out;
    }
    return std::nullopt;
}

}  // namespace zarn::weights::kinds
