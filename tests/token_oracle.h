// A plain, token-by-token reading of the block streams the token-block
// encoders write, for tests that look at the parse itself: every token with
// its lengths and offset, and the bytes they restore. Any inconsistency makes
// the reading fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bytes.h"
#include "format/block_header.h"
#include "format/checksum.h"

namespace zarn::test {

struct Tok {
    uint32_t lit;    // literal length
    uint32_t len;    // match length, 0 for none
    uint32_t off;    // match offset
    uint8_t byte;    // the token byte as written
    bool operator==(const Tok& o) const { return lit == o.lit && len == o.len && off == o.off; }
};

struct OracleBlock {
    uint16_t flags = 0;
    uint32_t raw_len = 0;
    size_t size = 0;  // header plus payload
    std::vector<Tok> toks;
};

// Match base of the token table a block's flags select.
inline unsigned match_base(uint16_t flags) {
    if (flags & format::FLAG_DENSE_TABLE) return 19;
    if (flags & format::FLAG_TURBO_TABLE) return 24;
    return 21;
}

// Decodes token sections, appending to `out`, whose earlier bytes are the
// history matches may copy from.
inline bool decode_sections(std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                            std::span<const uint8_t> extras, std::span<const uint8_t> literals, unsigned base,
                            std::vector<uint8_t>& out, std::vector<Tok>* toks) {
    size_t o = 0, x = 0, l = 0;
    auto extension = [&](uint32_t& v) {
        if (x >= extras.size()) return false;
        uint32_t b = extras[x++];
        if (b == 255) {
            if (x + 2 > extras.size()) return false;
            b = 255 + load_u16le(extras.data() + x);
            x += 2;
        }
        v += b;
        return true;
    };
    for (uint8_t t : tokens) {
        Tok k{t & 7u, (t >> 3) & 15u, 0, t};
        if (k.lit == 7 && !extension(k.lit)) return false;
        if (k.len == 15) {
            k.len = base;
            if (!extension(k.len)) return false;
        } else if (k.len) {
            k.len += base - 15;
        }
        if (l + k.lit > literals.size()) return false;
        out.insert(out.end(), literals.begin() + l, literals.begin() + l + k.lit);
        l += k.lit;
        if (k.len) {
            if (o + 2 > offsets.size()) return false;
            k.off = load_u16le(offsets.data() + o) | ((t >> 7) << 16);
            o += 2;
            if (k.off == 0 || k.off > out.size()) return false;
            for (uint32_t i = 0; i < k.len; ++i) out.push_back(out[out.size() - k.off]);
        }
        if (toks) toks->push_back(k);
    }
    return o == offsets.size() && x == extras.size() && l == literals.size();
}

// Reads a whole stream of 36-byte-header blocks (token and stored), checking
// each block's length and checksum.
inline bool read_stream(const uint8_t* data, size_t len, std::vector<uint8_t>& out,
                        std::vector<OracleBlock>& blocks) {
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < format::HEADER_LEN || std::memcmp(data + pos, format::MAGIC, 4) != 0) return false;
        const format::BlockHeader h = format::BlockHeader::read_fixed(data + pos);
        if (h.version != format::VERSION_TOKENS || h.raw_len > format::MAX_BLOCK_SIZE) return false;
        const size_t payload = pos + format::HEADER_LEN;
        const uint64_t plen = uint64_t{h.section_len} + h.offsets_len + h.extras_len + h.literals_len;
        if (plen > len - payload) return false;
        OracleBlock b;
        b.flags = h.flags;
        b.raw_len = h.raw_len;
        b.size = format::HEADER_LEN + plen;
        const size_t before = out.size();
        const uint8_t* p = data + payload;
        if (h.stored()) {
            if (h.item_count || h.section_len || h.offsets_len || h.extras_len || h.literals_len != h.raw_len)
                return false;
            out.insert(out.end(), p, p + h.raw_len);
        } else {
            if (h.item_count != h.section_len) return false;
            std::span<const uint8_t> tok(p, h.section_len), off(tok.data() + tok.size(), h.offsets_len),
                ext(off.data() + off.size(), h.extras_len), lit(ext.data() + ext.size(), h.literals_len);
            if (!decode_sections(tok, off, ext, lit, match_base(h.flags), out, &b.toks)) return false;
        }
        if (out.size() - before != h.raw_len) return false;
        if (format::crc32c(out.data() + before, h.raw_len) != h.checksum) return false;
        blocks.push_back(std::move(b));
        pos = payload + plen;
    }
    return true;
}

}  // namespace zarn::test
