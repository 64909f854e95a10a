/*
 * Reads and writes the payload layout of coded blocks in versions 7, 8 and 9, and holds the code
 * tables those versions share. A sub-header comes in a fixed 26-byte form or, in version 9, a
 * compact form with a lead byte, an optional tag and four varint sizes. place_sections picks the
 * parser by version and lays the five sections end to end from the header's sizes. ll_code and
 * ml_code search the version 8 tables backwards for writers.
 */
#include "v7_format.h"

#include <algorithm>
#include <array>

#include "record/varint.h"

namespace zarn::v7_format {

namespace {

// Literal-length codes of versions 8 and 9: the first 36 follow the
// Zstandard format; 36 and 37 reach the largest block.
constexpr Code LL_V8[38] = {
    {0, 0},      {1, 0},      {2, 0},      {3, 0},       {4, 0},       {5, 0},       {6, 0},      {7, 0},
    {8, 0},      {9, 0},      {10, 0},     {11, 0},      {12, 0},      {13, 0},      {14, 0},     {15, 0},
    {16, 1},     {18, 1},     {20, 1},     {22, 1},      {24, 2},      {28, 2},      {32, 3},     {40, 3},
    {48, 4},     {64, 6},     {128, 7},    {256, 8},     {512, 9},     {1024, 10},   {2048, 11},  {4096, 12},
    {8192, 13},  {16384, 14}, {32768, 15}, {65536, 16},  {131072, 17}, {262144, 18},
};

// Match-length codes of versions 8 and 9: the first 53 follow the Zstandard
// format; 53 reaches the largest block.
constexpr Code ML_V8[54] = {
    {3, 0},     {4, 0},     {5, 0},     {6, 0},     {7, 0},      {8, 0},      {9, 0},      {10, 0},    {11, 0},
    {12, 0},    {13, 0},    {14, 0},    {15, 0},    {16, 0},     {17, 0},     {18, 0},     {19, 0},    {20, 0},
    {21, 0},    {22, 0},    {23, 0},    {24, 0},    {25, 0},     {26, 0},     {27, 0},     {28, 0},    {29, 0},
    {30, 0},    {31, 0},    {32, 0},    {33, 0},    {34, 0},     {35, 1},     {37, 1},     {39, 1},    {41, 1},
    {43, 2},    {47, 2},    {51, 3},    {59, 3},    {67, 4},     {83, 4},     {99, 5},     {131, 7},   {259, 8},
    {515, 9},   {1027, 10}, {2051, 11}, {4099, 12}, {8195, 13},  {16387, 14}, {32771, 15}, {65539, 16}, {131075, 17},
};

// Version 7: 16 direct codes, then powers of two.
constexpr std::array<Code, 32> v7_lengths(uint32_t bias) {
    // Codes below 16 mean c + bias with no extra bits. From 16 on, the baseline is 2^(c-12) + bias
    // with c-12 extra bits, so the ranges join up. For example, code 16 covers bias+16 to bias+31
    // and code 31 ends at bias + 2^20 - 1.
    std::array<Code, 32> t{};
    for (uint32_t c = 0; c < 32; ++c) {
        t[c] = c < 16 ? Code{c + bias, 0} : Code{(uint32_t{1} << (c - 12)) + bias, static_cast<uint8_t>(c - 12)};
    }
    return t;
}
constexpr std::array<Code, 32> LL_V7 = v7_lengths(0);
constexpr std::array<Code, 32> ML_V7 = v7_lengths(3);

// Offset codes of every version: 0-2 repeats, then powers of two.
constexpr std::array<Code, 30> make_offsets() {
    std::array<Code, 30> t{};
    // Codes 0 to 2 stay {0, 0} because they are the repeats, which Repeats::resolve handles. Code
    // c gives 2^(c-3) with c-3 extra bits: code 10 covers offsets 128 to 255.
    for (uint32_t c = 3; c < 30; ++c) t[c] = Code{uint32_t{1} << (c - 3), static_cast<uint8_t>(c - 3)};
    return t;
}
constexpr std::array<Code, 30> OF_ALL = make_offsets();

// The last code whose baseline is at most v.
uint8_t code_of(const Code* t, size_t n, uint32_t v) {
    // The table must be sorted by baseline; the code is the one before the first baseline above v.
    // Length 36 in ML_V8 stops at {37, 1}, index 33, giving code 32 ({35, 1}) with extra value 1.
    // A v below the first baseline would give index -1.
    const Code* it = std::upper_bound(t, t + n, v, [](uint32_t x, const Code& c) { return x < c.baseline; });
    return static_cast<uint8_t>(it - t - 1);
}

}  // namespace

// Writes 2 + 6 × 4 = 26 bytes in the order parse_fixed reads them back.
void SubHeader::write(Bytes& out) const {
    out.push_back(mode);
    out.push_back(reuse);
    append_u32le(out, tag);
    append_u32le(out, literals_size);
    append_u32le(out, ll_size);
    append_u32le(out, ml_size);
    append_u32le(out, of_size);
    append_u32le(out, rest);
}

void SubHeader::write_compact(Bytes& out) const {
    // Mode takes the low four bits, reuse bits 4-5, and bit 7 flags a tag. A zero tag costs no
    // bytes; rest is left out because parse_compact derives it.
    out.push_back(static_cast<uint8_t>((mode & 0x0F) | (reuse & 3) << 4 | (tag ? 0x80 : 0)));
    if (tag) append_u32le(out, tag);
    record::put_varint(out, literals_size);
    record::put_varint(out, ll_size);
    record::put_varint(out, ml_size);
    record::put_varint(out, of_size);
}

std::optional<std::pair<SubHeader, size_t>> SubHeader::parse_compact(const uint8_t* p, size_t len, size_t pad) {
    if (len == 0) return std::nullopt;
    SubHeader h;
    const uint8_t b = p[0];
    size_t pos = 1;
    if (b & 0x80) {
        if (len < 5) return std::nullopt;
        h.tag = load_u32le(p + 1);
        pos = 5;
    }
    uint32_t* sizes[4] = {&h.literals_size, &h.ll_size, &h.ml_size, &h.of_size};
    uint64_t used = 0;
    for (uint32_t* s : sizes) {
        auto v = format::get_varint(p, len, pos);
        if (!v) return std::nullopt;
        *s = *v;
        used += *v;
    }
    used += pos + uint64_t{pad};
    if (used > len) return std::nullopt;
    // The extras section is whatever the header, four sections and padding leave. For example, len
    // 60 with a 5-byte header, sizes 10+4+4+3 and pad 8 gives used 34 and rest 26.
    h.rest = static_cast<uint32_t>(len - used);
    h.mode = b & 0x0F;
    h.reuse = (b >> 4) & 3;
    return std::pair{h, pos};
}

std::optional<SubHeader> SubHeader::parse_fixed(const uint8_t* p, size_t len) {
    if (len < FIXED_HEADER_LEN) return std::nullopt;
    SubHeader h;
    h.mode = p[0];
    h.reuse = p[1];
    h.tag = load_u32le(p + 2);
    h.literals_size = load_u32le(p + 6);
    h.ll_size = load_u32le(p + 10);
    h.ml_size = load_u32le(p + 14);
    h.of_size = load_u32le(p + 18);
    h.rest = load_u32le(p + 22);
    uint64_t end = FIXED_HEADER_LEN;
    // end is 64-bit and checked after each size, so the sum cannot wrap.
    for (uint32_t s : {h.literals_size, h.ll_size, h.ml_size, h.of_size}) {
        end += s;
        if (end > len) return std::nullopt;
    }
    if (end + h.rest != len) return std::nullopt;
    return h;
}

Result<Sections> place_sections(const uint8_t* payload, size_t len, unsigned version) {
    Sections s;
    if (version >= 9) {
        auto h = SubHeader::parse_compact(payload, len, PAD);
        if (!h) return CodecError::corrupted(kPayloadLayout);
        s.header = h->first;
        s.header_len = h->second;
    } else {
        auto h = SubHeader::parse_fixed(payload, len);
        if (!h) return CodecError::corrupted(kPayloadLayout);
        s.header = *h;
        s.header_len = FIXED_HEADER_LEN;
    }
    const SubHeader& hd = s.header;
    // Version 9 sections may read on into the padding behind the payload;
    // older sections carry their own.
    const size_t stored = version >= 9 ? len - PAD : len;
    // parse_compact already counted the PAD bytes within len, so len - PAD cannot underflow in
    // version 9.
    uint64_t at = s.header_len;
    Section* out[5] = {&s.literals, &s.ll, &s.ml, &s.of, &s.extras};
    const uint32_t sizes[5] = {hd.literals_size, hd.ll_size, hd.ml_size, hd.of_size, hd.rest};
    for (size_t k = 0; k < 5; ++k) {
        if (at + sizes[k] > stored) return CodecError::corrupted(kPayloadLayout);
        // In version 9 a section stays readable to the end of the padded payload, through later
        // sections and the padding. In versions 7 and 8 it covers the section alone.
        const size_t start = static_cast<size_t>(at);
        *out[k] = Section{payload + start, version >= 9 ? len - start : sizes[k], sizes[k]};
        at += sizes[k];
    }
    if (at != stored) return CodecError::corrupted(kPayloadLayout);
    return s;
}

CodeTable ll_table(unsigned version) { return version >= 8 ? CodeTable{LL_V8, 38} : CodeTable{LL_V7.data(), 32}; }

CodeTable ml_table(unsigned version) { return version >= 8 ? CodeTable{ML_V8, 54} : CodeTable{ML_V7.data(), 32}; }

// The alphabet size alone limits new offsets. Code 23 (version 7) reaches 2^21 - 1, code 25
// (version 8) 2^23 - 1 and code 29 (version 9) 2^27 - 1.
CodeTable of_table(unsigned version) {
    return CodeTable{OF_ALL.data(), version >= 9 ? 30u : version == 8 ? 26u : 24u};
}

uint8_t ll_code(uint32_t ll) {
    // Code 37 has baseline 2^18 and 18 extra bits, so it reaches 2^19 - 1. Code 53 of ml_code
    // below reaches 131075 + 2^17 - 1 = 262146.
    ZARN_ASSERT(ll < (uint32_t{1} << 19), "literal length past the last code");
    return code_of(LL_V8, 38, ll);
}

uint8_t ml_code(uint32_t ml) {
    ZARN_ASSERT(ml >= 3 && ml < 131075 + (uint32_t{1} << 17), "match length outside the codes");
    return code_of(ML_V8, 54, ml);
}

}  // namespace zarn::v7_format

namespace zarn::v7_decode {

Result<SubStreams> substreams(const uint8_t* section, size_t readable, size_t size, bool v8, bool v9,
                              size_t symbols) {
    SubStreams r;
    // v9 is tested first, so it wins over v8. The splitter gets the readable span and may read
    // into the padding.
    if (v9) {
        r.one_stream = symbols <= bits::SINGLE_STREAM_MAX;
        auto s = bits::Stream::split_compact(section, readable, size, r.one_stream);
        if (!s) return CodecError::corrupted(bits::kV9Table);
        r.streams = *s;
    } else if (v8) {
        auto s = bits::Stream::split(section, size);
        if (!s) return CodecError::corrupted(bits::kV8Table);
        r.streams = *s;
    } else {
        // split_v7's own error passes through; the other versions report corruption naming their
        // table.
        ZARN_TRY(r.streams, bits::Stream::split_v7(section, size));
    }
    return r;
}

}  // namespace zarn::v7_decode
