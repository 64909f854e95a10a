#include "v7_decode.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cpu.h"
#include "neon_decompress.h"

namespace zarn {

thread_local v7_decode::DecTables V7_TABLES;

}  // namespace zarn

namespace zarn::v7_decode {

bool force_exact = false;
bool force_portable = false;

namespace {

using v7_format::CodeTable;

// The thread's Scratch, taken out for the duration of one block. A decode
// that finds it taken (nested on the same thread) works with its own.
thread_local std::unique_ptr<Scratch> t_scratch;
// Whether V7_TABLES is in use by a block on this thread.
thread_local bool t_tables_busy = false;

#define ZARN_V7_INLINE inline __attribute__((always_inline))

inline uint64_t low_bits(uint64_t v, unsigned n) { return v & ((uint64_t{1} << n) - 1); }

// The next n (at most 26) bits of a stream at bp, advancing bp; loads are
// clamped to the stream's readable bytes.
inline uint32_t take_bits(const bits::Stream& s, size_t& bp, unsigned n) {
    const uint32_t v = static_cast<uint32_t>(low_bits(s.peek(bp), n));
    bp += n;
    return v;
}

// The block's code tables with each code packed in one word: baseline in
// the low 24 bits, extra-bit count above, so that a lookup is one load.
// Offsets come from their codes (Reps::resolve): their table keeps only
// the extra-bit counts.
struct CodeTables {
    uint32_t ll[tans::MAX_SYMBOLS];
    uint32_t ml[tans::MAX_SYMBOLS];
    uint32_t of[tans::MAX_SYMBOLS];

    static void pack(const v7_format::CodeTable& from, bool with_baseline, uint32_t* to) {
        for (uint32_t c = 0; c < from.size; ++c) {
            const uint32_t b = with_baseline ? from.codes[c].baseline : 0;
            ZARN_ASSERT(b < (1u << 24), "code baseline above 24 bits");
            to[c] = b | uint32_t{from.codes[c].extra} << 24;
        }
    }
};

inline uint32_t base_of(uint32_t e) { return e & 0xFFFFFF; }
inline unsigned extra_of(uint32_t e) { return e >> 24; }

struct Built {
    uint64_t sum_ll = 0;
    uint64_t sum_ml = 0;
    std::array<size_t, bits::STREAMS> bitpos{};
};

// The repeat offsets of a block, resolved without branches: whether a
// sequence repeats an offset or brings a new one is data the processor
// cannot predict. Same results as v7_format::Repeats::resolve.
struct Reps {
    uint32_t rep0 = 1, rep1 = 4, rep2 = 8;

