// Opening: the container test that decides which walker describes an input,
// and the walks of gzip files, bare zlib streams, PDF files and tar archives.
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

}  // namespace zarn::deflate
