// The deflate parser: a raw deflate stream into token blocks, their start
// bits, the bytes consumed and the plain text, refusing every stream the
// writer could not reproduce bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../kovrin_error.h"
#include "../kovrin_input.h"
#include "../parallel_for.h"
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

// Whole blocks parsed from a block boundary inside a stream, tokens only.
struct DeflateRun {
    std::vector<DeflateTokenBlock> blocks;
    std::vector<uint64_t> block_start_bits;
    // Where the block after the last one starts; after the final block, the
    // byte boundary that ends the stream.
    uint64_t end_bit = 0;
    bool final = false;
    // Plain bytes the blocks make.
    uint64_t plain_length = 0;
};

// Bits of a block's code looked up at once; longer codes go on through the tree.
inline constexpr uint32_t kFastSymbolBits = 10;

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

    // The blocks from the boundary at `start_bit` up to the first that would
    // start at or after `stop_bit`, or through the final block, without the
    // plain text: references are not checked against it, and the limit
    // counts the plain bytes of the run alone. Any fault, a short input
    // included, is an error. One run per parser, instead of parse().
    kovrin_error::Result<DeflateRun> parse_run(std::span<const uint8_t> compressed, uint64_t start_bit,
                                               uint64_t stop_bit);

    bool final_block_read() const { return final_; }
    const kovrin_input::PlainText& plain_text() const { return plain_; }
    kovrin_input::PlainText take_plain_text() { return std::move(plain_); }

private:
    kovrin_error::Result<void> read_block(BitReader& bits, DeflateTokenBlock& block);
    // After the final block: the padding to the byte boundary must be zero.
    kovrin_error::Result<void> end_stream(BitReader& bits);
    kovrin_error::Result<void> read_stored(BitReader& bits, DeflateTokenBlock& block);
    kovrin_error::Result<void> decode_tokens(const HuffmanReader& reader, BitReader& bits,
                                             std::vector<DeflateToken>& tokens);
    template <bool kPlain>
    kovrin_error::Result<void> decode_tokens_as(const HuffmanReader& reader, BitReader& bits,
                                                std::vector<DeflateToken>& tokens);
    using FastTable = std::array<uint32_t, size_t{1} << kFastSymbolBits>;

    kovrin_input::PlainText plain_;
    uint64_t limit_;
    uint64_t cap_;
    bool final_ = false;
    bool cap_passed_ = false;
    // A run makes no plain text; it counts the bytes instead.
    bool tokens_only_ = false;
    uint64_t produced_ = 0;
    // The block being read: its codes' lookup tables, and its tokens until
    // the end of block (kept between blocks, so that one grows only to the
    // largest block).
    FastTable lit_fast_{};
    FastTable dist_fast_{};
    std::vector<DeflateToken> scratch_;
};

// The first bit in [from_bit, to_bit), and within 256 KiB of from_bit
// (farther the search gives up), at which a dynamic block starts that
// parses whole and is followed by a readable block header (or ends the
// stream). A guess: only a parse from the stream's start confirms a block
// boundary.
std::optional<uint64_t> find_block_start(std::span<const uint8_t> compressed, uint64_t from_bit, uint64_t to_bit);

// What DeflateParser(plain_text_limit).parse gives for a stream it reads
// through its final block, found in pieces: block boundaries guessed every
// `group_bytes` of input, the groups' blocks parsed on `parallel`, each
// group confirmed by the one before it ending exactly where it starts, then
// the plain text made in one pass. Nothing when any of that fails, or the
// stream would end otherwise (short, limited, damaged): the plain parse
// then gives the answer.
std::optional<std::pair<DeflateContents, kovrin_input::PlainText>> parse_in_groups(
    std::span<const uint8_t> compressed, uint64_t plain_text_limit, const ParallelFor& parallel,
    uint64_t group_bytes);

// parse_in_groups in its two steps: the blocks and the plain length they
// make, then the plain text made from them (nothing when a reference reaches
// before the start). A caller may use the blocks while the text is made.
std::optional<std::pair<DeflateContents, uint64_t>> parse_groups(std::span<const uint8_t> compressed,
                                                                 uint64_t plain_text_limit,
                                                                 const ParallelFor& parallel, uint64_t group_bytes);
std::optional<kovrin_input::PlainText> plain_of(const DeflateContents& contents, uint64_t plain_length);

}  // namespace kovrin::deflate