    ZARN_V7_INLINE uint32_t resolve(uint32_t code, uint32_t extra, uint32_t ll, bool rotation) {
        uint32_t c = code;
        const uint32_t next = c == 2 ? 0 : c + 1;
        c = rotation && c <= 2 && ll == 0 ? next : c;
        // Only meaningful for c >= 3; the shift stays defined otherwise.
        const uint32_t fresh = (uint32_t{1} << ((c - 3) & 31)) + extra;
        uint32_t off = c >= 3 ? fresh : rep2;
        off = c == 1 ? rep1 : off;
        off = c == 0 ? rep0 : off;
        rep2 = c >= 2 ? rep1 : rep2;
        rep1 = c == 0 ? rep1 : rep0;
        rep0 = off;
        return off;
    }
};

// One sequence of the sequence-building loops: its extra bits from stream
// `s` at bit `bp`, advancing bp. One 64-bit load serves while it stays
// inside the stream's readable bytes (`limit`, in bytes) and the three
// fields fit in the 57 bits it is sure to deliver; otherwise, and always
// with `Exact`, field by field with clamped loads.
template <bool Exact>
ZARN_V7_INLINE void one_sequence(uint32_t L, uint32_t M, uint32_t O, const bits::Stream& s, const uint8_t* data,
                                 size_t limit, size_t& bp, uint32_t& ll, uint32_t& ml, uint32_t& oe) {
    const unsigned le = extra_of(L), me = extra_of(M), oxe = extra_of(O);
    const unsigned total = le + me + oxe;
    if (!Exact && total <= ONE_LOAD_BITS && (bp >> 3) <= limit) [[likely]] {
        uint64_t w = load_u64le(data + (bp >> 3)) >> (bp & 7);
        ll = base_of(L) + static_cast<uint32_t>(low_bits(w, le));
        w >>= le;
        ml = base_of(M) + static_cast<uint32_t>(low_bits(w, me));
        w >>= me;
        oe = static_cast<uint32_t>(low_bits(w, oxe));
        bp += total;
    } else {
        ll = base_of(L) + take_bits(s, bp, le);
        ml = base_of(M) + take_bits(s, bp, me);
        oe = take_bits(s, bp, oxe);
    }
}

// Turns code rows and extra bits into sequence rows. Every code is below its
// alphabet (raw codes are range-checked, tANS tables are built over the
// block's alphabet), so the table lookups stay inside the code tables.
//
// With eight extras streams the eight sequences of a row read eight
// different streams, so whole rows go at once while every stream's load
// position is in reach; the rest, and single-stream blocks, go sequence by
// sequence. The last sequence is literals-only when its ML code is 0 and
// then carries only its literal-length bits.
template <bool One, bool Exact>
ZARN_V7_INLINE void build_sequences_impl(const uint8_t* codes, uint32_t* seqs, size_t n, const bits::Streams& st,
                                         const CodeTables& t, bool rotation, Built& b) {
    if (n == 0) return;
    constexpr unsigned S = One ? 1 : bits::STREAMS;
    const uint8_t* data[S];
    size_t limit[S];
    size_t pos[S];
    for (unsigned k = 0; k < S; ++k) {
        data[k] = st[k].data;
        limit[k] = st[k].fast_limit();
        pos[k] = 0;
    }
    Reps reps;
    uint64_t sum_ll = 0, sum_ml = 0;
    const size_t last = n - 1;
    size_t i = 0;
    if constexpr (!One && !Exact) {
        const size_t rows = last / 8;
        size_t r = 0;
        for (; r < rows; ++r) {
            bool in_reach = true;
            for (unsigned k = 0; k < S; ++k) in_reach &= (pos[k] >> 3) <= limit[k];
            if (!in_reach) break;
            const uint8_t* row = codes + r * CODE_ROW;
            uint32_t* srow = seqs + r * SEQ_ROW;
            uint32_t row_ll = 0, row_ml = 0;
#pragma GCC unroll 8
            for (unsigned k = 0; k < S; ++k) {
                const uint32_t oc = row[16 + k];
                uint32_t ll, ml, oe;
                one_sequence<false>(t.ll[row[k]], t.ml[row[8 + k]], t.of[oc], st[k], data[k], limit[k], pos[k], ll,
                                    ml, oe);
                srow[k] = ll;
                srow[8 + k] = ml;
                srow[16 + k] = reps.resolve(oc, oe, ll, rotation);
                // Lengths stay below 2^21: eight of them fit in 32 bits.
                row_ll += ll;
                row_ml += ml;
            }
            sum_ll += row_ll;
            sum_ml += row_ml;
        }
        i = r * 8;
    }
    for (; i < last; ++i) {
        const size_t c = i & 7;
        const uint8_t* row = codes + (i >> 3) * CODE_ROW + c;
        const uint32_t oc = row[16];
        const unsigned k = One ? 0 : static_cast<unsigned>(c);
        uint32_t ll, ml, oe;
        one_sequence<Exact>(t.ll[row[0]], t.ml[row[8]], t.of[oc], st[k], data[k], limit[k], pos[k], ll, ml, oe);
        const uint32_t off = reps.resolve(oc, oe, ll, rotation);
        uint32_t* srow = seqs + (i >> 3) * SEQ_ROW + c;
        srow[0] = ll;
        srow[8] = ml;
        srow[16] = off;
        sum_ll += ll;
        sum_ml += ml;
    }

    const size_t c = last & 7;
    const uint8_t* row = codes + (last >> 3) * CODE_ROW + c;
    const unsigned k = One ? 0 : static_cast<unsigned>(c);
    size_t bp = pos[k];
    const uint32_t ll = base_of(t.ll[row[0]]) + take_bits(st[k], bp, extra_of(t.ll[row[0]]));
    uint32_t ml = 0, off = 0;
    if (row[8] != 0) {
        const uint32_t M = t.ml[row[8]];
        ml = base_of(M) + take_bits(st[k], bp, extra_of(M));
        const uint32_t oc = row[16];
        const uint32_t oe = take_bits(st[k], bp, extra_of(t.of[oc]));
        off = reps.resolve(oc, oe, ll, rotation);
    }
    pos[k] = bp;
    uint32_t* srow = seqs + (last >> 3) * SEQ_ROW + c;
    srow[0] = ll;
    srow[8] = ml;
    srow[16] = off;
    sum_ll += ll;
    sum_ml += ml;

    b.sum_ll = sum_ll;
    b.sum_ml = sum_ml;
    for (unsigned j = 0; j < S; ++j) b.bitpos[j] = pos[j];
}

void build_sequences_portable(bool one, bool exact, const uint8_t* codes, uint32_t* seqs, size_t n,
                              const bits::Streams& st, const CodeTables& t, bool rotation, Built& b) {
    if (exact) {
        if (one) build_sequences_impl<true, true>(codes, seqs, n, st, t, rotation, b);
        else build_sequences_impl<false, true>(codes, seqs, n, st, t, rotation, b);
    } else {
        if (one) build_sequences_impl<true, false>(codes, seqs, n, st, t, rotation, b);
        else build_sequences_impl<false, false>(codes, seqs, n, st, t, rotation, b);
    }
}

#if ZARN_X86
// The same with flag-free shifts and bit-field extracts.
ZARN_TARGET("bmi,bmi2")
void build_sequences_bmi2(bool one, const uint8_t* codes, uint32_t* seqs, size_t n, const bits::Streams& st,
                          const CodeTables& t, bool rotation, Built& b) {
    if (one) build_sequences_impl<true, false>(codes, seqs, n, st, t, rotation, b);
    else build_sequences_impl<false, false>(codes, seqs, n, st, t, rotation, b);
}
#endif

void build_sequences(bool one, bool exact, const uint8_t* codes, uint32_t* seqs, size_t n, const bits::Streams& st,
                     const CodeTables& t, bool rotation, Built& b) {
#if ZARN_X86
    static const bool bmi2 = cpu::has_bmi2();
    if (bmi2 && !exact && !force_portable) return build_sequences_bmi2(one, codes, seqs, n, st, t, rotation, b);
#endif
    build_sequences_portable(one, exact, codes, seqs, n, st, t, rotation, b);
}

// A match of n bytes from off back, byte by byte in effect: whole pieces
// only where the offset keeps each piece's source behind its destination.
// Touches nothing past d + n.
inline void match_exact(uint8_t* d, size_t off, size_t n) {
    const uint8_t* s = d - off;
    if (off >= n) {
        if (n) std::memcpy(d, s, n);
        return;
    }
    if (off >= 64) {
        for (; n >= 64; n -= 64, d += 64, s += 64) std::memcpy(d, s, 64);
    }
    if (off >= 8) {
        for (; n >= 8; n -= 8, d += 8, s += 8) std::memcpy(d, s, 8);
    }
    for (; n; --n) *d++ = *s++;
}

// A 32-byte vector moved in one piece where the function is compiled for
// 256-bit registers (a 32-byte memcpy is two halves elsewhere).
typedef uint8_t Wide32 __attribute__((vector_size(32), aligned(1), may_alias));

template <bool Wide>
ZARN_V7_INLINE void copy32(uint8_t* d, const uint8_t* s) {
    if constexpr (Wide) *reinterpret_cast<Wide32*>(d) = *reinterpret_cast<const Wide32*>(s);
    else std::memcpy(d, s, 32);
}

// Copies n bytes (at least one piece) in pieces of P bytes: may write up to
// P - 1 bytes past d + n and read as far past s + n. The source must be at
// least P bytes behind the destination, or apart from it.
template <size_t P, bool Wide = false>
ZARN_V7_INLINE void pieces(uint8_t* d, const uint8_t* s, size_t n) {
    size_t k = 0;
    do {
        if constexpr (P == 32) copy32<Wide>(d + k, s + k);
        else std::memcpy(d + k, s + k, P);
        k += P;
    } while (k < n);
}

struct SeqView {
    uint32_t ll, ml, off;
};

inline SeqView seq_at(const uint32_t* rows, size_t i) {
    const uint32_t* r = rows + (i >> 3) * SEQ_ROW + (i & 7);
    return {r[0], r[8], r[16]};
}

// Executes sequences i.. with every check and exact copies; `lp` and `op`
// are the literal and output positions reached so far.
Result<size_t> copies_tail(const Sequences& q, size_t i, size_t lp, size_t op, uint8_t* out, size_t before,
                           size_t raw_len, std::span<const uint8_t> history) {
    for (; i < q.n; ++i) {
        const SeqView s = seq_at(q.rows, i);
        if (lp + s.ll > q.literal_count || op + s.ll + s.ml > raw_len) return CodecError::corrupted(kSequenceExceeds);
        const size_t pos = before + op + s.ll;
        if (s.ml == 0 || s.off <= pos) {
            if (s.ml != 0 && s.off == 0) return CodecError::offset_out_of_bounds(s.off, pos);
            copy_seq_exact(q.literals + lp, out + op, s.ll, s.ml, s.off);
        } else {
            if (s.off - pos > history.size()) return CodecError::offset_out_of_bounds(s.off, pos);
            copy_seq_from_ext(q.literals + lp, out + op, s.ll, s.ml, s.off - pos, history, s.off);
        }
        lp += s.ll;
        op += size_t{s.ll} + s.ml;
    }
    if (op != raw_len || lp != q.literal_count) return CodecError::corrupted(kLengthMismatch);
    return raw_len;
}

}  // namespace

std::unique_ptr<Scratch> Scratch::create() {
    auto s = std::make_unique<Scratch>();
    s->payload.reserve(SCRATCH_LEN);
    s->codes.assign(SCRATCH_LEN, 0);
    s->seqs.assign(SCRATCH_LEN, 0);
    s->literals.assign(LITERALS_LEN, 0);
    return s;
}

void reset_tables() { V7_TABLES.clear(); }

void copy_seq_exact(const uint8_t* lit, uint8_t* dst, size_t ll, size_t ml, size_t off) {
    if (ll) std::memcpy(dst, lit, ll);
    if (ml) match_exact(dst + ll, off, ml);
}

void copy_seq_from_ext(const uint8_t* lit, uint8_t* dst, size_t ll, size_t ml, size_t dist,
                       std::span<const uint8_t> history, size_t off) {
    if (ll) std::memcpy(dst, lit, ll);
    uint8_t* d = dst + ll;
    const size_t from_history = std::min(dist, ml);
    std::memcpy(d, history.data() + history.size() - dist, from_history);
    if (ml > from_history) match_exact(d + from_history, off, ml - from_history);
}

Result<size_t> copies_exact(const Sequences& q, uint8_t* out, size_t room, const uint8_t* out_base,
                            size_t raw_len, std::span<const uint8_t> history) {
    ZARN_ASSERT(raw_len <= room && out_base <= out, "coded block: output outside its room");
    return copies_tail(q, 0, 0, 0, out, static_cast<size_t>(out - out_base), raw_len, history);
}

namespace {

// Where the wide loop stopped: the next sequence and the literal and output
// positions; or the error it met.
struct FastEnd {
    size_t i = 0, lp = 0, op = 0;
    bool failed = false;
    CodecError error = CodecError::invalid_magic();
};

// The sequences before the last one, while each ends at or before
// `fast_end`, WIDE_MARGIN bytes before the block's end: literals in 32-byte
// pieces, matches in pieces no longer than their offset (offsets
// below 8 by the token decoder's pattern copy). What the pieces write past
// a sequence lies inside the block and is overwritten by what follows.
template <bool Wide>
ZARN_V7_INLINE FastEnd wide_loop(const Sequences& q, uint8_t* out, size_t before, size_t fast_end,
                                 std::span<const uint8_t> history) {
    FastEnd e;
    size_t i = 0, lp = 0, op = 0;
    const size_t last = q.n - 1;
    for (; i < last; ++i) {
        const SeqView s = seq_at(q.rows, i);
        if (lp + s.ll > q.literal_count || op + s.ll + s.ml > fast_end) break;
        uint8_t* d = out + op;
        const uint8_t* l = q.literals + lp;
        pieces<32, Wide>(d, l, s.ll);
        if (s.ml != 0) {
            const size_t pos = before + op + s.ll;
            uint8_t* m = d + s.ll;
            const size_t off = s.off;
            if (off - 1 < pos) {
                if (off >= 32) pieces<32, Wide>(m, m - off, s.ml);
                else if (off >= 16) pieces<16>(m, m - off, s.ml);
                else if (off >= 8) pieces<8>(m, m - off, s.ml);
                else neon_decompress::short_match(m, off, s.ml);
            } else {
                if (off == 0 || off - pos > history.size()) {
                    e.failed = true;
                    e.error = CodecError::offset_out_of_bounds(off, pos);
                    return e;
                }
                copy_seq_from_ext(l, d, s.ll, s.ml, off - pos, history, off);
            }
        }
        lp += s.ll;
        op += size_t{s.ll} + s.ml;
    }
    e.i = i;
    e.lp = lp;
    e.op = op;
    return e;
}

FastEnd wide_loop_portable(const Sequences& q, uint8_t* out, size_t before, size_t fast_end,
                           std::span<const uint8_t> history) {
    return wide_loop<false>(q, out, before, fast_end, history);
}

#if ZARN_X86
ZARN_TARGET("avx2")
FastEnd wide_loop_avx2(const Sequences& q, uint8_t* out, size_t before, size_t fast_end,
                       std::span<const uint8_t> history) {
    return wide_loop<true>(q, out, before, fast_end, history);
}
#endif

}  // namespace

Result<size_t> copies(const Sequences& q, uint8_t* out, size_t room, const uint8_t* out_base, size_t raw_len,
                      std::span<const uint8_t> history) {
    ZARN_ASSERT(raw_len <= room && out_base <= out, "coded block: output outside its room");
    const size_t before = static_cast<size_t>(out - out_base);
    // Wide copies run while the sequence ends WIDE_MARGIN bytes before the
    // block's end, so that what they write beyond it stays inside the block:
    // nothing outside out[0, raw_len) is touched, whatever room the caller
    // gives. The last sequence always takes the exact path.
    FastEnd e;
    if (raw_len > WIDE_MARGIN && q.n > 1) {
        const size_t fast_end = raw_len - WIDE_MARGIN;
#if ZARN_X86
        static const bool avx2 = cpu::has_avx2();
        e = avx2 && !force_portable ? wide_loop_avx2(q, out, before, fast_end, history)
                 : wide_loop_portable(q, out, before, fast_end, history);
#else
        e = wide_loop_portable(q, out, before, fast_end, history);
#endif
        if (e.failed) return e.error;
    }
    return copies_tail(q, e.i, e.lp, e.op, out, before, raw_len, history);
}

Result<CodeStream> code_stream_open(const v7_format::Section& sec, unsigned version, bool tans, bool reuse,
                                    size_t alphabet, size_t n, TansSlot& slot, uint8_t* rows, size_t column) {
    CodeStream cs;
    if (!tans) {
        if (sec.size != n) return CodecError::corrupted(kRawCodeLength);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = sec.data[i];
            if (b >= alphabet) return CodecError::corrupted(kRawCodeRange);
            rows[(i & 7) + (i >> 3) * CODE_ROW + column] = b;
        }
        return cs;
    }
    size_t used = 0;
    if (!reuse) {
        std::array<uint16_t, tans::MAX_SYMBOLS> counts{};
        ZARN_TRY(used, tans_counts(sec.data, sec.size, version >= 8, alphabet, counts));
        if (!slot.table) slot.table = std::make_unique<tans::DecodeTable>();
        if (!tans::DecodeTable::rebuild(*slot.table, counts, alphabet)) {
            slot.clear();
            return CodecError::corrupted(kTansCounts);
        }
        slot.alphabet = static_cast<uint8_t>(alphabet);
    } else {
        if (slot.empty()) return CodecError::corrupted(kReuseWithoutTable);
        if (slot.alphabet != alphabet) return CodecError::corrupted(kReuseAcrossAlphabets);
    }
    ZARN_TRY(cs.streams, substreams(sec.data + used, sec.readable - used, sec.size - used, version >= 8,
                                    version >= 9, n));
    cs.table = slot.table.get();
    return cs;
}

