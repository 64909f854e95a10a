// The zstd frame decoder: frame header, raw, RLE and compressed blocks, FSE and Huffman tables, sequences.
#include "decode.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "block.h"
#include "xxh64.h"

namespace zarn::rezstd::decode {

namespace {

constexpr uint32_t kMagic = 0xFD2FB528u;
constexpr size_t kMaxBlock = 131072;
// Copies move 16 bytes at a time and may run this far past their end; every
// buffer they write or read keeps that much room.
constexpr size_t kSlack = 64;

inline unsigned highbit(uint32_t v) { return 31u - static_cast<unsigned>(std::countl_zero(v)); }

// Little-endian bits from a byte array, zero past its end.
uint32_t bits_at(const uint8_t* data, size_t len, size_t bitpos) {
    size_t byte = bitpos >> 3;
    uint64_t v = 0;
    for (size_t k = 0; k < 5 && byte + k < len; ++k) v |= static_cast<uint64_t>(data[byte + k]) << (8 * k);
    return static_cast<uint32_t>(v >> (bitpos & 7));
}

}  // namespace

std::optional<BitReader> BitReader::make(const uint8_t* data, size_t len) {
    if (len == 0 || data[len - 1] == 0) return std::nullopt;
    BitReader r;
    r.data_ = data;
    if (len >= 8) {
        r.container_ = load_u64le(data + len - 8);
        r.pos_ = len - 8;
        r.consumed_ = 0;
    } else {
        uint64_t v = 0;
        for (size_t k = 0; k < len; ++k) v |= static_cast<uint64_t>(data[k]) << (8 * k);
        r.container_ = v;
        r.pos_ = 0;
        r.consumed_ = static_cast<uint32_t>(8 * (8 - len));
    }
    // The end mark: the zero bits above the last byte's highest set bit, and that bit.
    r.consumed_ += 8 - highbit(data[len - 1]);
    return r;
}

std::optional<NCount> read_ncount(const uint8_t* data, size_t len, unsigned max_symbol) {
    if (len == 0 || (data[0] & 15) > 10) return std::nullopt;
    NCount nc;
    nc.log = (data[0] & 15u) + 5;
    size_t bitpos = 4;
    int32_t remaining = (1 << nc.log) + 1;
    int32_t threshold = 1 << nc.log;
    unsigned width = nc.log + 1;
    unsigned sym = 0;
    bool previous0 = false;
    while (remaining > 1 && sym <= max_symbol) {
        if (previous0) {
            unsigned n0 = sym;
            for (;;) {
                unsigned flag = bits_at(data, len, bitpos) & 3;
                bitpos += 2;
                n0 += flag;
                if (n0 > max_symbol + 1) return std::nullopt;
                if (flag != 3) break;
            }
            while (sym < n0) nc.counts[sym++] = 0;
            if (sym > max_symbol) break;
        }
        int32_t max = 2 * threshold - 1 - remaining;
        int32_t v = static_cast<int32_t>(bits_at(data, len, bitpos));
        int32_t count;
        if ((v & (threshold - 1)) < max) {
            count = v & (threshold - 1);
            bitpos += width - 1;
        } else {
            count = v & (2 * threshold - 1);
            if (count >= threshold) count -= max;
            bitpos += width;
        }
        --count;
        remaining -= count < 0 ? -count : count;
        nc.counts[sym++] = static_cast<int16_t>(count);
        previous0 = count == 0;
        if (remaining < 2) break;
        while (remaining < threshold) {
            --width;
            threshold >>= 1;
        }
    }
    if (remaining != 1 || sym == 0 || sym > max_symbol + 1) return std::nullopt;
    nc.max_symbol = sym - 1;
    nc.bytes = (bitpos + 7) >> 3;
    if (nc.bytes > len) return std::nullopt;
    return nc;
}

std::optional<FseDTable> FseDTable::build(const int16_t* counts, unsigned max_symbol, unsigned log) {
    if (log > 9 || max_symbol > 255) return std::nullopt;
    FseDTable t;
    t.log = log;
    const uint32_t size = 1u << log;
    int32_t high = static_cast<int32_t>(size) - 1;
    std::array<uint32_t, 256> next{};
    for (unsigned s = 0; s <= max_symbol; ++s) {
        if (counts[s] == -1) {
            if (high < 0) return std::nullopt;
            t.cells[high--].symbol = static_cast<uint8_t>(s);
            next[s] = 1;
        } else {
            next[s] = counts[s] > 0 ? static_cast<uint32_t>(counts[s]) : 0;
        }
    }
    if (high < 0) return std::nullopt;
    const uint32_t mask = size - 1;
    const uint32_t step = (size >> 1) + (size >> 3) + 3;
    uint32_t position = 0;
    uint32_t placed = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) {
        if (counts[s] <= 0) continue;
        for (int16_t i = 0; i < counts[s]; ++i) {
            if (++placed > static_cast<uint32_t>(high) + 1) return std::nullopt;
            t.cells[position].symbol = static_cast<uint8_t>(s);
            do position = (position + step) & mask;
            while (position > static_cast<uint32_t>(high));
        }
    }
    if (position != 0) return std::nullopt;
    for (uint32_t u = 0; u < size; ++u) {
        Cell& c = t.cells[u];
        uint32_t x = next[c.symbol]++;
        if (x == 0) return std::nullopt;
        unsigned nb = log - highbit(x);
        c.nb_bits = static_cast<uint8_t>(nb);
        c.baseline = static_cast<uint16_t>((x << nb) - size);
    }
    return t;
}

