/*
 * Builds tANS tables from symbol counts that sum to L, codes bytes into one or STREAMS interleaved
 * bit streams and decodes them back, and writes and reads the count tables. normalize scales a
 * histogram to L, and write_counts stores the counts in the variable-width form that tans_counts
 * reads back when v8 is set. EncodeTable::build and DecodeTable::rebuild both place symbols with
 * spread, so the two sides agree on every table position. encode8_into runs each stream's state
 * backwards over the symbols and then writes the shed bits forwards, the order the decoders read
 * them. The decoders pick a BMI2 or portable step at run time and take four symbols per 64-bit
 * load until a stream nears its end.
 */
#include "tans.h"

#include <bit>

#include "cpu.h"

namespace zarn::tans {

// When set, the decoders take the portable steps even on a processor with BMI2.
bool force_portable = false;

namespace {

using bits::Stream;

// sym[p] for every table position p: symbol s fills slots cum(s) ..
// cum(s) + c(s) - 1 of the concatenation, and slot j sits at j * 643 mod L.
void spread(std::span<const uint16_t> counts, size_t n, uint8_t* sym) {
    // j counts slots across all symbols; the mask takes j * SPREAD_STEP modulo L, and both callers
    // check counts_valid first, so j ends at L.
    uint32_t j = 0;
    for (size_t s = 0; s < n; ++s) {
        for (uint32_t r = 0; r < counts[s]; ++r, ++j) sym[(j * SPREAD_STEP) & (L - 1)] = static_cast<uint8_t>(s);
    }
}

bool counts_valid(std::span<const uint16_t> counts, size_t n) {
    // Counts must sum to exactly L, so each table position belongs to one symbol.
    if (n == 0 || n > MAX_SYMBOLS || counts.size() < n) return false;
    uint32_t sum = 0;
    for (size_t s = 0; s < n; ++s) sum += counts[s];
    return sum == L;
}

unsigned floor_log2(uint32_t v) { return 31 - static_cast<unsigned>(std::countl_zero(v)); }

// The fields of a decode table entry.
inline unsigned nb_of(uint64_t e) { return static_cast<unsigned>(e & 0xFF); }
inline uint8_t sym_of(uint64_t e) { return static_cast<uint8_t>(e >> 8); }
// The cast to 32 bits first drops the base state kept in the top half, leaving bits 16..31: the
// mask of the low nb bits.
inline uint64_t mask_of(uint64_t e) { return static_cast<uint32_t>(e) >> 16; }

// One decoding step on `w`, whose low bits are the stream from the current
// position: emits the symbol, moves the state, drops the bits it used. The
// state chain is the load of t[x] and one add; everything else is off it.
// kBmi2 takes the bits with a bit-field extract instead of the mask field.
template <bool kBmi2>
[[gnu::always_inline]] inline uint8_t step(const uint64_t* t, size_t& x, uint64_t& w) {
    const uint64_t e = t[x];
    uint64_t bits;
    if constexpr (kBmi2) {
#if ZARN_X86
        // bzhi reads the bit count from the low byte of the entry as it is.
        __asm__("bzhi %2, %1, %0" : "=r"(bits) : "r"(w), "r"(e));
#else
        bits = w & mask_of(e);
#endif
    } else {
        bits = w & mask_of(e);
    }
    // The next state is the entry's base plus the nb low bits of the window.
    x = (e >> 32) + bits;
    w >>= nb_of(e);
    return sym_of(e);
}

// The same step for the careful tail: bits from a clamped load, the position
// kept explicitly.
inline uint8_t step_at(const uint64_t* t, const Stream& s, size_t& x, size_t& pos) {
    uint64_t w = s.peek(pos);
    const uint64_t e = t[x];
    x = (e >> 32) + (w & mask_of(e));
    pos += nb_of(e);
    return sym_of(e);
}

// 57 or more bits of the stream from bit `pos`, with a marker bit at the top:
// after the steps have shifted w down, its leading zeros are the bits they
// consumed. Four steps take at most 40 bits, so the marker never reaches the
// bits a step looks at.
[[gnu::always_inline]] inline uint64_t window(const Stream& s, size_t pos) {
    return (load_u64le(s.data + (pos >> 3)) >> (pos & 7)) | (uint64_t{1} << 63);
}
// The marker starts at bit 63 and each step shifts it down by its bit count: steps of 9, 10, 8 and
// 11 bits leave it at bit 25, behind 38 leading zeros.
[[gnu::always_inline]] inline size_t consumed(uint64_t w) { return static_cast<size_t>(__builtin_clzll(w)); }

// Position of symbol i in the code rows.
inline size_t cell(size_t i, size_t row) { return (i / STREAMS) * row + (i % STREAMS); }

// The encoder writes its final state minus L first, in TABLE_LOG bits, so this is the first table
// index and decoding starts at bit TABLE_LOG.
inline size_t initial_state(const Stream& s) { return static_cast<size_t>(s.peek(0) & (L - 1)); }

template <bool kBmi2>
[[gnu::always_inline]] inline bool decode_one_impl(const uint64_t* t, const Stream& s, size_t m, size_t row,
                                                   uint8_t* out) {
    size_t x = initial_state(s);
    size_t pos = TABLE_LOG;
    const size_t lim = s.fast_limit();
    size_t i = 0;
    // Four symbols per window while four remain and the window's byte lies within fast_limit; the
    // rest go through step_at.
    while (m - i >= 4 && (pos >> 3) <= lim) {
        uint64_t w = window(s, pos);
        uint8_t* o = out + cell(i, row);
        o[0] = step<kBmi2>(t, x, w);
        o[1] = step<kBmi2>(t, x, w);
        o[2] = step<kBmi2>(t, x, w);
        o[3] = step<kBmi2>(t, x, w);
        pos += consumed(w);
        i += 4;
    }
    for (; i < m; ++i) out[cell(i, row)] = step_at(t, s, x, pos);
    // The result is what overrun says of the final bit position.
    return s.overrun(pos);
}

template <bool kBmi2>
[[gnu::always_inline]] inline bool decode_eight_impl(const uint64_t* t, const bits::Streams& st, size_t m,
                                                     size_t row, uint8_t* out) {
    size_t x[STREAMS];
    size_t pos[STREAMS];
    for (size_t k = 0; k < STREAMS; ++k) {
        x[k] = initial_state(st[k]);
        pos[k] = TABLE_LOG;
    }
    // Last bit positions from which a window load stays readable.
    size_t lim[STREAMS];
    // In bits: for a fast_limit of 100, lim is 807, the last bit of byte 100, matching the byte
    // test the other decoders use.
    for (size_t k = 0; k < STREAMS; ++k) lim[k] = 8 * st[k].fast_limit() + 7;
    const size_t rows = m / STREAMS;
    size_t r = 0;
    // Four full rows at a time, each stream giving its four symbols from one
    // load. The eight state chains are independent; the processor overlaps
    // them across the stream loop.
    while (rows - r >= 4) {
        bool in_reach = true;
        for (size_t k = 0; k < STREAMS; ++k) in_reach &= pos[k] <= lim[k];
        // The streams advance in step, so one stream near its end sends all of them to the tail
        // loop.
        if (!in_reach) break;
        uint8_t* o = out + r * row;
#pragma GCC unroll 8
        for (size_t k = 0; k < STREAMS; ++k) {
            uint64_t w = window(st[k], pos[k]);
            size_t s = x[k];
            // Stream k's four symbols go down column k of four rows, so symbol i = r * STREAMS + k
            // lands at cell(i, row), and i % STREAMS = k is the stream the encoder gave it.
            o[k] = step<kBmi2>(t, s, w);
            o[k + row] = step<kBmi2>(t, s, w);
            o[k + 2 * row] = step<kBmi2>(t, s, w);
            o[k + 3 * row] = step<kBmi2>(t, s, w);
            x[k] = s;
            pos[k] += consumed(w);
        }
        r += 4;
    }
    // The tail resumes at symbol r * STREAMS, taking the streams round-robin by i % STREAMS.
    for (size_t i = r * STREAMS; i < m; ++i) {
        const size_t k = i % STREAMS;
        out[cell(i, row)] = step_at(t, st[k], x[k], pos[k]);
    }
    bool over = false;
    for (size_t k = 0; k < STREAMS; ++k) over |= st[k].overrun(pos[k]);
    return over;
}

template <bool kBmi2>
[[gnu::always_inline]] inline bool decode_three_impl(const uint64_t* const* t, const Stream* const* s, size_t m,
                                                     size_t row, uint8_t* out) {
    size_t x[3];
    size_t pos[3];
    for (size_t k = 0; k < 3; ++k) {
        x[k] = initial_state(*s[k]);
        pos[k] = TABLE_LOG;
    }
    size_t i = 0;
    while (m - i >= 4) {
        bool in_reach = true;
        for (size_t k = 0; k < 3; ++k) in_reach &= (pos[k] >> 3) <= s[k]->fast_limit();
        if (!in_reach) break;
        uint8_t* o = out + cell(i, row);
#pragma GCC unroll 3
        for (size_t k = 0; k < 3; ++k) {
            uint64_t w = window(*s[k], pos[k]);
            // The three fields of a symbol sit STREAMS bytes apart within its row, which is why a
            // row must hold 3 * STREAMS bytes.
            uint8_t* ok = o + k * STREAMS;
            ok[0] = step<kBmi2>(t[k], x[k], w);
            ok[1] = step<kBmi2>(t[k], x[k], w);
            ok[2] = step<kBmi2>(t[k], x[k], w);
            ok[3] = step<kBmi2>(t[k], x[k], w);
            pos[k] += consumed(w);
        }
        i += 4;
    }
    for (; i < m; ++i) {
        uint8_t* o = out + cell(i, row);
        for (size_t k = 0; k < 3; ++k) o[k * STREAMS] = step_at(t[k], *s[k], x[k], pos[k]);
    }
    bool over = false;
    for (size_t k = 0; k < 3; ++k) over |= s[k]->overrun(pos[k]);
    return over;
}

bool decode_one_generic(const uint64_t* t, const Stream& s, size_t m, size_t row, uint8_t* out) {
    return decode_one_impl<false>(t, s, m, row, out);
}
bool decode_eight_generic(const uint64_t* t, const bits::Streams& st, size_t m, size_t row, uint8_t* out) {
    return decode_eight_impl<false>(t, st, m, row, out);
}
bool decode_three_generic(const uint64_t* const* t, const Stream* const* s, size_t m, size_t row, uint8_t* out) {
    return decode_three_impl<false>(t, s, m, row, out);
}

#if ZARN_X86
// Only these three functions are compiled for BMI2; the dispatchers call them only when
// cpu::has_bmi2 reports it.
ZARN_TARGET("bmi,bmi2")
bool decode_one_bmi2(const uint64_t* t, const Stream& s, size_t m, size_t row, uint8_t* out) {
    return decode_one_impl<true>(t, s, m, row, out);
}
ZARN_TARGET("bmi,bmi2")
bool decode_eight_bmi2(const uint64_t* t, const bits::Streams& st, size_t m, size_t row, uint8_t* out) {
    return decode_eight_impl<true>(t, st, m, row, out);
}
ZARN_TARGET("bmi,bmi2")
bool decode_three_bmi2(const uint64_t* const* t, const Stream* const* s, size_t m, size_t row, uint8_t* out) {
    return decode_three_impl<true>(t, s, m, row, out);
}
#endif

}  // namespace

std::vector<uint16_t> normalize(std::span<const uint32_t> hist, size_t n) {
    ZARN_ASSERT(n <= MAX_SYMBOLS && hist.size() >= n,
                "assertion failed: n_symbols <= MAX_SYMBOLS && hist.len() >= n_symbols");
    ZARN_ASSERT(n >= 1, "assertion failed: n_symbols >= 1");
    std::vector<uint16_t> c(n, 0);
    uint64_t total = 0;
    for (size_t s = 0; s < n; ++s) total += hist[s];
    // An all-zero histogram puts the whole table on symbol 0.
    if (total == 0) {
        c[0] = L;
        return c;
    }
    size_t largest = 0;
    int64_t sum = 0;
    for (size_t s = 0; s < n; ++s) {
        // Strict >, so among equal counts the lowest symbol counts as largest.
        if (hist[s] > hist[largest]) largest = s;
        if (hist[s] == 0) continue;
        uint64_t v = uint64_t{hist[s]} * L / total;
        // Floor of the symbol's share of L, raised to 1 so every present symbol keeps a slot.
        c[s] = static_cast<uint16_t>(v ? v : 1);
        sum += c[s];
    }
    // The largest symbol absorbs the rounding so the counts sum to exactly L. With hist {1, 999}
    // and L below 1000, symbol 0's share rounds to 0 and is raised to 1, and symbol 1 gets L - 1.
    const int64_t rest = int64_t{c[largest]} + L - sum;
    // Fails when enough symbols raised to 1 take more than the largest symbol's share.
    ZARN_ASSERT(rest >= 1, "normalization underflow");
    c[largest] = static_cast<uint16_t>(rest);
    return c;
}

std::optional<EncodeTable> EncodeTable::build(std::span<const uint16_t> counts, size_t n) {
    if (!counts_valid(counts, n)) return std::nullopt;
    uint8_t sym[L];
    spread(counts, n, sym);
    uint32_t cum[MAX_SYMBOLS];
    uint32_t next[MAX_SYMBOLS];
    uint32_t acc = 0;
    for (size_t s = 0; s < n; ++s) {
        // cum[s] is where symbol s's run of state slots begins; next[s] fills that run.
        cum[s] = next[s] = acc;
        acc += counts[s];
    }
    EncodeTable t;
    t.state.assign(L, 0);
    // Each symbol's table positions, in increasing p, get consecutive slots from cum[s], each
    // holding L + p, so states stay in [L, 2L).
    for (uint32_t p = 0; p < L; ++p) t.state[next[sym[p]]++] = static_cast<uint16_t>(L + p);
    t.symbol.assign(256, SymbolTransform{});
    for (size_t s = 0; s < n; ++s) {
        const uint32_t c = counts[s];
        if (c == 0) continue;
        const uint32_t k = TABLE_LOG - floor_log2(c);
        // nb = (x + bits_delta) >> 16 is k when x >= c << k and k - 1 below it; the uint32
        // subtraction may wrap, which the add undoes. For c = 3, states from 3L/2 up shed k bits,
        // lower ones k - 1, and x >> nb lands in [3, 6).
        t.symbol[s].bits_delta = (k << 16) - (c << k);
        // Maps x >> nb, which lies in [c, 2c), onto slots cum(s) .. cum(s) + c - 1 of state.
        t.symbol[s].state_delta = static_cast<int32_t>(cum[s]) - static_cast<int32_t>(c);
    }
    return t;
}

void encode8_into(const uint8_t* symbols, size_t m, const EncodeTable& table, std::vector<uint32_t>& work,
                  bits::Layout layout, Bytes& out) {
    const bool one = layout == bits::LAYOUT_V9_SINGLE;
    const uint16_t* st = table.state.data();
    const SymbolTransform* tr = table.symbol.data();
    if (work.size() < m) work.resize(m);
    uint32_t* wk = work.data();

    // Backwards over the symbols: each stream's state starts at L and moves
    // only with its own symbols. The bits shed per symbol are kept (count in
    // the upper half, value in the lower) for the forward write.
    uint32_t x[STREAMS];
    for (auto& v : x) v = L;
    for (size_t i = m; i-- > 0;) {
        // Symbol i belongs to stream i % STREAMS, or to the only stream with the single layout.
        uint32_t& s = x[one ? 0 : i % STREAMS];
        const SymbolTransform f = tr[symbols[i]];
        const uint32_t nb = (s + f.bits_delta) >> 16;
        const int64_t at = int64_t{s >> nb} + f.state_delta;
        ZARN_ASSERT(static_cast<uint64_t>(at) < L, "tANS symbol without a count");
        // Low 16 bits: the nb low bits of the state; upper half: nb.
        wk[i] = (nb << 16) | (s & ((1u << nb) - 1));
        s = st[at];
    }

    bits::SectionWriter sw(out, layout);
    const size_t nstreams = one ? 1 : STREAMS;
    const size_t stride = one ? 1 : STREAMS;
    const size_t per_stream = one ? m : (m + STREAMS - 1) / STREAMS;
    // Computed from at most TABLE_LOG bits for the state and at most TABLE_LOG per symbol.
    const size_t bound = (TABLE_LOG + per_stream * TABLE_LOG) / 8;
    for (size_t k = 0; k < nstreams; ++k) {
        bits::Writer& w = sw.begin(bound);
        // The state left after the backwards pass goes first; initial_state reads it back.
        w.put(x[k] - L, TABLE_LOG);
        // Stream k carries symbols k, k + STREAMS, and so on: for m = 2 * STREAMS + 1, stream 0
        // gets three and the others two.
        size_t cnt = one ? m : (m + STREAMS - 1 - k) / STREAMS;
        size_t i = k;
        for (; cnt >= 4; cnt -= 4, i += 4 * stride) {
            const uint32_t e0 = wk[i], e1 = wk[i + stride], e2 = wk[i + 2 * stride], e3 = wk[i + 3 * stride];
            // Written forwards in symbol order, the order in which the decoder's steps take the
            // bits.
            w.add(e0 & 0xFFFF, e0 >> 16);
            w.add(e1 & 0xFFFF, e1 >> 16);
            w.add(e2 & 0xFFFF, e2 >> 16);
            w.add(e3 & 0xFFFF, e3 >> 16);
            w.flush();
        }
        for (; cnt > 0; --cnt, i += stride) w.add(wk[i] & 0xFFFF, wk[i] >> 16);
        w.flush();
        sw.end();
    }
    sw.finish();
}

void write_counts(std::span<const uint16_t> counts, size_t n, Bytes& out) {
    ZARN_ASSERT(n >= 1 && n <= MAX_SYMBOLS && counts.size() >= n, "count table of a bad alphabet");
    out.push_back(static_cast<uint8_t>(n));
    uint64_t acc = 0;
    unsigned nacc = 0;
    for (size_t s = 0; s < n; ++s) {
        const uint32_t c = counts[s];
        ZARN_ASSERT(c <= L, "count above the table size");
        // Each count is a 4-bit width, then for widths of 2 or more the bits below its top bit: 5
        // becomes width 3 and value 1 in 2 bits; 0 and 1 are the width alone.
        const unsigned w = static_cast<unsigned>(std::bit_width(c));
        acc |= uint64_t{w} << nacc;
        nacc += 4;
        if (w >= 2) {
            acc |= uint64_t{c - (1u << (w - 1))} << nacc;
            nacc += w - 1;
        }
        for (; nacc >= 8; nacc -= 8, acc >>= 8) out.push_back(static_cast<uint8_t>(acc));
    }
    if (nacc) out.push_back(static_cast<uint8_t>(acc));
}

bool DecodeTable::rebuild(DecodeTable& t, std::span<const uint16_t> counts, size_t n) {
    if (!counts_valid(counts, n)) return false;
    uint8_t sym[L];
    spread(counts, n, sym);
    uint32_t next[MAX_SYMBOLS];
    // v runs c .. 2c - 1 over a symbol's positions in increasing p, the same order build gave
    // them.
    for (size_t s = 0; s < n; ++s) next[s] = counts[s];
    for (uint32_t p = 0; p < L; ++p) {
        const uint8_t s = sym[p];
        const uint32_t v = next[s]++;
        const uint32_t nb = TABLE_LOG - floor_log2(v);
        // Fields: nb in bits 0..7, symbol in 8..15, mask in 16..31, base in 32..63. For c = 3: v =
        // 3 gives nb = TABLE_LOG - 1 and base L/2, v = 4 gives nb = TABLE_LOG - 2 and base 0, v =
        // 5 base L/4; base plus nb bits stays below L.
        t.entry[p] = uint64_t{nb} | uint64_t{s} << 8 | uint64_t{(1u << nb) - 1} << 16 | uint64_t{(v << nb) - L} << 32;
    }
    return true;
}

bool decode8_rows_with(const DecodeTable& table, const bits::Streams& streams, size_t m, size_t row,
                       bool one_stream, uint8_t* out, size_t out_len) {
    ZARN_ASSERT(row >= STREAMS, "assertion failed: row >= STREAMS");
    ZARN_ASSERT(m == 0 || out_len > (m - 1) / STREAMS * row + (m - 1) % STREAMS,
                "assertion failed: n == 0 || out.len() > (n - 1) / STREAMS * row + (n - 1) % STREAMS");
    const size_t used = one_stream ? 1 : STREAMS;
    for (size_t k = 0; k < used; ++k) {
        ZARN_ASSERT(streams[k].avail >= bits::PAD, "stream shorter than its padding");
        // Each stream in use needs bits::PAD readable bytes after its len.
        ZARN_ASSERT(streams[k].len <= streams[k].avail - bits::PAD, "stream without its padding");
    }
    const uint64_t* t = table.entry.data();
#if ZARN_X86
    if (cpu::has_bmi2() && !force_portable) {
        return one_stream ? decode_one_bmi2(t, streams[0], m, row, out) : decode_eight_bmi2(t, streams, m, row, out);
    }
#endif
    return one_stream ? decode_one_generic(t, streams[0], m, row, out) : decode_eight_generic(t, streams, m, row, out);
}

bool decode_single3(const DecodeTable& ll, const DecodeTable& ml, const DecodeTable& of, const bits::Stream& s_ll,
                    const bits::Stream& s_ml, const bits::Stream& s_of, size_t m, size_t row, uint8_t* out,
                    size_t out_len) {
    ZARN_ASSERT(row >= 3 * STREAMS, "assertion failed: row >= 3 * STREAMS");
    // Room for the last symbol's cell plus its two further fields, up to 2 * STREAMS bytes on.
    ZARN_ASSERT(m == 0 || out_len > (m - 1) / STREAMS * row + (m - 1) % STREAMS + 2 * STREAMS,
                "assertion failed: n == 0 || out.len() > (n - 1) / STREAMS * row + (n - 1) % STREAMS + 16");
    const Stream* s[3] = {&s_ll, &s_ml, &s_of};
    const uint64_t* t[3] = {ll.entry.data(), ml.entry.data(), of.entry.data()};
    for (size_t k = 0; k < 3; ++k) ZARN_ASSERT(s[k]->avail >= bits::PAD, "stream shorter than its padding");
#if ZARN_X86
    if (cpu::has_bmi2() && !force_portable) return decode_three_bmi2(t, s, m, row, out);
#endif
    return decode_three_generic(t, s, m, row, out);
}

}  // namespace zarn::tans

