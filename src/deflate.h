// Envelopes of re-created streams (deflate, weights, JPEG) as the decoder
// meets them, opening containers into them, and the container test of the
// higher levels. The record stream, closing and the walkers live in deflate/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "error.h"

namespace zarn::deflate {

// Envelope kinds as parse_any reports them.
enum Kind : uint8_t {
    KIND_DEF3 = 0,  // "ZARNDEF3"
    KIND_DEF2 = 1,  // "ZARNDEF2"
    KIND_DEFL = 2,  // "ZARNDEFL"
    KIND_GZIP = 3,  // "ZARNGZIP"
};

inline constexpr const char* kEnvelopeDoesNotClose = "deflate envelope: the object does not close";
inline constexpr const char* kJpegDoesNotRestore = "jpeg envelope: the object does not restore";

struct EnvelopeHeader {
    Bytes side;             // side info, decoded for kinds 0-2
    size_t rest_pos = 0;    // the bytes after the side info
    size_t rest_len = 0;
    uint64_t original_len = 0;
    uint8_t kind = 0;
};

// The header of a deflate envelope; none for anything else, including a
// header whose fields do not fit the input or whose side info does not decode.
std::optional<EnvelopeHeader> parse_any(const uint8_t* data, size_t len);

// The original length recorded behind a weights or deflate envelope's magic.
std::optional<uint64_t> original_len(const uint8_t* data, size_t len);

// Restores a JPEG, weights or deflate envelope: none when the input is not
// one of them, else the restored object or the envelope's error.
std::optional<Result<Bytes>> unwrap(const uint8_t* data, size_t len);

// unwrap into out[0, cap): the restored length, or the envelope's error
// (a restored object longer than `cap` is OutputTooSmall).
std::optional<Result<size_t>> unwrap_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap);

// Re-creates the original bytes of an envelope of `kind` from its side info
// and decoded data; none when they cannot be re-created. `original_len` is
// the length the envelope records: nothing inside is restored longer than
// it allows.
std::optional<Bytes> close_kind_with(uint8_t kind, const Bytes& side, const Bytes& data, bool parallel,
                                     const uint8_t* base, size_t base_len, uint64_t original_len);

// The kind-1 closing: close_kind_with("ZARNDEF2", side, data) in parallel.
std::optional<Bytes> close(const Bytes& side, const Bytes& data, uint64_t original_len);

// Cheap test: does the input start like a format that may hold embedded
// streams or tensors (JPEG, gzip, zip, PNG, PDF, tar, zlib, Parquet, zstd,
// weight files)?
bool is_container(const uint8_t* data, size_t len);

// The size field of the tar header at offset h: octal digits ended by 00 or a
// space; none when empty, not octal, or past the input.
std::optional<uint64_t> tar_size(const uint8_t* data, size_t len, size_t h);


// What opening a container gives: the inflated payloads followed by the raw
// stream of gaps and correction data, and the side info that re-creates
// the original bytes from them.
struct Opened {
    Bytes data;
    Bytes side;
};

// Opens the embedded streams of a container; none when it holds none. The
// same input always gives the same bytes, in every version: a decoder opens
// the base of a delta again this way and must see what its encoder saw.
std::optional<Opened> open_with(const uint8_t* data, size_t len, bool kovrin_only);
std::optional<Opened> open(const uint8_t* data, size_t len);

// open_with(data, false) as compression opens its input, whose description
// is stored: all that its streams inflate to, nested ones included, within
// one budget in proportion to the input (deflate/budget.h); what would pass
// it stays as it is stored. `weighed` (the max level and the weaker ones)
// re-creates each stream only where its work pays for itself
// (deflate/payoff.h).
std::optional<Opened> open_bounded(const uint8_t* data, size_t len, bool weighed = false);

// Appends the head of a "ZARNDEF3" envelope: the magic, the original length,
// and the side info coded at the max level as a part of a larger job.
void envelope(uint64_t original_len, const Bytes& side, Bytes& out);

// The detector chain in front of the max level: appends a transform's
// envelope when one pays and returns true; false when the caller must code
// the input plainly.
bool wrap(const uint8_t* data, size_t len, Bytes& out);

// Opens a source using a base of the same kind (two safetensors files, two
// zip archives), otherwise as open_bounded(source), within the same budget.
std::optional<Opened> open_against(const uint8_t* src, size_t src_len, const uint8_t* base, size_t base_len);

// The opened form of a container, as the older envelopes describe it.
struct Parts {
    Bytes plain;
    Bytes raw;
    Bytes records;
    uint64_t count = 0;
};

// Tests the container formats in a fixed order; the parts of the first one
// that yields streams, or none. Within the budget of the opening running on
// this thread, when there is one (deflate/budget.h).
std::optional<Parts> open_parts(const uint8_t* data, size_t len, unsigned depth, bool kovrin_only);

// One storage of a PyTorch zip archive.
struct TorchStorage {
    std::string name;
    uint32_t width = 0;
    uint64_t len = 0;
};

// The storages of a PyTorch zip archive; none when it is not one.
std::optional<std::vector<TorchStorage>> torch_storages(const uint8_t* data, size_t len);

namespace legacy {

// Appends the plain payload of every segment of `parts` in order, nested
// containers included; false on any failure (the output is then the
// caller's to discard).
bool collect_v013(const Parts& parts, Bytes& out);

}  // namespace legacy

// The inflated content of the streams of `parts` that correction data
// rebuilds, joined in order: the inflated bytes, the JPEG of a stream that
// holds a packed JPEG, the rebuilt bytes of a nested container; other
// segments add nothing. None on any failure.
std::optional<Bytes> joined_stream_content(const Parts& parts);

}  // namespace zarn::deflate