Result<size_t> decode_padded(const BlockInput& in, DecTables& tables, Scratch& sc) {
    using namespace v7_format;
    const unsigned version = in.version;
    const bool v8 = version >= 8, v9 = version >= 9;
    ZARN_TRY(const Sections secs, place_sections(in.payload, in.len, version));
    const uint8_t mode = secs.header.mode & 0x0F;
    const uint8_t reuse = secs.header.reuse & 3;
    const bool all_tans = (mode & MODE_TANS_ALL) == MODE_TANS_ALL;
    if (((reuse & REUSE_LITERALS) && !(mode & MODE_HUFFMAN_LITERALS)) || ((reuse & REUSE_CODES) && !all_tans))
        return CodecError::corrupted(kReuseOnRaw);

    const size_t n = in.sequences;
    const bool reuse_codes = (reuse & REUSE_CODES) != 0;
    uint8_t* const codes = sc.codes.data();
    const size_t codes_len = sc.codes.size();
    const CodeTable lt = ll_table(version), mt = ml_table(version), ot = of_table(version);
    ZARN_TRY(const CodeStream cll, code_stream_open(secs.ll, version, mode & MODE_TANS_LL, reuse_codes, lt.size, n,
                                                    tables.tans[0], codes, 0));
    ZARN_TRY(const CodeStream cml, code_stream_open(secs.ml, version, mode & MODE_TANS_ML, reuse_codes, mt.size, n,
                                                    tables.tans[1], codes, 8));
    ZARN_TRY(const CodeStream cof, code_stream_open(secs.of, version, mode & MODE_TANS_OF, reuse_codes, ot.size, n,
                                                    tables.tans[2], codes, 16));

    bool overrun = false;
    if (all_tans && cll.streams.one_stream && cml.streams.one_stream && cof.streams.one_stream) {
        overrun = tans::decode_single3(*cll.table, *cml.table, *cof.table, cll.streams.streams[0],
                                       cml.streams.streams[0], cof.streams.streams[0], n, CODE_ROW, codes, codes_len);
    } else {
        const CodeStream* cs[3] = {&cll, &cml, &cof};
        for (size_t k = 0; k < 3 && !overrun; ++k) {
            if (!cs[k]->table) continue;
            overrun = tans::decode8_rows_with(*cs[k]->table, cs[k]->streams.streams, n, CODE_ROW,
                                              cs[k]->streams.one_stream, codes + 8 * k, codes_len - 8 * k);
        }
    }
    if (overrun) return CodecError::corrupted(kCodeOverrun);
    // Tables survive only blocks that code all three sections with them.
    if (!all_tans) {
        for (auto& s : tables.tans) s.clear();
    }

    ZARN_TRY(const SubStreams extras, substreams(secs.extras.data, secs.extras.readable, secs.extras.size, v8, v9, n));
    Built built;
    CodeTables ct;
    CodeTables::pack(lt, true, ct.ll);
    CodeTables::pack(mt, true, ct.ml);
    CodeTables::pack(ot, false, ct.of);
    const bool rotation = in.rotation;
    uint32_t* const seqs = sc.seqs.data();
    build_sequences(extras.one_stream, force_exact, codes, seqs, n, extras.streams, ct, rotation, built);
    for (size_t k = 0; k < bits::STREAMS; ++k) {
        if (extras.streams[k].overrun(built.bitpos[k])) return CodecError::corrupted(kExtraOverrun);
    }
    if (built.sum_ll != in.literals || built.sum_ll + built.sum_ml != in.raw_len)
        return CodecError::corrupted(kTotalsDisagree);

    const Section& ls = secs.literals;
    if (!(mode & MODE_HUFFMAN_LITERALS)) {
        if (ls.size != in.literals) return CodecError::corrupted(huff8::kRawLiteralLength);
        if (ls.size) std::memcpy(sc.literals.data(), ls.data, ls.size);
    } else {
        ZARN_CHECK(huff8::decode_section(ls.data, ls.readable, ls.size, version, (reuse & REUSE_LITERALS) != 0,
                                         tables.literals, in.literals, std::span<uint8_t>(sc.literals)));
    }

    const Sequences q{sc.seqs.data(), n, sc.literals.data(), in.literals};
    if (force_exact) return copies_exact(q, in.out, in.room, in.out_base, in.raw_len, in.history);
    return copies(q, in.out, in.room, in.out_base, in.raw_len, in.history);
}

