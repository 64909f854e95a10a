// The token-block decoder.
//
// A token block keeps its variable-length data out of the token bytes (one
// byte per token; offsets, length extensions and literals each in their own
// section), so tokens can be decoded 32 at a time with vector operations. The
// careful loop below checks every token; the fast path decodes batches of up
// to 1024 tokens whose validity it has established in advance, and falls back
// to the careful loop wherever it cannot (near the end of the output, at
// long extensions, at literal runs longer than 65535). Both give the same
// bytes and the same error on every input, and neither reads or writes
// outside the sections and the output it is given: callers need no slack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"
#include "format/block_header.h"
#include "format/token_table.h"

namespace zarn::neon_decompress {

inline constexpr const char* kInsufficientExtras = "Insufficient extras in bitstream";
inline constexpr const char* kTokenOverrun = "Token output exceeds declared block length";
inline constexpr const char* kLiteralOverrun = "Literal stream overrun";
inline constexpr const char* kInsufficientOffsets = "Insufficient match offsets in bitstream";
inline constexpr const char* kLengthMismatch = "Decompressed length mismatch";

// Decodes one token block into out[0, raw_len).
//
// `extras_readable` is the number of bytes readable from extras.data(); it is
// at least extras.size() (in a block as written, the literals follow the
// extras, so extras + literals is the natural value, and a caller may count
// whatever follows the block too). It only lets the decoder look ahead;
// results never depend on it.
//
// `window_start` is the earliest byte a match may copy from; it is at or
// before `out`, and the bytes between it and `out` are the earlier output of
// the same call or unit. `out_cap` is the room from `out`.
//
// Returns raw_len. On success exactly raw_len bytes were written at `out` and
// none beyond; on failure the bytes at out[0, raw_len) are unspecified, and
// nothing outside them was touched.
Result<size_t> decompress_neon(std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                               std::span<const uint8_t> extras, size_t extras_readable,
                               std::span<const uint8_t> literals, uint8_t* out, size_t out_cap,
                               const uint8_t* window_start, size_t raw_len, const format::TokenTable& table);

// Convenience for block loops: slices the payload of a version-6 token block
// (not stored; the block reader's checks already applied, including the
// token-count and Huffman-flag checks) and decodes it with the table its
// flags name. `payload_readable` is the number of bytes readable from
// `payload` (at least the payload length).
Result<size_t> decompress_block(const format::BlockHeader& header, const uint8_t* payload,
                                size_t payload_readable, uint8_t* out, size_t out_cap,
                                const uint8_t* window_start);

// Which implementation to run; decompress_neon picks the fastest the
// processor has. Every path gives identical results.
enum class Path : uint8_t {
    Careful,   // token by token, the reference behaviour
    Portable,  // batches, scalar length decoding
    Ssse3,     // batches, 128-bit length decoding
    Avx2,      // batches, 256-bit length decoding and 32-byte copies
};

// The fastest path this processor runs.
Path best_path();
// Whether this processor can run `p`.
bool path_supported(Path p);

// decompress_neon with a chosen path (which must be supported).
Result<size_t> decompress_with(Path path, std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                               std::span<const uint8_t> extras, size_t extras_readable,
                               std::span<const uint8_t> literals, uint8_t* out, size_t out_cap,
                               const uint8_t* window_start, size_t raw_len, const format::TokenTable& table);

inline Result<size_t> decompress_reference(std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                                           std::span<const uint8_t> extras, size_t extras_readable,
                                           std::span<const uint8_t> literals, uint8_t* out, size_t out_cap,
                                           const uint8_t* window_start, size_t raw_len,
                                           const format::TokenTable& table) {
    return decompress_with(Path::Careful, tokens, offsets, extras, extras_readable, literals, out, out_cap,
                           window_start, raw_len, table);
}

// Bytes a batch keeps free behind its last token in the output, so that its
// copies may run in whole pieces.
inline constexpr size_t kMargin = 96;
// Tokens in one group and at most in one batch.
inline constexpr size_t kGroup = 32;
inline constexpr size_t kBatch = 1024;

// Cursors that copy_run advances.
struct RunCursors {
    const uint8_t* lit;  // literal cursor
    uint8_t* out;        // output cursor
    const uint8_t* off;  // offset cursor
};

// Executes `count` decoded tokens: literal and match lengths (a match length
// of 0 means no match), and their token bytes for the offset high bit.
// Preconditions, which the batch builder establishes: the literals sum to at
// most lit_end - lit; the offsets section holds two bytes per match; the
// output has at least kMargin bytes beyond all literals and matches. Literal
// reads stay below lit_end. Fails only with OffsetOutOfBounds, for an offset
// of 0 or one reaching before `window_start`.
Result<RunCursors> copy_run(const uint16_t* lit_lens, const uint16_t* match_lens, const uint8_t* tokens,
                            size_t count, RunCursors cur, const uint8_t* lit_end, const uint8_t* window_start);

// Copies a match of `len` (at least 1) bytes at offset 1-31 to dst, with the
// result of a byte-by-byte forward copy from dst - offset. Writes up to
// kShortMatchOvershoot bytes past dst + len (the bytes there are unspecified
// afterwards) and reads only from dst - offset up to what it wrote.
void short_match(uint8_t* dst, size_t offset, size_t len);

// Bytes short_match may write past the end of the match.
inline constexpr size_t kShortMatchOvershoot = 15;

}  // namespace zarn::neon_decompress
