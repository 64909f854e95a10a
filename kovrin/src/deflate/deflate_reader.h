// The deflate parser: a raw deflate stream into token blocks, their start
// bits, the bytes consumed and the plain text, refusing every stream the
// writer could not reproduce bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../kovrin_error.h"
#include "../kovrin_input.h"
#include "bit_reader.h"
#include "deflate_token.h"
#include "huffman_encoding.h"

namespace kovrin::deflate {

// The most plain bytes one stream may produce, whatever the caller's limit:
// positions in the plain text are 32-bit.
inline constexpr uint64_t kPlainTextCap = (uint64_t{1} << 32) - 1;

struct DeflateContents {
    std::vector<DeflateTokenBlock> blocks;
    // Per block, the bit offset of its first header bit from the start of the input.
    std::vector<uint64_t> block_start_bits;
    // Whole input bytes consumed: through the final block's fill bits, or,
    // for a stream cut short, the bytes wholly taken by its complete blocks.
    uint64_t compressed_size = 0;
};

class DeflateParser {
public:
    // `plain_text_limit` counts plain bytes after the text's prefix; the cap
    // is lowered only by tests.
    explicit DeflateParser(uint64_t plain_text_limit, kovrin_input::PlainText plain_text = {},
                           uint64_t cap = kPlainTextCap)
        : plain_(std::move(plain_text)), limit_(plain_text_limit), cap_(cap) {}

    // One stream, one call. When the input ends (code 16) or the limit is
    // passed (code 27) after at least one complete block, the complete
    // blocks are the result and final_block_read() stays false. Passing the
    // cap fails outright.
    kovrin_error::Result<DeflateContents> parse(std::span<const uint8_t> compressed);

    bool final_block_read() const { return final_; }
    const kovrin_input::PlainText& plain_text() const { return plain_; }
    kovrin_input::PlainText take_plain_text() { return std::move(plain_); }

private:
    kovrin_error::Result<void> read_block(BitReader& bits, DeflateTokenBlock& block);
    kovrin_error::Result<void> read_stored(BitReader& bits, DeflateTokenBlock& block);
    kovrin_error::Result<void> decode_tokens(const HuffmanReader& reader, BitReader& bits,
                                             std::vector<DeflateToken>& tokens);

    kovrin_input::PlainText plain_;
    uint64_t limit_;
    uint64_t cap_;
    bool final_ = false;
    bool cap_passed_ = false;
};

}  // namespace kovrin::deflate