FseDTable FseDTable::rle(uint8_t symbol) {
    FseDTable t;
    t.cells[0] = Cell{0, symbol, 0};
    t.log = 0;
    return t;
}

std::optional<HufDTable> read_huf_table(const uint8_t* data, size_t len, size_t& used) {
    if (len == 0) return std::nullopt;
    std::array<uint8_t, 256> w{};
    size_t nw = 0;
    const unsigned hb = data[0];
    if (hb >= 128) {
        nw = hb - 127;
        size_t bytes = (nw + 1) / 2;
        if (bytes >= len) return std::nullopt;
        for (size_t i = 0; i < nw; ++i) {
            uint8_t b = data[1 + i / 2];
            w[i] = (i & 1) ? (b & 15) : (b >> 4);
        }
        used = 1 + bytes;
    } else {
        if (hb >= len) return std::nullopt;
        auto nc = read_ncount(data + 1, hb, 255);
        if (!nc || nc->log > 6) return std::nullopt;
        auto t = FseDTable::build(nc->counts.data(), nc->max_symbol, nc->log);
        if (!t) return std::nullopt;
        auto br = BitReader::make(data + 1 + nc->bytes, hb - nc->bytes);
        if (!br) return std::nullopt;
        uint32_t s1 = static_cast<uint32_t>(br->read(t->log));
        uint32_t s2 = static_cast<uint32_t>(br->read(t->log));
        // Two interleaved states; once the stream is over-read the other
        // state's symbol is the last weight.
        for (;;) {
            if (nw >= 255) return std::nullopt;
            const FseDTable::Cell& c1 = t->cells[s1];
            w[nw++] = c1.symbol;
            s1 = c1.baseline + static_cast<uint32_t>(br->read(c1.nb_bits));
            if (br->overread()) {
                if (nw >= 255) return std::nullopt;
                w[nw++] = t->cells[s2].symbol;
                break;
            }
            if (nw >= 255) return std::nullopt;
            const FseDTable::Cell& c2 = t->cells[s2];
            w[nw++] = c2.symbol;
            s2 = c2.baseline + static_cast<uint32_t>(br->read(c2.nb_bits));
            if (br->overread()) {
                if (nw >= 255) return std::nullopt;
                w[nw++] = t->cells[s1].symbol;
                break;
            }
        }
        used = 1 + hb;
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < nw; ++i) {
        if (w[i] > 12) return std::nullopt;
        if (w[i]) sum += 1u << (w[i] - 1);
    }
    if (sum == 0 || sum >= 4096) return std::nullopt;
    const unsigned max_bits = highbit(sum) + 1;
    const uint32_t rest = (1u << max_bits) - sum;
    if (!std::has_single_bit(rest)) return std::nullopt;
    w[nw++] = static_cast<uint8_t>(highbit(rest) + 1);

    HufDTable t;
    t.max_bits = max_bits;
    std::array<uint32_t, 14> count{}, start{};
    for (size_t s = 0; s < nw; ++s)
        if (w[s]) ++count[max_bits + 1 - w[s]];
    for (unsigned b = max_bits; b >= 2; --b) start[b - 1] = (count[b] + start[b]) / 2;
    const uint32_t size = 1u << max_bits;
    for (size_t s = 0; s < nw; ++s) {
        if (!w[s]) continue;
        unsigned b = max_bits + 1 - w[s];
        uint32_t span = 1u << (max_bits - b);
        uint32_t first = start[b]++ * span;
        if (first + span > size) return std::nullopt;
        for (uint32_t k = 0; k < span; ++k)
            t.cells[first + k] = HufDTable::Cell{static_cast<uint8_t>(s), static_cast<uint8_t>(b)};
    }
    return t;
}

