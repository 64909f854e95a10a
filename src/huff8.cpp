#include "huff8.h"

#include <algorithm>
#include <cstring>

#include "cpu.h"

namespace zarn::huff8 {

namespace {

constexpr uint64_t INDEX_MASK = TABLE_SIZE - 1;
// Bits one pass may take from a stream: four codes of at most 11 bits. With
// at most 7 bits of the first byte already used, 51 of the 64 loaded bits
// suffice.
constexpr size_t PASS_BITS = 4 * TABLE_BITS;

// `code` (its first bit highest, `len` bits) with its bit order reversed.
inline uint32_t reverse(uint32_t code, unsigned len) {
    uint32_t x = code;
    x = ((x & 0x5555u) << 1) | ((x >> 1) & 0x5555u);
    x = ((x & 0x3333u) << 2) | ((x >> 2) & 0x3333u);
    x = ((x & 0x0F0Fu) << 4) | ((x >> 4) & 0x0F0Fu);
    x = ((x & 0x00FFu) << 8) | ((x >> 8) & 0x00FFu);
    return len ? x >> (16 - len) : 0;
}

// Passes every stream of `streams` can take without its 8-byte load leaving
// its readable bytes: the load of a pass starts at most ceil(44 / 8) bytes
// further on than the previous one. Zero when a stream is already beyond.
inline size_t safe_passes(const size_t* bitpos, const size_t* limit, unsigned count, size_t most) {
    for (unsigned k = 0; k < count; ++k) {
        const size_t off = bitpos[k] >> 3;
        if (off > limit[k]) return 0;
        most = std::min(most, (limit[k] - off) * 8 / PASS_BITS + 1);
    }
    return most;
}

// The decoding loops, written once and compiled for the baseline and for
// processors with BMI2 (whose flag-free shifts shorten the dependent chain
// of every lookup).
template <bool One>
[[gnu::always_inline]] inline bool decode_impl(const uint16_t* table, const bits::Streams& streams, size_t n,
                                               uint8_t* out) {
    constexpr unsigned S = One ? 1 : bits::STREAMS;
    const uint8_t* base[S];
    size_t limit[S];
    size_t bitpos[S];
    for (unsigned k = 0; k < S; ++k) {
        base[k] = streams[k].data;
        limit[k] = streams[k].fast_limit();
        bitpos[k] = 0;
    }

    size_t i = 0;
    while (n - i >= 4 * S) {
        size_t passes = safe_passes(bitpos, limit, S, (n - i) / (4 * S));
        if (passes == 0) break;
        uint8_t* o = out + i;
        i += passes * 4 * S;
        do {
#pragma GCC unroll 8
            for (unsigned k = 0; k < S; ++k) {
                const size_t b = bitpos[k];
                uint64_t v = load_u64le(base[k] + (b >> 3)) >> (b & 7);
                const unsigned e0 = table[v & INDEX_MASK];
                v >>= e0 >> 8;
                const unsigned e1 = table[v & INDEX_MASK];
                v >>= e1 >> 8;
                const unsigned e2 = table[v & INDEX_MASK];
                v >>= e2 >> 8;
                const unsigned e3 = table[v & INDEX_MASK];
                o[k] = static_cast<uint8_t>(e0);
                o[S + k] = static_cast<uint8_t>(e1);
                o[2 * S + k] = static_cast<uint8_t>(e2);
                o[3 * S + k] = static_cast<uint8_t>(e3);
                bitpos[k] = b + (e0 >> 8) + (e1 >> 8) + (e2 >> 8) + (e3 >> 8);
            }
            o += 4 * S;
        } while (--passes);
    }
    // The rest one literal at a time, with loads clamped to the readable bytes.
    for (; i < n; ++i) {
        const unsigned k = One ? 0 : static_cast<unsigned>(i % S);
        const unsigned e = table[streams[k].peek(bitpos[k]) & INDEX_MASK];
        out[i] = static_cast<uint8_t>(e);
        bitpos[k] += e >> 8;
    }

    bool overrun = false;
    for (unsigned k = 0; k < S; ++k) overrun |= streams[k].overrun(bitpos[k]);
    return overrun;
}

bool decode_baseline(const uint16_t* table, const bits::Streams& streams, size_t n, bool one_stream,
                     uint8_t* out) {
    return one_stream ? decode_impl<true>(table, streams, n, out) : decode_impl<false>(table, streams, n, out);
}

#if ZARN_X86
ZARN_TARGET("bmi2")
bool decode_bmi2(const uint16_t* table, const bits::Streams& streams, size_t n, bool one_stream, uint8_t* out) {
    return one_stream ? decode_impl<true>(table, streams, n, out) : decode_impl<false>(table, streams, n, out);
}
#endif

// Appends the codes of literals first, first + stride, ... as one stream.
void encode_stream(std::span<const uint8_t> literals, size_t first, size_t stride, const Codes& codes,
                   bits::SectionWriter& section) {
    const size_t count = literals.size() > first ? (literals.size() - first + stride - 1) / stride : 0;
    bits::Writer& w = section.begin((count * TABLE_BITS + 7) / 8);
    // No offset on an empty span's null data (first may pass its end).
    const uint8_t* p = count ? literals.data() + first : literals.data();
    uint32_t missing = 0;
    size_t left = count;
    for (; left >= 4; left -= 4) {
        // Four codes of at most 11 bits fit beside the at most 7 bits a
        // flush leaves pending.
        for (unsigned j = 0; j < 4; ++j) {
            const uint8_t c = p[j * stride];
            w.add(codes.code[c], codes.len[c]);
            missing |= codes.len[c] == 0;
        }
        w.flush();
        p += 4 * stride;
    }
    for (; left > 0; --left) {
        w.put(codes.code[*p], codes.len[*p]);
        missing |= codes.len[*p] == 0;
        p += stride;
    }
    ZARN_ASSERT(!missing, "huff8: literal without a code");
    section.end();
}

}  // namespace

Codes Codes::from_lengths(const Lengths& lengths) {
    const huffman::CanonicalCodes canonical = huffman::build_codes(lengths);
    Codes c;
    for (unsigned b = 0; b < 256; ++b) {
        c.len[b] = lengths[b];
        c.code[b] = reverse(canonical[b], lengths[b]);
    }
    return c;
}

std::optional<Table> Table::build(const Lengths& lengths) {
    uint32_t space = 0;
    unsigned first[TABLE_BITS + 2] = {};
    for (unsigned b = 0; b < 256; ++b) {
        if (lengths[b] > TABLE_BITS) return std::nullopt;
        if (lengths[b] != 0) space += uint32_t{1} << (TABLE_BITS - lengths[b]);
        ++first[lengths[b] + 1];
    }
    if (space > TABLE_SIZE) return std::nullopt;

    // The present values in canonical order: by length, then by value.
    for (unsigned len = 1; len <= TABLE_BITS + 1; ++len) first[len] += first[len - 1];
    uint8_t order[256];
    unsigned fill[TABLE_BITS + 1];
    std::copy(first, first + TABLE_BITS + 1, fill);
    for (unsigned b = 0; b < 256; ++b) order[fill[lengths[b]]++] = static_cast<uint8_t>(b);

    // Lengths in increasing order: once the codes of length L sit in the
    // first 2^L entries, every later entry repeats them with period 2^L, so
    // the filled part is doubled before the next length lands in the holes.
    // The codes are the canonical ones (consecutive within a length).
    Table t;
    uint16_t* e = t.entries_.data();
    uint32_t code = 0;
    for (unsigned len = 1; len <= TABLE_BITS; ++len) {
        for (unsigned j = first[len]; j < first[len + 1]; ++j)
            e[reverse(code++, len)] = static_cast<uint16_t>(order[j] | len << 8);
        code <<= 1;
        if (len < TABLE_BITS) std::memcpy(e + (size_t{1} << len), e, (size_t{1} << len) * sizeof(uint16_t));
    }
    return t;
}

void encode_with(std::span<const uint8_t> literals, const Codes& codes, bits::Layout layout, Bytes& out) {
    bits::SectionWriter section(out, layout);
    if (layout == bits::LAYOUT_V9_SINGLE) {
        encode_stream(literals, 0, 1, codes, section);
    } else {
        for (size_t k = 0; k < bits::STREAMS; ++k) encode_stream(literals, k, bits::STREAMS, codes, section);
    }
    section.finish();
}

bool decode_with(const Table& table, const bits::Streams& streams, size_t n, bool one_stream,
                 std::span<uint8_t> out) {
    ZARN_ASSERT(out.size() >= n, "assertion failed: out.len() >= n");
    const unsigned used = one_stream ? 1 : bits::STREAMS;
    for (unsigned k = 0; k < used; ++k) {
        ZARN_ASSERT(streams[k].avail >= bits::PAD, "stream shorter than its padding");
        ZARN_ASSERT(streams[k].len <= streams[k].avail - bits::PAD, "stream without its padding");
    }
#if ZARN_X86
    static const bool bmi2 = cpu::has_bmi2();
    if (bmi2) return decode_bmi2(table.entries(), streams, n, one_stream, out.data());
#endif
    return decode_baseline(table.entries(), streams, n, one_stream, out.data());
}

Result<std::pair<Lengths, size_t>> read_lengths(const uint8_t* section, size_t size, bool v8) {
    Lengths lengths{};
    if (!v8) {
        if (size < V7_TABLE_LEN) return CodecError::corrupted(kV7TableTruncated);
        for (size_t k = 0; k < V7_TABLE_LEN; ++k) {
            lengths[2 * k] = section[k] & 15;
            lengths[2 * k + 1] = section[k] >> 4;
        }
        return std::pair{lengths, V7_TABLE_LEN};
    }
    size_t nibble = 0;
    auto next = [&](unsigned& v) {
        if ((nibble >> 1) >= size) return false;
        v = (section[nibble >> 1] >> (4 * (nibble & 1))) & 15;
        ++nibble;
        return true;
    };
    for (unsigned sym = 0; sym < 256;) {
        unsigned v;
        if (!next(v)) return CodecError::corrupted(kV8TableTruncated);
        if (v != 0) {
            lengths[sym++] = static_cast<uint8_t>(v);
            continue;
        }
        unsigned run;
        if (!next(run)) return CodecError::corrupted(kV8TableTruncated);
        if (sym + run + 1 > 256) return CodecError::corrupted(kV8TableTruncated);
        sym += run + 1;
    }
    return std::pair{lengths, (nibble + 1) / 2};
}

Result<std::pair<Table, size_t>> read_table(const uint8_t* section, size_t size, bool v8) {
    ZARN_TRY(auto read, read_lengths(section, size, v8));
    std::optional<Table> table = Table::build(read.first);
    if (!table) return CodecError::corrupted(kCodeLengths);
    return std::pair{std::move(*table), read.second};
}

Result<void> decode_section(const uint8_t* section, size_t readable, size_t size, unsigned version, bool reuse,
                            std::optional<Table>& saved, size_t n, std::span<uint8_t> out) {
    ZARN_ASSERT(version >= 7 && version <= 9, "huff8: payload version");
    ZARN_ASSERT(readable >= size, "huff8: section beyond its readable bytes");
    if (reuse) {
        if (!saved) return CodecError::corrupted(kReuseWithoutTable);
    } else {
        ZARN_TRY(auto read, read_table(section, size, version >= 8));
        saved = std::move(read.first);
        section += read.second;
        readable -= read.second;
        size -= read.second;
    }

    bool one_stream = false;
    bits::Streams streams;
    if (version == 7) {
        ZARN_TRY(streams, bits::Stream::split_v7(section, size));
    } else if (version == 8) {
        auto split = bits::Stream::split(section, size);
        if (!split) return CodecError::corrupted(bits::kV8Table);
        streams = *split;
    } else {
        one_stream = n <= bits::SINGLE_STREAM_MAX;
        auto split = bits::Stream::split_compact(section, readable, size, one_stream);
        if (!split) return CodecError::corrupted(bits::kV9Table);
        streams = *split;
    }
    if (decode_with(*saved, streams, n, one_stream, out)) return CodecError::corrupted(kStreamOverrun);
    return {};
}

}  // namespace zarn::huff8
