// Snappy re-creation: block decoder, the reference compressor's fragment loop under five variants, recipe search.
#include "resnappy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace zarn::resnappy {

// Each entry runs eight reflected shift steps of one byte value; `0u - (r & 1)` is all ones when
// the low bit is set and zero otherwise, so the polynomial is XORed in without a branch.
const std::array<uint32_t, 256> CRC = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b;
        for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0x82F63B78u & (0u - (r & 1)));
        t[b] = r;
    }
    return t;
}();

namespace {

// Input is compressed in independent 64 KiB fragments, so every position within a fragment, and
// every copy offset, fits the 16-bit table slots and the 2-byte offsets.
constexpr size_t kFragment = 65536;
// The most one input byte can expand to: a 64-byte copy from a 3-byte element.
constexpr size_t kMaxExpansion = 22;

}  // namespace

// The length preamble comes first, seven bits per byte with the low group first and the high bit
// marking continuation: 0xE5 0x8E 0x26 gives 101 + 14·128 + 38·16384 = 624485.
std::optional<Bytes> decompress(const uint8_t* in, size_t len, size_t limit) {
    size_t pos = 0;
    uint64_t n = 0;
    for (unsigned k = 0;; ++k) {
        if (k == 5 || pos >= len) return std::nullopt;
        uint8_t b = in[pos++];
        n |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
        if (b < 0x80) break;
    }
    // A length the elements could never reach is refused before anything is
    // reserved for it.
    if (n > limit || n > kMaxExpansion * static_cast<uint64_t>(len)) return std::nullopt;
    // The whole output is allocated up front; `have` counts the bytes filled so far, and each
    // element is checked against `n - have`.
    Bytes out(static_cast<size_t>(n));
    uint8_t* o = out.data();
    size_t have = 0;
    while (pos < len) {
        const uint8_t tag = in[pos++];
        size_t length, offset;
        switch (tag & 3) {
            case 0: {
                size_t l = tag >> 2;
                // Length codes 60 to 63 mean the length minus one follows in 1 to 4 little-endian
                // bytes; for example 61 reads two bytes.
                if (l >= 60) {
                    size_t c = l - 59;
                    if (len - pos < c) return std::nullopt;
                    l = 0;
                    for (size_t k = 0; k < c; ++k) l |= static_cast<size_t>(in[pos + k]) << (8 * k);
                    pos += c;
                }
                length = l + 1;
                if (length > len - pos || length > n - have) return std::nullopt;
                std::memcpy(o + have, in + pos, length);
                pos += length;
                have += length;
                continue;
            }
            case 1:
                if (len - pos < 1) return std::nullopt;
                // Tag 0x2D is a 1-byte-offset copy: bits 2 to 4 give 3, so the length is 7, and
                // bits 5 to 7 give 1, so the offset is 256 plus the next byte.
                length = ((tag >> 2) & 7) + 4;
                offset = (static_cast<size_t>(tag >> 5) << 8) | in[pos];
                pos += 1;
                break;
            case 2:
                if (len - pos < 2) return std::nullopt;
                length = (tag >> 2) + 1;
                offset = load_u16le(in + pos);
                pos += 2;
                break;
            default:
                if (len - pos < 4) return std::nullopt;
                length = (tag >> 2) + 1;
                offset = load_u32le(in + pos);
                pos += 4;
                break;
        }
        // Offset 0, or one reaching before the output start, is refused, as is a copy longer than
        // the output still missing.
        if (offset == 0 || offset > have || length > n - have) return std::nullopt;
        uint8_t* d = o + have;
        const uint8_t* s = d - offset;
        // Overlapping copies go byte by byte so that earlier output repeats: offset 1 with length
        // 5 writes the previous byte five times.
        if (offset >= length) {
            std::memcpy(d, s, length);
        } else {
            for (size_t k = 0; k < length; ++k) d[k] = s[k];
        }
        have += length;
    }
    // A stream ending before it has produced the declared length is refused.
    if (have != n) return std::nullopt;
    return out;
}

// n must be at least 1, since the tag stores n - 1. For n = 300, l = 299 = 0x12B; its highest set
// bit is bit 8, so c = 2 and the bytes are 244, 0x2B, 0x01.
void emit_literal(Bytes& out, const uint8_t* p, size_t n) {
    const size_t l = n - 1;
    if (l < 60) {
        out.push_back(static_cast<uint8_t>(l << 2));
    } else {
        const unsigned c = (31u - static_cast<unsigned>(std::countl_zero(static_cast<uint32_t>(l)))) / 8 + 1;
        out.push_back(static_cast<uint8_t>((59 + c) << 2));
        for (unsigned k = 0; k < c; ++k) out.push_back(static_cast<uint8_t>(l >> (8 * k)));
    }
    append(out, p, n);
}