namespace {

// Symbols i..n-1 of one stream, then the exactness check.
bool huf_finish(BitReader& br, size_t i, size_t n, const HufDTable& table, uint8_t* out) {
    const unsigned mb = table.max_bits;
    const HufDTable::Cell* cells = table.cells.data();
    // Four symbols of at most 12 bits per refill while 48 bits are loaded.
    while (n - i >= 4) {
        br.refill();
        if (br.consumed() > 16) break;
        for (int k = 0; k < 4; ++k) {
            const HufDTable::Cell c = cells[br.peek(mb)];
            out[i++] = c.symbol;
            br.skip(c.nb_bits);
        }
    }
    for (; i < n; ++i) {
        br.refill();
        const HufDTable::Cell c = cells[br.peek(mb)];
        out[i] = c.symbol;
        br.skip(c.nb_bits);
    }
    return br.finished();
}

// The four streams of one literals section, interleaved while all of them
// have bits loaded, then each finished on its own.
bool huf_decode4(const uint8_t* const streams[4], const size_t sizes[4], size_t seg, size_t last,
                 const HufDTable& table, uint8_t* out) {
    std::optional<BitReader> r[4];
    for (int k = 0; k < 4; ++k) {
        r[k] = BitReader::make(streams[k], sizes[k]);
        if (!r[k]) return false;
    }
    const unsigned mb = table.max_bits;
    const HufDTable::Cell* cells = table.cells.data();
    size_t i = 0;
    while (last - i >= 4) {
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            r[k]->refill();
            ok &= r[k]->consumed() <= 16;
        }
        if (!ok) break;
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) {
                const HufDTable::Cell c = cells[r[k]->peek(mb)];
                out[k * seg + i] = c.symbol;
                r[k]->skip(c.nb_bits);
            }
            ++i;
        }
    }
    for (int k = 0; k < 4; ++k)
        if (!huf_finish(*r[k], i, k < 3 ? seg : last, table, out + k * seg)) return false;
    return true;
}

}  // namespace

bool huf_decode(const uint8_t* stream, size_t len, size_t n, const HufDTable& table, uint8_t* out) {
    auto br = BitReader::make(stream, len);
    if (!br) return false;
    return huf_finish(*br, 0, n, table, out);
}

