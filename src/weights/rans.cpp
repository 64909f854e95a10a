// Frequency normalisation, table building, and the eight-lane rANS encoder
// and decoder.
#include "rans.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zarn::weights::rans {

std::vector<uint16_t> normalize(const uint32_t* counts, size_t n, uint8_t precision) {
    // The total the frequencies must reach.
    const uint32_t m = 1u << precision;
    std::vector<uint16_t> f(n, 0);
    uint64_t total = 0;
    size_t nonzero = 0, last = 0;
    for (size_t s = 0; s < n; ++s) {
        total += counts[s];
        if (counts[s]) ++nonzero, last = s;
    }
    // With no counts, symbol 0 gets m - 1 and symbol 1 gets 1.
    if (total == 0) {
        f[0] = static_cast<uint16_t>(m - 1);
        if (n >= 2) f[1] = 1;
        return f;
    }
    // A lone symbol gets m - 1, not m, and the next symbol (wrapping) gets 1. This keeps every
    // frequency below m, as the 12-bit frequency field of DecTables needs at precision 12.
    if (nonzero == 1) {
        f[last] = static_cast<uint16_t>(m - 1);
        f[(last + 1) % n] = 1;
        return f;
    }
    uint64_t sum = 0;
    for (size_t s = 0; s < n; ++s) {
        if (!counts[s]) continue;
        // The proportional share is rounded down, but any counted symbol gets at least 1. For
        // example, counts {1, 1, 1} at m = 256 give 85 each, for a sum of 255.
        const uint64_t v = uint64_t{counts[s]} * m / total;
        f[s] = static_cast<uint16_t>(v ? v : 1);
        sum += f[s];
    }
    struct Cand {
        double key;
        size_t s;
    };
    std::vector<Cand> cands;
    // Each pass moves every chosen symbol by one. When the sum is short, it raises the symbols
    // that gain the most count * log; when over, it lowers those that lose the least. Only entries
    // of 2 or more are lowered, so a counted symbol never reaches 0. For {85, 85, 85} the keys
    // tie, and the stable sort raises symbol 0 to 86.
    while (sum != m) {
        cands.clear();
        if (sum < m) {
            for (size_t s = 0; s < n; ++s)
                if (counts[s] && f[s] < m - 1)
                    cands.push_back({(std::log(f[s] + 1.0) - std::log(static_cast<double>(f[s]))) * counts[s], s});
            std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.key > b.key; });
            const size_t k = std::min<uint64_t>(m - sum, cands.size());
            for (size_t j = 0; j < k; ++j) ++f[cands[j].s];
            sum += k;
        } else {
            for (size_t s = 0; s < n; ++s)
                if (f[s] >= 2)
                    cands.push_back({(std::log(static_cast<double>(f[s])) - std::log(f[s] - 1.0)) * counts[s], s});
            std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.key < b.key; });
            const size_t k = std::min<uint64_t>(sum - m, cands.size());
            for (size_t j = 0; j < k; ++j) --f[cands[j].s];
            sum -= k;
        }
        ZARN_ASSERT(!cands.empty(), "weights: normalisation cannot reach its total");
    }
    return f;
}

// Each table gets a row of m slots. Symbol s fills f consecutive slots from its cumulative start
// c0, and each slot records s, f and its index k within that run.
DecTables DecTables::build(const Tables& t) {
    DecTables d;
    d.precision = t.precision;
    const size_t m = size_t{1} << t.precision;
    d.slots.assign(t.tables.size() * m, 0);
    for (size_t ti = 0; ti < t.tables.size(); ++ti) {
        uint32_t* row = d.slots.data() + ti * m;
        size_t c0 = 0;
        const auto& tab = t.tables[ti];
        for (size_t s = 0; s < tab.size() && s < 256; ++s) {
            const uint32_t f = tab[s];
            for (uint32_t k = 0; k < f && c0 + k < m; ++k)
                row[c0 + k] = static_cast<uint32_t>(s) | f << 8 | k << 20;
            c0 += f;
        }
    }
    // The offsets are padded to a power of two; the padding entries stay 0, the first table's row.
    // For example, 5 contexts give size 8 and mask 7.
    size_t size = 1;
    while (size < t.map.size()) size *= 2;
    d.offsets.assign(size, 0);
    // Table index << precision is the index of that table's first slot.
    for (size_t c = 0; c < t.map.size(); ++c) d.offsets[c] = uint32_t{t.map[c]} << t.precision;
    d.mask = size - 1;
    return d;
}

