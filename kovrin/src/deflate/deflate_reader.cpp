// Parsing deflate blocks into the token model.
#include "deflate_reader.h"

#include "deflate_constants.h"

namespace kovrin::deflate {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_error::KovrinError;
using kovrin_error::Result;

kovrin_error::Result<DeflateContents> DeflateParser::parse(std::span<const uint8_t> compressed) {
    DeflateContents out;
    BitReader bits(compressed);
    // Room for a typical ratio up front, in proportion to the input: growing
    // from nothing costs small streams more than their parse.
    plain_.data.reserve(plain_.data.size() + std::min<uint64_t>(std::min(limit_, cap_), 4 * uint64_t{compressed.size()}));
    for (;;) {
        const uint64_t start = bits.bit_position();
        const size_t text_mark = plain_.data.size();
        DeflateTokenBlock block;
        auto r = read_block(bits, block);
        if (!r.ok()) {
            // Back to the last complete block.
            plain_.data.resize(text_mark);
            KovrinError e = std::move(r).error();
            const bool ran_out = e.exit_code() == ExitCode::ShortRead ||
                                 (e.exit_code() == ExitCode::PlainTextLimit && !cap_passed_);
            if (!ran_out || out.blocks.empty()) return e;
            out.compressed_size = start / 8;
            return out;
        }
        const bool last = block.last;
        out.blocks.push_back(std::move(block));
        out.block_start_bits.push_back(start);
        if (last) {
            KOVRIN_TRY(fill, bits.get_to_byte_boundary());
            if (fill != 0) return err_exit_code(ExitCode::NonZeroPadding, "nonzero padding found at end of stream");
            final_ = true;
            out.compressed_size = bits.bit_position() / 8;
            return out;
        }
    }
}

Result<void> DeflateParser::read_block(BitReader& bits, DeflateTokenBlock& block) {
    KOVRIN_TRY(header, bits.get(3));
    block.last = (header & 1) != 0;
    switch (header >> 1) {
        case 0:
            block.type = DeflateTokenBlockType::Stored;
            return read_stored(bits, block);
        case 1: {
            block.type = DeflateTokenBlockType::StaticHuffman;
            KOVRIN_CHECK_CONTEXT(decode_tokens(HuffmanReader::create_fixed(), bits, block.tokens));
            return {};
        }
        case 2: {
            block.type = DeflateTokenBlockType::DynamicHuffman;
            KOVRIN_TRY(header_read, HuffmanOriginalEncoding::read(bits));
            block.huffman_encoding = std::move(header_read);
            auto [lit, dist] = block.huffman_encoding.get_literal_distance_lengths();
            KOVRIN_TRY(reader, HuffmanReader::create(lit, dist));
            KOVRIN_CHECK_CONTEXT(decode_tokens(reader, bits, block.tokens));
            return {};
        }
        default: return err_exit_code(ExitCode::InvalidDeflate, "Invalid block type");
    }
}

Result<void> DeflateParser::read_stored(BitReader& bits, DeflateTokenBlock& block) {
    KOVRIN_TRY(fill, bits.get_to_byte_boundary());
    if (fill != 0) return err_exit_code(ExitCode::NonZeroPadding, "nonzero padding found before uncompressed block");
    bits.hand_back_bytes();
    if (bits.bytes_left() < 2) return kovrin_error::short_read();
    const uint8_t* p = bits.byte_cursor();
    const uint32_t len = p[0] | uint32_t{p[1]} << 8;
    bits.skip_bytes(2);
    if (bits.bytes_left() < 2) return kovrin_error::short_read();
    p = bits.byte_cursor();
    const uint32_t nlen = p[0] | uint32_t{p[1]} << 8;
    bits.skip_bytes(2);
    if ((len ^ nlen) != 0xFFFF) return err_exit_code(ExitCode::InvalidDeflate, "Block length mismatch");
    if (bits.bytes_left() < len) return kovrin_error::short_read();
    // Stored blocks do not test the caller's limit, but they keep to the cap.
    if (plain_.data.size() - static_cast<size_t>(plain_.prefix_length) + len > cap_) {
        cap_passed_ = true;
        return err_exit_code(ExitCode::PlainTextLimit, "Plain text of 4 GiB or more");
    }
    p = bits.byte_cursor();
    block.uncompressed.assign(p, p + len);
    plain_.data.insert(plain_.data.end(), p, p + len);
    bits.skip_bytes(len);
    return {};
}

namespace {

// A symbol read from the register without bounds checks: the caller holds
// at least 15 bits, the longest code.
inline uint32_t peek_symbol(uint64_t reg, const HuffmanTree& tree, uint32_t& used) {
    const HuffmanTree::Entry e = tree.lookup[reg & 0xFF];
    uint32_t n = e.bits;
    int16_t v = e.value;
    while (v >= 0) v = tree.nodes[static_cast<size_t>(v) + ((reg >> n++) & 1)];
    used = n;
    return static_cast<uint32_t>(~v);
}

}  // namespace

Result<void> DeflateParser::decode_tokens(const HuffmanReader& reader, BitReader& bits,
                                          std::vector<DeflateToken>& tokens) {
    std::vector<uint8_t>& text = plain_.data;
    const size_t prefix = static_cast<size_t>(plain_.prefix_length);
    // The one bound checked per symbol: the smaller of limit and cap, told apart when passed.
    const uint64_t stop = std::min(limit_, cap_);
    for (;;) {
        if (bits.held() < 48) bits.refill();
        const uint64_t produced = text.size() - prefix;
        if (produced > stop) {
            if (produced > cap_) {
                cap_passed_ = true;
                return err_exit_code(ExitCode::PlainTextLimit, "Plain text of 4 GiB or more");
            }
            return err_exit_code(ExitCode::PlainTextLimit, "Plain text limit exceeded");
        }
        uint32_t sym, len, dsym, dist;
        if (bits.held() >= 48) {
            // A whole token fits the register: 15 + 5 + 15 + 13 bits at most.
            const uint64_t reg = bits.peek();
            uint32_t used;
            sym = peek_symbol(reg, reader.lit_len, used);
            if (sym < 256) {
                bits.consume(used);
                text.push_back(static_cast<uint8_t>(sym));
                tokens.push_back(DeflateToken::literal(static_cast<uint8_t>(sym)));
                continue;
            }
            if (sym == kEndOfBlock) {
                bits.consume(used);
                return {};
            }
            if (sym > 285) return err_exit_code(ExitCode::InvalidDeflate, "Invalid length code");
            const uint32_t lcode = sym - 257;
            len = kLengthBase[lcode] + static_cast<uint32_t>((reg >> used) & ((1u << kLengthExtra[lcode]) - 1));
            used += kLengthExtra[lcode];
            if (len == 258 && sym != 285) return err_exit_code(ExitCode::InvalidDeflate, "Non-standard 258 length code");
            uint32_t dused;
            dsym = peek_symbol(reg >> used, reader.dist, dused);
            used += dused;
            if (dsym >= 30) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
            dist = kDistBase[dsym] + static_cast<uint32_t>((reg >> used) & ((1u << kDistExtra[dsym]) - 1));
            used += kDistExtra[dsym];
            bits.consume(used);
        } else {
            // Near the end of the input: every read checked.
            KOVRIN_TRY(s, decode_symbol(bits, reader.lit_len));
            sym = s;
            if (sym < 256) {
                text.push_back(static_cast<uint8_t>(sym));
                tokens.push_back(DeflateToken::literal(static_cast<uint8_t>(sym)));
                continue;
            }
            if (sym == kEndOfBlock) return {};
            if (sym > 285) return err_exit_code(ExitCode::InvalidDeflate, "Invalid length code");
            const uint32_t lcode = sym - 257;
            KOVRIN_TRY(lextra, bits.get(kLengthExtra[lcode]));
            len = kLengthBase[lcode] + lextra;
            if (len == 258 && sym != 285) return err_exit_code(ExitCode::InvalidDeflate, "Non-standard 258 length code");
            KOVRIN_TRY(ds, decode_symbol(bits, reader.dist));
            dsym = ds;
            if (dsym >= 30) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
            KOVRIN_TRY(dextra, bits.get(kDistExtra[dsym]));
            dist = kDistBase[dsym] + dextra;
        }
        if (dist > text.size()) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance in reference");
        const size_t from = text.size() - dist;
        text.resize(text.size() + len);
        uint8_t* d = text.data() + from;
        // Overlapping copies proceed byte by byte: a distance of 1 repeats the last byte.
        if (dist >= len) std::memcpy(d + dist, d, len);
        else
            for (uint32_t i = 0; i < len; ++i) d[dist + i] = d[i];
        tokens.push_back(DeflateToken::reference(DeflateTokenReference::make(len, dist)));
    }
}

}  // namespace kovrin::deflate
