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
        KOVRIN_TRY(sym, decode_symbol(bits, reader.lit_len));
        if (sym < 256) {
            text.push_back(static_cast<uint8_t>(sym));
            tokens.push_back(DeflateToken::literal(static_cast<uint8_t>(sym)));
            continue;
        }
        if (sym == kEndOfBlock) return {};
        if (sym > 285) return err_exit_code(ExitCode::InvalidDeflate, "Invalid length code");
        const uint32_t lcode = sym - 257;
        KOVRIN_TRY(lextra, bits.get(kLengthExtra[lcode]));
        const uint32_t len = kLengthBase[lcode] + lextra;
        if (len == 258 && sym != 285) return err_exit_code(ExitCode::InvalidDeflate, "Non-standard 258 length code");
        KOVRIN_TRY(dsym, decode_symbol(bits, reader.dist));
        if (dsym >= 30) return err_exit_code(ExitCode::InvalidDeflate, "Invalid distance code");
        KOVRIN_TRY(dextra, bits.get(kDistExtra[dsym]));
        const uint32_t dist = kDistBase[dsym] + dextra;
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