namespace zarn::v7_decode {

namespace {

// n <= 10 bits at bit `pos` of b[0, size), least significant bit first; the
// caller has checked that they lie within the section.
uint32_t get_bits(const uint8_t* b, size_t size, size_t pos, unsigned n) {
    const size_t i = pos >> 3;
    uint32_t v = b[i];
    // Bytes at or past size count as zero, so a value near the end never reads outside the
    // section.
    if (i + 1 < size) v |= uint32_t{b[i + 1]} << 8;
    if (i + 2 < size) v |= uint32_t{b[i + 2]} << 16;
    return (v >> (pos & 7)) & ((1u << n) - 1);
}

}  // namespace

Result<size_t> tans_counts(const uint8_t* section, size_t size, bool v8, size_t alphabet,
                           std::array<uint16_t, tans::MAX_SYMBOLS>& counts) {
    ZARN_ASSERT(alphabet <= tans::MAX_SYMBOLS, "alphabet above MAX_SYMBOLS");
    if (size == 0) return CodecError::corrupted(kV7TableTruncated);
    // The symbol count comes first; it must be nonzero and within the alphabet.
    const size_t n = section[0];
    if (n == 0 || n > alphabet) return CodecError::corrupted(kV7TableSymbolCount);
    if (!v8) {
        if (size < 1 + 2 * n) return CodecError::corrupted(kV7TableTruncated);
        // v7 tables: n little-endian 16-bit counts after the count byte.
        for (size_t s = 0; s < n; ++s) counts[s] = load_u16le(section + 1 + 2 * s);
        return 1 + 2 * n;
    }
    // A v8 table with n >= 1 needs at least 4 bits after the count byte.
    if (size == 1) return CodecError::corrupted(kV8TableTruncated);
    const size_t end = 8 * size;
    size_t pos = 8;
    for (size_t s = 0; s < n; ++s) {
        if (end - pos < 4) return CodecError::corrupted(kV8TableTruncated);
        const unsigned w = get_bits(section, size, pos, 4);
        pos += 4;
        if (w > 11) return CodecError::corrupted(kV8TableCountWidth);
        if (w < 2) {
            counts[s] = static_cast<uint16_t>(w);
            continue;
        }
        if (end - pos < w - 1) return CodecError::corrupted(kV8TableTruncated);
        // Width 3 followed by bits 01 gives 4 + 1 = 5, the inverse of write_counts.
        counts[s] = static_cast<uint16_t>((1u << (w - 1)) + get_bits(section, size, pos, w - 1));
        pos += w - 1;
    }
    // Bytes used, the last partial byte included; the counts are not checked here to sum to L.
    return (pos + 7) / 8;
}

}  // namespace zarn::v7_decode
