// Block encoding: stored, fixed and dynamic blocks bit for bit.
#include "deflate_writer.h"

#include <algorithm>

#include "deflate_constants.h"
#include "huffman_calc.h"

namespace kovrin::deflate {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_error::Result;

// Canonical codes are made into full-size scratch arrays by calc_huffman_codes, then at most the
// first 287 literal/length and 30 distance entries are copied, so symbols beyond the given lengths
// keep code and length 0. More than 288 or 32 lengths is refused before any code is made.
Result<HuffmanWriter> HuffmanWriter::from_lengths(std::span<const uint8_t> lit, std::span<const uint8_t> dist) {
    HuffmanWriter w;
    // Dynamic headers hold at most 288 and 32 lengths; the writer keeps the symbols a block can use.
    std::array<uint16_t, 288> lit_codes;
    std::array<uint16_t, 32> dist_codes;
    if (lit.size() > lit_codes.size() || dist.size() > dist_codes.size())
        return err_exit_code(ExitCode::InvalidDeflate, "Invalid Huffman code lengths");
    KOVRIN_CHECK(calc_huffman_codes(lit, lit_codes));
    KOVRIN_CHECK(calc_huffman_codes(dist, dist_codes));
    for (size_t s = 0; s < std::min<size_t>(lit.size(), 287); ++s) {
        w.lit_codes[s] = lit_codes[s];
        w.lit_lengths[s] = lit[s];
    }
    for (size_t s = 0; s < std::min<size_t>(dist.size(), 30); ++s) {
        w.dist_codes[s] = dist_codes[s];
        w.dist_lengths[s] = dist[s];
    }
    return w;
}

// Built once on first use and shared by every writer. The .value() never meets an error here,
// since the fixed lengths are all 5 to 9 and calc_huffman_codes refuses only lengths of 32 or
// more.
const HuffmanWriter& HuffmanWriter::start_fixed_huffman_table() {
    static const HuffmanWriter fixed = [] {
        auto [lit, dist] = HuffmanOriginalEncoding::get_fixed_distance_lengths();
        return std::move(from_lengths(lit, dist).value());
    }();
    return fixed;
}

// BFINAL, then the two type bits, then the body, all taken from the block. Only the final block is
// padded to a byte boundary, so each later block starts on the bit right after the previous
// end-of-block code.
Result<void> DeflateWriter::encode_block(const DeflateTokenBlock& block) {
    bits_.put(block.last ? 1 : 0, 1);
    switch (block.type) {
        case DeflateTokenBlockType::Stored: {
            bits_.put(0, 2);
            // A stored block's LEN and NLEN start on a byte boundary; for 300 bytes LEN is 0x012C
            // and NLEN its complement 0xFED3.
            bits_.pad(0);
            const uint32_t len = static_cast<uint32_t>(block.uncompressed.size());
            bits_.put(len & 0xFFFF, 16);
            bits_.put(~len & 0xFFFF, 16);
            bits_.put_bytes(block.uncompressed.data(), block.uncompressed.size());
            return {};  // a stored block ends on a byte boundary already
        }
        case DeflateTokenBlockType::StaticHuffman: {
            // Packed once on first use, like the fixed table it is made from.
            static const PackedCodes fixed = PackedCodes::of(HuffmanWriter::start_fixed_huffman_table());
            bits_.put(1, 2);
            KOVRIN_CHECK(encode_huffman(HuffmanWriter::start_fixed_huffman_table(), fixed, block.tokens));
            break;
        }
        case DeflateTokenBlockType::DynamicHuffman: {
            bits_.put(2, 2);
            // The header goes out as recorded, runs and all; only afterwards are its lengths
            // expanded to build the codes.
            KOVRIN_CHECK(block.huffman_encoding.write(bits_));
            auto [lit, dist] = block.huffman_encoding.get_literal_distance_lengths();
            // Tables are rebuilt only when this block's expanded lengths differ from the previous
            // dynamic block's. A failed check returns before the cache is touched, so it still
            // describes the last accepted block.
            if (!has_dynamic_ || lit != dynamic_lit_ || dist != dynamic_dist_) {
                // Analysis reads only complete codes: any other header comes
                // from a damaged record, and would write the symbols it
                // leaves without a length as no bits at all. The two codes
                // deflate lets leave space free are written as they are.
                if (!deflate_allows_code(lit) || !deflate_allows_code(dist))
                    return err_exit_code(ExitCode::InvalidDeflate, "Invalid Huffman code lengths");
                KOVRIN_TRY(table, HuffmanWriter::from_lengths(lit, dist));
                dynamic_packed_ = PackedCodes::of(table);
                dynamic_table_ = table;
                dynamic_lit_ = std::move(lit);
                dynamic_dist_ = std::move(dist);
                has_dynamic_ = true;
            }
            KOVRIN_CHECK(encode_huffman(dynamic_table_, dynamic_packed_, block.tokens));
            break;
        }
    }
    // Non-final blocks stay unpadded: the next block's header follows directly.
    if (block.last) bits_.pad(0);
    return {};
}

namespace {

// The code sits in the low 24 bits and its bit count in the top 8, so a 3-bit code 0b101 packs as
// 0x03000005.
uint32_t packed(uint32_t code, uint32_t length) { return code | length << 24; }

}  // namespace

// Each length entry folds the length symbol's code c of b bits with the length's extra value x as
// c | x << b, b + extra bits long, so one add writes a whole match length. `longest` counts code
// bits only, never extra bits.
PackedCodes PackedCodes::of(const HuffmanWriter& t) {
    PackedCodes p;
    uint32_t longest = 0;
    for (uint32_t s = 0; s < 256; ++s) {
        p.literal[s] = packed(t.lit_codes[s], t.lit_lengths[s]);
        longest = std::max<uint32_t>(longest, t.lit_lengths[s]);
    }
    for (uint32_t len = 0; len < 256; ++len) {
        const uint32_t lcode = kLengthCode[len];
        const uint32_t bits = t.lit_lengths[257 + lcode];
        p.length[len] = packed(t.lit_codes[257 + lcode] | (len + 3 - kLengthBase[lcode]) << bits, bits + kLengthExtra[lcode]);
        longest = std::max(longest, bits);
    }
    for (uint32_t d = 0; d < 30; ++d) {
        p.distance[d] = packed(t.dist_codes[d], t.dist_lengths[d]);
        longest = std::max<uint32_t>(longest, t.dist_lengths[d]);
    }
    p.end = packed(t.lit_codes[kEndOfBlock], t.lit_lengths[kEndOfBlock]);
    longest = std::max<uint32_t>(longest, t.lit_lengths[kEndOfBlock]);
    p.short_codes = longest <= kMaxHuffmanBits;
    return p;
}

Result<void> DeflateWriter::encode_huffman(const HuffmanWriter& t, const PackedCodes& p,
                                           std::span<const DeflateToken> tokens) {
    // Any code over kMaxHuffmanBits sends the block down the bit-by-bit path.
    if (!p.short_codes) return encode_huffman_long_codes(t, tokens);

    // Every token takes at most 6 bytes; whole bytes go out after each one.
    BitWriter::Run run = bits_.begin_run(tokens.size() * 6);
    // Whole bytes still held from the header are drained before the first token, so each token
    // starts with fewer than 8 bits pending.
    run.drain();
    for (const DeflateToken& tok : tokens) {
        if (tok.is_literal()) {
            const uint32_t e = p.literal[tok.literal_value()];
            run.add(e & 0xFFFFFF, e >> 24);
        } else {
            const DeflateTokenReference r = tok.reference();
            // Distances outside 1-32768 are refused before dist_code is looked up; the run is
            // closed first so the writer's buffer is not left mid-run.
            if (r.dist == 0 || r.dist > 32768) {
                bits_.end_run(run);
                return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
            }
            const uint32_t l = p.length[r.len];
            run.add(l & 0xFFFFFF, l >> 24);
            const uint32_t dcode = dist_code(r.dist);
            const uint32_t d = p.distance[dcode];
            const uint32_t dbits = d >> 24;
            // As with lengths, the distance's extra value is shifted above its code's bits.
            run.add((d & 0xFFFFFF) | (uint32_t{r.dist} - kDistBase[dcode]) << dbits, dbits + kDistExtra[dcode]);
        }
        run.drain();
    }
    bits_.end_run(run);
    // The end-of-block code is put after the run is closed, through the ordinary writer.
    bits_.put(p.end & 0xFFFFFF, p.end >> 24);
    return {};
}

// Each code and its extra bits go out through separate put calls, so no code length limits what
// fits the buffer at once.
Result<void> DeflateWriter::encode_huffman_long_codes(const HuffmanWriter& t, std::span<const DeflateToken> tokens) {
    for (const DeflateToken& tok : tokens) {
        if (tok.is_literal()) {
            const uint8_t c = tok.literal_value();
            bits_.put(t.lit_codes[c], t.lit_lengths[c]);
            continue;
        }
        const DeflateTokenReference r = tok.reference();
        const uint32_t lcode = kLengthCode[r.len];
        bits_.put(t.lit_codes[257 + lcode], t.lit_lengths[257 + lcode]);
        bits_.put(r.length() - kLengthBase[lcode], kLengthExtra[lcode]);
        if (r.dist == 0 || r.dist > 32768) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
        const uint32_t dcode = dist_code(r.dist);
        bits_.put(t.dist_codes[dcode], t.dist_lengths[dcode]);
        bits_.put(r.dist - kDistBase[dcode], kDistExtra[dcode]);
    }
    bits_.put(t.lit_codes[kEndOfBlock], t.lit_lengths[kEndOfBlock]);
    return {};
}

}  // namespace kovrin::deflate