namespace {

// The encoding loop for one precision, so that every shift is by a constant.
template <uint32_t P>
void encode_lanes(const uint8_t* symbols, size_t n, const uint16_t* contexts, const Tables& t, Bytes& out) {
    const size_t nt = t.tables.size();
    // Per table and symbol: frequency | start << 16, and the reciprocal that
    // replaces the division.
    std::vector<uint32_t> fs(nt * 256, 0);
    std::vector<uint64_t> rc(nt * 256, 0);
    for (size_t ti = 0; ti < nt; ++ti) {
        uint32_t start = 0;
        const auto& tab = t.tables[ti];
        for (size_t s = 0; s < tab.size() && s < 256; ++s) {
            fs[ti * 256 + s] = tab[s] | start << 16;
            // floor((2^64 - 1) / f), used with the high half of a 128-bit product in place of
            // dividing by f.
            rc[ti * 256 + s] = tab[s] ? UINT64_MAX / tab[s] : 0;
            start += tab[s];
        }
    }
    std::vector<uint32_t> base(t.map.size());
    // Index of the context's table in fs and rc, 256 entries per table.
    for (size_t c = 0; c < t.map.size(); ++c) base[c] = uint32_t{t.map[c]} * 256;
    const size_t last_ctx = t.map.empty() ? 0 : t.map.size() - 1;
    const uint32_t* fsp = fs.data();
    const uint64_t* rcp = rc.data();
    const uint32_t base0 = base.empty() ? 0 : base[0];

    // At most one word a symbol, so the buffer never runs out; a word slot
    // is written for every symbol and kept only when the state sheds it.
    uint16_t* const words_end = detail::word_buffer(n + 8) + n + 8;
    // Words are written downward from the end, so they finish in the order the decoder reads them.
    uint16_t* wp = words_end;
    uint32_t x[8];
    std::fill(x, x + 8, kLow);

    auto put = [&](uint32_t& st, size_t i) {
        const size_t at = (contexts ? base[std::min<size_t>(contexts[i], last_ctx)] : base0) + symbols[i];
        const uint32_t f = fsp[at] & 0xFFFF;
        const uint32_t start = fsp[at] >> 16;
        ZARN_ASSERT(f != 0, "weights: symbol without a frequency");
        // A state at or above f << (32 - P) would overflow 32 bits once coded, so its low 16 bits
        // are emitted first. At P = 12 and f = 4, the limit is 0x400000. The slot is written every
        // time and kept only when wp steps down.
        const bool shed = st >= f << (32 - P);
        wp[-1] = static_cast<uint16_t>(st);
        wp -= shed;
        st = shed ? st >> 16 : st;
        uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(st) * rcp[at]) >> 64);
        uint64_t r = st - q * f;
        // The reciprocal can leave q one short; this single correction step makes q and r exact.
        if (r >= f) ++q, r -= f;
        // q * 2^P + r + start: the decoder finds this symbol from the low P bits and rebuilds the
        // state from q.
        st = static_cast<uint32_t>((q << P) + r + start);
    };

    const size_t m = n / 8;
    // Symbols are coded in reverse of decoding order: first the tail on lane 7, then rounds from i
    // = m - 1 down, lanes 7 to 0. The decoder, running forward, then meets the words in stored
    // order.
    for (size_t i = n; i-- > 8 * m;) put(x[7], i);
    for (size_t i = m; i-- > 0;) {
#pragma GCC unroll 8
        for (size_t j = 0; j < 8; ++j) put(x[7 - j], (7 - j) * m + i);
    }

    const size_t kept = static_cast<size_t>(words_end - wp);
    const size_t b = out.size();
    // The body is 32 bytes of the eight final states, followed by the kept words.
    out.resize(b + 32 + 2 * kept);
    uint8_t* o = out.data() + b;
    for (size_t k = 0; k < 8; ++k) store_u32le(o + 4 * k, x[k]);
    o += 32;
    for (size_t j = 0; j < kept; ++j, o += 2) store_u16le(o, wp[j]);
}

}  // namespace

void encode(const uint8_t* symbols, size_t n, const uint16_t* contexts, const Tables& t, Bytes& out) {
    // Only precisions 8 to 12 have an instantiated loop; any other panics.
    switch (t.precision) {
        case 8:
            return encode_lanes<8>(symbols, n, contexts, t, out);
        case 9:
            return encode_lanes<9>(symbols, n, contexts, t, out);
        case 10:
            return encode_lanes<10>(symbols, n, contexts, t, out);
        case 11:
            return encode_lanes<11>(symbols, n, contexts, t, out);
        case 12:
            return encode_lanes<12>(symbols, n, contexts, t, out);
        default:
            panic("weights: table precision outside 8 to 12");
    }
}

namespace detail {

uint16_t* word_buffer(size_t n) {
    // The buffer grows and never shrinks, one per thread. A pointer it returned stays valid until
    // a later call on that thread needs more room.
    thread_local std::vector<uint16_t> words;
    if (words.size() < n) words.resize(n);
    return words.data();
}

}  // namespace detail

// The decoders rans.h declares: the only copies in the program.
template Result<void> decode<NoCtx>(const uint8_t*, size_t, size_t, const DecTables&, const NoCtx&, uint8_t*);
template Result<void> decode<kinds::OtherCtx>(const uint8_t*, size_t, size_t, const DecTables&,
                                              const kinds::OtherCtx&, uint8_t*);
template Result<void> decode<kinds::AuxCtx>(const uint8_t*, size_t, size_t, const DecTables&, const kinds::AuxCtx&,
                                            uint8_t*);
template Result<void> decode<kinds::Bf16Ctx>(const uint8_t*, size_t, size_t, const DecTables&,
                                             const kinds::Bf16Ctx&, uint8_t*);
template Result<void> decode<kinds::Q8Ctx>(const uint8_t*, size_t, size_t, const DecTables&, const kinds::Q8Ctx&,
                                           uint8_t*);
template Result<void> decode<kinds::NibbleCtx>(const uint8_t*, size_t, size_t, const DecTables&,
                                               const kinds::NibbleCtx&, uint8_t*);
template Result<void> decode<kinds::ExtremeCtx>(const uint8_t*, size_t, size_t, const DecTables&,
                                                const kinds::ExtremeCtx&, uint8_t*);

}  // namespace zarn::weights::rans