// Tag 254 is a 2-byte-offset copy of 64 and 238 one of 60. Splitting off 64 only while len is at
// least 68, and 60 for 65 to 67, leaves a tail of at least 4. For len = 66 this gives 60 and then
// 6, and the 6 takes the 1-byte form when the offset is below 2048.
void emit_copy(Bytes& out, size_t offset, size_t len) {
    while (len >= 68) {
        out.push_back(254);
        append_u16le(out, static_cast<uint16_t>(offset));
        len -= 64;
    }
    if (len > 64) {
        out.push_back(238);
        append_u16le(out, static_cast<uint16_t>(offset));
        len -= 60;
    }
    if (len < 12 && offset < 2048) {
        // Tag layout: type 1, then length minus 4 in bits 2 to 4, then offset bits 8 to 10 in bits
        // 5 to 7.
        out.push_back(static_cast<uint8_t>(1 + ((len - 4) << 2) + ((offset >> 8) << 5)));
        out.push_back(static_cast<uint8_t>(offset & 0xFF));
    } else {
        out.push_back(static_cast<uint8_t>(2 + ((len - 1) << 2)));
        append_u16le(out, static_cast<uint16_t>(offset));
    }
}

namespace {

// The hash table of one fragment and the variant's way into it.
struct Table {
    // Each slot holds a position within the current fragment; zeroed slots point at position 0.
    uint16_t* slots;
    // The mask is twice (size - 1), so `h & mask` keeps bits 1 and up, and the halving at lookup
    // lands in 0 to size - 1. For size 4096 the mask is 8190 and indexes run 0 to 4095.
    uint32_t mask;
    uint32_t shift;
    uint8_t hash;

    // Hashes the four bytes at p: variant 1 seeds a CRC-32C with the mask and runs four table
    // steps; the other variants multiply and shift right by `shift`.
    uint16_t& slot(const uint8_t* p) const {
        const uint32_t v = load_u32le(p);
        uint32_t h;
        if (hash == 1) {
            uint32_t c = mask ^ v;
            for (int k = 0; k < 4; ++k) c = CRC[c & 0xFF] ^ (c >> 8);
            h = c;
        } else {
            h = (v * 0x1E35A7BDu) >> shift;
        }
        return slots[(h & mask) >> 1];
    }
};

void compress_fragment(Bytes& out, const uint8_t* in, size_t f, const Table& t) {
    // Fragments under 15 bytes become one literal with no search.
    if (f < 15) {
        emit_literal(out, in, f);
        return;
    }
    // Searching stops while 15 bytes remain; whatever is left after that is emitted as a literal.
    const size_t limit = f - 15;
    size_t next_emit = 0;
    for (;;) {
        size_t ip = next_emit + 1;
        size_t skip = 32;
        size_t candidate = 0;
        bool found = false;
        // First, up to 16 consecutive positions are probed when there is room. If none matches,
        // the skip loop resumes past them with skip 48, so its step stays 1 until skip reaches 64.
        if (ip <= limit && limit - ip >= 16 && next_emit < limit) {
            for (size_t i = 0; i < 16; ++i) {
                const size_t p = ip + i;
                uint16_t& s = t.slot(in + p);
                candidate = s;
                s = static_cast<uint16_t>(p);
                // The slot is overwritten with the current position before comparing, so the next
                // probe with the same hash finds this position.
                if (load_u32le(in + candidate) == load_u32le(in + p)) {
                    emit_literal(out, in + next_emit, p - next_emit);
                    ip = p;
                    found = true;
                    break;
                }
            }
            if (!found) {
                ip += 16;
                skip = 48;
            }
        }
        while (!found) {
            // The step grows by one every 32 misses (skip/32), so incompressible stretches are
            // scanned ever more sparsely.
            const size_t step = skip / 32;
            const size_t next = ip + step;
            skip += step;
            if (next > limit) {
                emit_literal(out, in + next_emit, f - next_emit);
                return;
            }
            uint16_t& s = t.slot(in + ip);
            candidate = s;
            s = static_cast<uint16_t>(ip);
            if (load_u32le(in + candidate) == load_u32le(in + ip)) {
                emit_literal(out, in + next_emit, ip - next_emit);
                found = true;
                break;
            }
            ip = next;
        }
        for (;;) {
            // The first four bytes are already known to be equal; the comparison is bounded by the
            // fragment end.
            const size_t matched = 4 + common_prefix(in + candidate + 4, in + ip + 4, f - ip - 4);
            emit_copy(out, ip - candidate, matched);
            ip += matched;
            if (ip >= limit) {
                if (ip < f) emit_literal(out, in + ip, f - ip);
                return;
            }
            // Position ip - 1 is recorded before ip is probed, so the bytes just copied stay
            // findable.
            t.slot(in + ip - 1) = static_cast<uint16_t>(ip - 1);
            uint16_t& s = t.slot(in + ip);
            candidate = s;
            s = static_cast<uint16_t>(ip);
            // On a miss the search restarts one byte after ip with no literal pending; on a hit,
            // the next copy follows at once.
            if (load_u32le(in + candidate) != load_u32le(in + ip)) break;
        }
        next_emit = ip;
    }
}

}  // namespace