namespace {

const FseDTable& predefined(int which) {
    static const FseDTable ll =
        *FseDTable::build(block::LL_DEFAULT_NORM.data(), block::LL_DEFAULT_NORM.size() - 1, block::LL_DEFAULT_LOG);
    static const FseDTable of =
        *FseDTable::build(block::OF_DEFAULT_NORM.data(), block::OF_DEFAULT_NORM.size() - 1, block::OF_DEFAULT_LOG);
    static const FseDTable ml =
        *FseDTable::build(block::ML_DEFAULT_NORM.data(), block::ML_DEFAULT_NORM.size() - 1, block::ML_DEFAULT_LOG);
    return which == 0 ? ll : which == 1 ? of : ml;
}

// One sequence table by its compression mode; `used` counts the bytes read.
bool seq_table(unsigned mode, const uint8_t* p, size_t len, int which, unsigned max_symbol, unsigned max_log,
               std::optional<FseDTable>& slot, size_t& used) {
    used = 0;
    switch (mode) {
        case 0:
            slot = predefined(which);
            return true;
        case 1:
            if (len < 1 || p[0] > max_symbol) return false;
            slot = FseDTable::rle(p[0]);
            used = 1;
            return true;
        case 2: {
            auto nc = read_ncount(p, len, max_symbol);
            if (!nc || nc->log > max_log) return false;
            auto t = FseDTable::build(nc->counts.data(), nc->max_symbol, nc->log);
            if (!t) return false;
            slot = *t;
            used = nc->bytes;
            return true;
        }
        default:
            return slot.has_value();
    }
}

// Folds the codes' baselines and extra-bit counts into a table's cells:
// which 0 literal lengths, 1 offsets (value 2^code plus code extra bits),
// 2 match lengths.
void expand(const FseDTable& t, int which, std::array<SeqCell, 512>& x) {
    const uint32_t size = 1u << t.log;
    for (uint32_t u = 0; u < size; ++u) {
        const FseDTable::Cell c = t.cells[u];
        uint32_t base;
        uint8_t extra;
        if (which == 0) {
            base = block::LL_BASE[c.symbol];
            extra = block::LL_BITS[c.symbol];
        } else if (which == 1) {
            base = 1u << c.symbol;
            extra = c.symbol;
        } else {
            base = block::ML_BASE[c.symbol];
            extra = block::ML_BITS[c.symbol];
        }
        x[u] = SeqCell{base, c.baseline, c.nb_bits, extra};
    }
}

// A read without the refill, for loops that refill on their own schedule.
inline uint64_t take(BitReader& br, unsigned n) {
    uint64_t v = br.peek(n);
    br.skip(n);
    return v;
}

// Copies n bytes in 16-byte steps; both sides have kSlack bytes of room.
inline void wild_copy16(uint8_t* d, const uint8_t* s, size_t n) {
    uint8_t* end = d + n;
    do {
        std::memcpy(d, s, 16);
        d += 16;
        s += 16;
    } while (d < end);
}

// Copies n bytes from `back` (>= 16) bytes behind, 16 at a time.
inline void wild_copy16_back(uint8_t* d, size_t back, size_t n) {
    uint8_t* end = d + n;
    do {
        std::memcpy(d, d - back, 16);
        d += 16;
    } while (d < end);
}

// The match copy: offsets below 16 overlap their own output.
inline void copy_match(uint8_t* d, size_t offset, size_t n) {
    const uint8_t* s = d - offset;
    if (offset >= 16) {
        wild_copy16(d, s, n);
    } else if (offset >= 8) {
        uint8_t* end = d + n;
        do {
            std::memcpy(d, s, 8);
            d += 8;
            s += 8;
        } while (d < end);
    } else {
        // Lay down the first 8 bytes one by one; from then on the pattern
        // repeats at a whole number of periods back, at least 8 and then at
        // least 16 bytes, so that whole words can be copied.
        for (int k = 0; k < 8; ++k) d[k] = s[k];
        if (n <= 8) return;
        static constexpr uint8_t kPeriod8[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        std::memcpy(d + 8, d + 8 - kPeriod8[offset], 8);
        if (n <= 16) return;
        static constexpr uint8_t kPeriod16[8] = {0, 16, 16, 18, 16, 20, 18, 21};
        wild_copy16_back(d + 16, kPeriod16[offset], n - 16);
    }
}

// The literals section into `lits`; `used` is its length in the block.
bool read_literals(const uint8_t* src, size_t n, Tables& t, uint8_t* lits, size_t& nlit, size_t& used) {
    if (n < 1) return false;
    const unsigned type = src[0] & 3, sf = (src[0] >> 2) & 3;
    if (type < 2) {
        size_t h, size;
        if (sf == 1) {
            if (n < 2) return false;
            h = 2;
            size = load_u16le(src) >> 4;
        } else if (sf == 3) {
            if (n < 3) return false;
            h = 3;
            size = (src[0] | (src[1] << 8) | (static_cast<size_t>(src[2]) << 16)) >> 4;
            if (size > kMaxBlock) return false;
        } else {
            h = 1;
            size = src[0] >> 3;
        }
        if (type == 0) {
            if (size > n - h) return false;
            if (size) std::memcpy(lits, src + h, size);
            used = h + size;
        } else {
            if (n - h < 1) return false;
            std::memset(lits, src[h], size);
            used = h + 1;
        }
        nlit = size;
        return true;
    }
    const size_t h = sf < 2 ? 3 : sf + 2;
    if (n < h) return false;
    uint64_t hv = 0;
    for (size_t k = 0; k < h; ++k) hv |= static_cast<uint64_t>(src[k]) << (8 * k);
    const unsigned bits = sf < 2 ? 10 : sf == 2 ? 14 : 18;
    const size_t regen = (hv >> 4) & ((1u << bits) - 1);
    const size_t csize = (hv >> (4 + bits)) & ((1u << bits) - 1);
    if (csize > n - h) return false;
    // More literals than a block may produce can never be used up.
    if (regen > kMaxBlock) return false;
    size_t tree = 0;
    if (type == 2) {
        if (csize == 0) return false;
        auto table = read_huf_table(src + h, csize, tree);
        if (!table) return false;
        t.huf = *table;
    } else if (!t.huf) {
        return false;
    }
    const uint8_t* p = src + h + tree;
    const size_t rem = csize - tree;
    const HufDTable& table = *t.huf;
    if (sf == 0) {
        if (!huf_decode(p, rem, regen, table, lits)) return false;
    } else {
        if (rem < 6) return false;
        size_t sizes[4] = {load_u16le(p), load_u16le(p + 2), load_u16le(p + 4), 0};
        size_t first3 = sizes[0] + sizes[1] + sizes[2];
        if (first3 > rem - 6) return false;
        sizes[3] = rem - 6 - first3;
        const size_t seg = (regen + 3) / 4;
        if (3 * seg > regen) return false;
        const uint8_t* streams[4];
        streams[0] = p + 6;
        for (int k = 1; k < 4; ++k) streams[k] = streams[k - 1] + sizes[k - 1];
        if (!huf_decode4(streams, sizes, seg, regen - 3 * seg, table, lits)) return false;
    }
    nlit = regen;
    used = h + csize;
    return true;
}

// One compressed block appended at out[len], producing at most `cap` bytes
// (a block's 128 KiB, or less where the frame's declared size or the
// caller's limit ends sooner); out has room for cap and the slack.
bool decode_block(const uint8_t* src, size_t n, Tables& t, uint8_t* lits, uint8_t* out, size_t& len, size_t cap) {
    size_t nlit = 0, used = 0;
    if (!read_literals(src, n, t, lits, nlit, used)) return false;
    const uint8_t* p = src + used;
    size_t rem = n - used;
    if (rem < 1) return false;
    size_t nseq, hs;
    if (p[0] < 128) {
        nseq = p[0];
        hs = 1;
    } else if (p[0] < 255) {
        if (rem < 2) return false;
        nseq = ((p[0] - 128u) << 8) + p[1];
        hs = 2;
    } else {
        if (rem < 3) return false;
        nseq = p[1] + (p[2] << 8) + 0x7F00u;
        hs = 3;
    }
    const size_t block_start = len;
    if (nseq == 0) {
        if (hs != rem || nlit > cap) return false;
        if (nlit) std::memcpy(out + len, lits, nlit);
        len += nlit;
        return true;
    }
    if (rem < hs + 1) return false;
    const unsigned modes = p[hs];
    size_t q = hs + 1, u = 0;
    if (!seq_table(modes >> 6, p + q, rem - q, 0, 35, 9, t.ll, u)) return false;
    if ((modes >> 6) != 3) expand(*t.ll, 0, t.xll);
    q += u;
    if (!seq_table((modes >> 4) & 3, p + q, rem - q, 1, 31, 8, t.of, u)) return false;
    if (((modes >> 4) & 3) != 3) expand(*t.of, 1, t.xof);
    q += u;
    if (!seq_table((modes >> 2) & 3, p + q, rem - q, 2, 52, 9, t.ml, u)) return false;
    if (((modes >> 2) & 3) != 3) expand(*t.ml, 2, t.xml);
    q += u;
    auto made = BitReader::make(p + q, rem - q);
    if (!made) return false;

    // Everything the loop touches lives in locals: the output is written
    // through byte pointers, which may alias anything whose address is
    // known outside, and would make the compiler reload it after every copy.
    BitReader br = *made;
    const SeqCell* llc = t.xll.data();
    const SeqCell* ofc = t.xof.data();
    const SeqCell* mlc = t.xml.data();
    uint32_t sll = static_cast<uint32_t>(br.read(t.ll->log));
    uint32_t sof = static_cast<uint32_t>(br.read(t.of->log));
    uint32_t sml = static_cast<uint32_t>(br.read(t.ml->log));
    // Looked up once a block: a lookup per sequence would cost more than the
    // sequence itself.
    const bool dump = std::getenv("REZSTD_DUMP") != nullptr;
    uint32_t rep0 = t.rep[0], rep1 = t.rep[1], rep2 = t.rep[2];
    const uint8_t* lit = lits;
    const uint8_t* const lit_end = lits + nlit;
    size_t at = len;
    const size_t block_end = block_start + cap;

    // Sequences are decoded a few ahead of their execution, so that the
    // source of each match is prefetched before it is copied.
    struct Seq {
        size_t ll, ml;
        uint64_t offset;
    };
    constexpr size_t kAhead = 8;
    Seq ring[kAhead];
    size_t ahead_pos = at;  // where the decoded-ahead sequences will have put the output
    auto decode_one = [&](bool update) -> Seq {
        const SeqCell cl = llc[sll], co = ofc[sof], cm = mlc[sml];
        // After a refill at least 57 bits are loaded (or the stream is
        // over-read anyway): offset and match length take at most 47, the
        // literal length and the three state updates at most 42.
        br.refill();
        const uint64_t ofv = co.base + take(br, co.extra);
        const size_t ml = cm.base + take(br, cm.extra);
        br.refill();
        const size_t ll = cl.base + take(br, cl.extra);
        // Which offset the value selects: 0-2 a repeat offset, 3 rep[0] - 1
        // (a literal length of 0 shifts the repeat choices by one), 4 a new
        // offset. Chosen without branches: which one it is is data, not a
        // pattern a predictor can learn.
        const size_t idx = ofv > 3 ? 4 : static_cast<size_t>(ofv - 1 + (ll == 0));
        const uint32_t choices[5] = {rep0, rep1, rep2, rep0 - 1, static_cast<uint32_t>(ofv - 3)};
        const uint32_t picked = choices[idx];
        rep2 = idx <= 1 ? rep2 : rep1;
        rep1 = idx == 0 ? rep1 : rep0;
        rep0 = picked;
        const uint64_t offset = picked;
        if (update) {
            sll = cl.next + static_cast<uint32_t>(take(br, cl.nb_bits));
            sml = cm.next + static_cast<uint32_t>(take(br, cm.nb_bits));
            sof = co.next + static_cast<uint32_t>(take(br, co.nb_bits));
        }
        ahead_pos += ll;
        if (offset <= ahead_pos && ahead_pos <= block_end) __builtin_prefetch(out + (ahead_pos - offset));
        ahead_pos += ml;
        return Seq{ll, ml, offset};
    };
    const size_t first = nseq < kAhead ? nseq : kAhead;
    for (size_t i = 0; i < first; ++i) ring[i] = decode_one(i + 1 < nseq);
    for (size_t i = 0; i < nseq; ++i) {
        const Seq sq = ring[i % kAhead];
        if (i + kAhead < nseq) ring[i % kAhead] = decode_one(i + kAhead + 1 < nseq);
        const size_t ll = sq.ll, ml = sq.ml;
        const uint64_t offset = sq.offset;
        if (dump)
            std::fprintf(stderr, "seq %zu ll %zu off %llu ml %zu at %zu\n", i, ll,
                         static_cast<unsigned long long>(offset), ml, at + ll);
        if (ll > static_cast<size_t>(lit_end - lit)) return false;
        if (ll + ml > block_end - at) return false;
        // Unconditionally: 16 bytes copied for no literals land where the
        // match goes next, within the room both buffers keep.
        wild_copy16(out + at, lit, ll);
        at += ll;
        lit += ll;
        if (offset == 0 || offset > at) return false;
        copy_match(out + at, static_cast<size_t>(offset), ml);
        at += ml;
    }
    if (!br.finished()) return false;
    const size_t rest = static_cast<size_t>(lit_end - lit);
    if (rest > block_end - at) return false;
    if (rest) std::memcpy(out + at, lit, rest);
    len = at + rest;
    t.rep = {rep0, rep1, rep2};
    return true;
}

// Makes out at least `need` bytes long.
inline void grow(Bytes& out, size_t need) {
    if (out.size() < need) out.resize(need);
}

// Writes count bytes at out[n], from src or all equal to v: over the
// scratch room already there, then appended, so each byte is written once.
inline void put(Bytes& out, size_t n, const uint8_t* src, uint8_t v, size_t count) {
    const size_t there = std::min(out.size() - n, count);
    if (src) {
        if (there) std::memcpy(out.data() + n, src, there);
        out.insert(out.end(), src + there, src + count);
    } else {
        std::memset(out.data() + n, v, there);
        out.insert(out.end(), count - there, v);
    }
}

}  // namespace

std::optional<Frame> decompress_blocks(const uint8_t* data, size_t len, size_t limit) {
    if (len < 5 || load_u32le(data) != kMagic) return std::nullopt;
    const unsigned fhd = data[4];
    if ((fhd & 3) || (fhd & 8)) return std::nullopt;
    const bool single = fhd & 0x20, checksum = fhd & 4;
    const unsigned fcs_flag = fhd >> 6;
    size_t pos = 5 + (single ? 0 : 1);
    static constexpr size_t kFcsBytes[4] = {0, 2, 4, 8};
    const size_t fcs_bytes = fcs_flag == 0 && single ? 1 : kFcsBytes[fcs_flag];
    if (pos + fcs_bytes > len) return std::nullopt;
    std::optional<uint64_t> declared;
    if (fcs_bytes == 1) declared = data[pos];
    if (fcs_bytes == 2) declared = load_u16le(data + pos) + 256u;
    if (fcs_bytes == 4) declared = load_u32le(data + pos);
    if (fcs_bytes == 8) declared = load_u64le(data + pos);
    pos += fcs_bytes;
    if (declared && *declared > limit) return std::nullopt;

    // Reserve what the frame says it holds, but never more than its bytes
    // could plausibly expand to: a lying header must not cost memory.
    uint64_t reserve = uint64_t{16} * len + kMaxBlock;
    if (declared && *declared + kMaxBlock < reserve) reserve = *declared + kMaxBlock;
    if (limit < reserve) reserve = limit;
    Frame f;
    Bytes& out = f.content;
    out.reserve(static_cast<size_t>(reserve) + kSlack);
    size_t n = 0;
    Tables tables;
    auto lits = std::make_unique_for_overwrite<uint8_t[]>(kMaxBlock + kSlack);
    for (;;) {
        if (len - pos < 3) return std::nullopt;
        const uint32_t bh = data[pos] | (data[pos + 1] << 8) | (static_cast<uint32_t>(data[pos + 2]) << 16);
        pos += 3;
        const bool last = bh & 1;
        const unsigned type = (bh >> 1) & 3;
        const size_t size = bh >> 3;
        const size_t before = n;
        switch (type) {
            case 0:
                if (size > len - pos || size > limit - n) return std::nullopt;
                put(out, n, data + pos, 0, size);
                n += size;
                pos += size;
                break;
            case 1:
                if (size > kMaxBlock || len - pos < 1 || size > limit - n) return std::nullopt;
                put(out, n, nullptr, data[pos], size);
                n += size;
                pos += 1;
                break;
            case 2: {
                if (size == 0 || size > kMaxBlock || size > len - pos) return std::nullopt;
                // A block that would pass the declared size or the limit
                // fails the frame anyway; stopping it there keeps small
                // frames from touching a whole block's worth of output.
                size_t cap = std::min(kMaxBlock, limit - n);
                if (declared) cap = static_cast<size_t>(std::min<uint64_t>(cap, *declared > n ? *declared - n : 0));
                grow(out, n + cap + kSlack);
                if (!decode_block(data + pos, size, tables, lits.get(), out.data(), n, cap)) return std::nullopt;
                pos += size;
                break;
            }
            default:
                return std::nullopt;
        }
        f.block_sizes.push_back(static_cast<uint32_t>(n - before));
        if (last) break;
    }
    out.resize(n);
    if (checksum) {
        if (len - pos < 4) return std::nullopt;
        if (load_u32le(data + pos) != static_cast<uint32_t>(xxh64::xxh64(out.data(), n))) return std::nullopt;
        pos += 4;
    }
    if (pos != len) return std::nullopt;
    if (declared && *declared != n) return std::nullopt;
    return f;
}

}  // namespace zarn::rezstd::decode