Result<size_t> decode_block(const BlockInput& in, DecTables& tables, Scratch& sc) {
    ZARN_ASSERT(in.version >= 7 && in.version <= 9, "coded block: payload version");
    if (in.raw_len > in.room) return CodecError::output_too_small(in.raw_len, in.room);
    if (in.raw_len > v7_format::MAX_BLOCK_SIZE || in.literals > v7_format::MAX_LITERALS ||
        in.sequences > v7_format::MAX_SEQUENCES)
        return CodecError::corrupted(kBlockHeaderSizes);
    if (in.version < 9 || in.padded) return decode_padded(in, tables, sc);

    // The last block of a container has nothing behind it to serve as
    // padding: decode a copy that has.
    Bytes buf = std::move(sc.payload);
    buf.clear();
    buf.insert(buf.end(), in.payload, in.payload + in.len);
    buf.resize(in.len + v7_format::PAD, 0);
    BlockInput copy = in;
    copy.payload = buf.data();
    copy.len = buf.size();
    copy.padded = true;
    auto r = decode_padded(copy, tables, sc);
    sc.payload = std::move(buf);
    return r;
}

Result<void> with_scratch(const BlockInput& in, bool stream_start) {
    std::unique_ptr<Scratch> sc = std::move(t_scratch);
    if (!sc) sc = Scratch::create();
    const bool nested = t_tables_busy;
    DecTables spare;
    DecTables& tables = nested ? spare : V7_TABLES;
    t_tables_busy = true;
    if (stream_start) tables.clear();
    auto r = decode_block(in, tables, *sc);
    t_tables_busy = nested;
    if (!t_scratch) t_scratch = std::move(sc);
    if (!r) return r.error();
    return {};
}

}  // namespace zarn::v7_decode

namespace zarn {

Result<size_t> decode_block(const format::BlockHeader& header, const uint8_t* payload, size_t payload_len,
                            bool padded, uint8_t* out, size_t out_cap, const uint8_t* out_start,
                            std::span<const uint8_t> history) {
    v7_decode::BlockInput in;
    in.payload = payload;
    in.len = payload_len;
    in.version = header.version;
    in.padded = padded && header.version >= 9;
    in.sequences = header.item_count;
    in.literals = header.literals_len;
    in.out = out;
    in.room = out_cap;
    in.out_base = out_start;
    in.raw_len = header.raw_len;
    in.history = history;
    in.rotation = (header.flags & format::FLAG_REPEAT_ROTATION) != 0;
    ZARN_CHECK(v7_decode::with_scratch(in, header.stream_start()));
    return size_t{header.raw_len};
}

}  // namespace zarn