void compress_into(const uint8_t* in, size_t len, uint32_t table_bits, uint8_t hash, Bytes& out) {
    // Reserves the worst-case size up front, so appending rarely reallocates.
    reserve_more(out, 32 + len + len / 6);
    uint32_t n32 = static_cast<uint32_t>(len);
    do {
        // The length preamble, in the same seven-bit groups the decoder reads: 300 becomes 0xAC
        // 0x02.
        out.push_back(static_cast<uint8_t>((n32 & 0x7F) | (n32 >= 0x80 ? 0x80 : 0)));
        n32 >>= 7;
    } while (n32);
    // The table is sized by the largest fragment, as each fragment's own
    // is: short contents, which a few bytes can describe by the million,
    // take a small one, on the stack.
    const size_t most = std::min(size_t{1} << table_bits, std::max<size_t>(256, std::bit_ceil(std::min(len, kFragment))));
    // Tables of up to 4096 slots live on the stack. Larger ones, up to 2^table_bits, are allocated
    // once and reused by every fragment.
    constexpr size_t kOnStack = 4096;
    std::array<uint16_t, kOnStack> near;
    std::vector<uint16_t> far(most > kOnStack ? most : 0);
    uint16_t* const slots = most > kOnStack ? far.data() : near.data();
    for (size_t start = 0; start < len; start += kFragment) {
        const size_t f = len - start < kFragment ? len - start : kFragment;
        size_t size;
        // The table is the fragment size rounded up to a power of two, at least 256 and at most
        // 2^table_bits: f = 1000 gives 1024, and a full 65536-byte fragment with 14 bits gives
        // 16384. Only these slots are cleared.
        if (f > (size_t{1} << table_bits))
            size = size_t{1} << table_bits;
        else if (f < 256)
            size = 256;
        else
            size = std::bit_ceil(f);
        std::memset(slots, 0, size * sizeof(uint16_t));
        Table t{slots, static_cast<uint32_t>(2 * (size - 1)), 0, hash};
        const unsigned size_log = static_cast<unsigned>(std::countr_zero(size));
        // With table_bits 14 and 1024 slots, variants 0 and 1 get shift 17 but variant 2 gets 21,
        // so the multiply hash picks different bits.
        t.shift = 31 - (hash == 2 ? size_log : table_bits);
        compress_fragment(out, in + start, f, t);
    }
}

Bytes compress(const uint8_t* in, size_t len, uint32_t table_bits, uint8_t hash) {
    Bytes out;
    compress_into(in, len, table_bits, hash, out);
    return out;
}

bool recreate_into(const uint8_t* content, size_t len, uint8_t recipe, Bytes& out) {
    // `out` is left untouched for a recipe byte outside RECIPES.
    if (recipe >= RECIPES.size()) return false;
    compress_into(content, len, RECIPES[recipe].table_bits, RECIPES[recipe].hash, out);
    return true;
}

std::optional<Bytes> recreate(const uint8_t* content, size_t len, uint8_t recipe) {
    Bytes out;
    if (!recreate_into(content, len, recipe, out)) return std::nullopt;
    return out;
}

std::optional<Reproduced> reproduce(const uint8_t* block, size_t len, size_t limit) {
    auto content = decompress(block, len, limit);
    if (!content) return std::nullopt;
    // Each row costs a full recompression; rows are tried in RECIPES order and the first exact
    // byte match wins.
    for (size_t r = 0; r < RECIPES.size(); ++r) {
        const Recipe& rc = RECIPES[r];
        Bytes again = compress(content->data(), content->size(), rc.table_bits, rc.hash);
        if (again.size() == len && std::memcmp(again.data(), block, len) == 0)
            return Reproduced{std::move(*content), rc.table_bits, rc.hash, static_cast<uint8_t>(r)};
    }
    return std::nullopt;
}

}  // namespace zarn::resnappy
