// The decompression driver: recognises every container the codec writes, in
// a fixed order, and restores the original bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "../bytes.h"
#include "../error.h"

namespace zarn {

inline constexpr const char* kBaseEnvelopeNeedsBase = "a base envelope: decode with its base";
inline constexpr const char* kDictionaryIdMismatch = "dictionary id mismatch";
inline constexpr const char* kHuffmanTokens = "Huffman token blocks not supported yet";
inline constexpr const char* kTokenSectionMismatch = "Token section length mismatch";
inline constexpr const char* kEmbeddedDoesNotClose = "an embedded envelope that does not close";
inline constexpr const char* kNestedTooDeep = "containers nested too deeply";
inline constexpr const char* kLengthOverflow = "restored length out of range";

// Spare bytes behind the restored data in buffers the driver allocates, so
// that block decoders keep their wide copies up to the last block.
inline constexpr size_t kOutputSlack = 128;

// Restores into out[0, cap); the restored length. On failure the output is
// undefined (blocks decoded before the failure may have been written).
Result<size_t> decompress_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap);

// Restores into a new buffer of exactly the restored length.
Result<Bytes> decompress(const uint8_t* data, size_t len);

// The original length as the container records it, decoding as little as
// the container allows.
Result<uint64_t> decompressed_len(const uint8_t* data, size_t len);

// Block streams with older deflate envelopes embedded between their blocks:
// none when the input is not such a stream.
std::optional<Result<Bytes>> embedded_envelopes(const uint8_t* data, size_t len);

// Decodes a plain block stream into out[0, cap). `history` logically precedes
// the output (only coded blocks reach into it).
Result<size_t> decompress_sequential_impl(const uint8_t* data, size_t len, uint8_t* out, size_t cap,
                                          std::span<const uint8_t> history = {});

namespace detail {

// The envelope order with the block stream step supplied by the caller, so
// that the sequential and parallel entry points share everything else.
using StreamInto = Result<size_t> (*)(const uint8_t* data, size_t len, uint8_t* out, size_t cap);
using StreamToBuffer = Result<Bytes> (*)(const uint8_t* data, size_t len);
Result<size_t> decompress_into_with(const uint8_t* data, size_t len, uint8_t* out, size_t cap, StreamInto stream);
Result<Bytes> decompress_with(const uint8_t* data, size_t len, StreamToBuffer stream);

// Decodes a block stream into a buffer that grows with the blocks decoded.
Result<Bytes> decode_stream_growing(const uint8_t* data, size_t len);
// Whether a claimed total may be reserved in one piece for an input of `len`.
bool reserve_up_front(uint64_t total, size_t len);
// The same without the floor that lets the outermost decode take a few MB
// at once: for buffers that nested levels and record images hold while the
// levels inside them decode, so that a chain of small envelopes costs what
// its bytes could produce, not a floor per level.
bool reserve_in_proportion(uint64_t total, size_t len);
// How many containers enclose the current decode (1 at the top), on
// whichever thread it runs: pool workers adopt their caller's depth.
// Containers nested inside others decode their units on the calling thread;
// only the outermost one fans out to the worker pool.
unsigned nesting_depth();

}  // namespace detail

}  // namespace zarn
