// Opening: the container test that decides which walker describes an input,
// and the walks of gzip files, bare zlib streams, PDF files, tar archives,
// PNG images, zstd frames and Parquet files.
// A walk is one call on one thread; at the top level the PDF and tar walks
// open their streams and members on the worker pool.
#pragma once

#include <optional>

#include "records.h"

namespace zarn::deflate {

// The zlib streams between "stream" and "endstream" of a PDF, each with its
// Adler-32 and whitespace, described in place; the rest in gaps.
std::optional<Parts> open_pdf(View data, unsigned depth, bool kovrin_only);

// The regular members of a tar archive that are containers or JPEG images,
// described in place; the rest in gaps.
std::optional<Parts> open_tar(View data, unsigned depth, bool kovrin_only);

// The zlib header test: deflate method, a window of at most 32 KiB, no preset
// dictionary and the check bits.
bool zlib_header(uint8_t cmf, uint8_t flg);
// The window bits that a zlib header's first byte names (8 + CINFO).
inline uint8_t zlib_window(uint8_t cmf) { return static_cast<uint8_t>(8 + (cmf >> 4)); }

// A PNG image's first IDAT run as one record that re-creates its zlib stream
// and keeps its chunk lengths and stored CRCs; none when the engine (reflate,
// or the kovrin engine alone with kovrin_only) refuses the stream.
std::optional<Parts> open_png(View data, unsigned depth, bool kovrin_only);

// A whole input that is one zstd frame a recipe re-creates; its content is
// opened one level deeper when it is a container.
std::optional<Parts> open_zstd(View data, unsigned depth, bool kovrin_only);

// The SNAPPY and ZSTD pages of a Parquet file that a recipe re-creates, each
// as its content or its page model; page headers and the rest in gaps.
std::optional<Parts> open_parquet(View data, unsigned depth, bool kovrin_only);

}  // namespace zarn::deflate
