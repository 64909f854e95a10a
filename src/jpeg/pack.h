// The ZJPG stream: a JPEG file as its header blob (the file without its
// scans' entropy-coded data, stored as is or compressed), the pad records of
// its scans and the coefficient model's band streams. A stream is made only
// after it has been unpacked to the identical file.
//
//   "ZJPG", header mode (0 as is, 1 compressed), varint L, L bytes of header,
//   varint S, per scan: varint R, R x (varint restart index, pad byte),
//   varint N, N varint stream lengths, the N streams back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bytes.h"

namespace zarn::jpg {

// Appends v as an unsigned LEB128 varint, as the ZJPG stream and the
// "ZARNJPEG" envelope store their numbers.
void put_varint(Bytes& out, uint64_t v);

// The ZJPG stream of a sequential Huffman-coded JPEG file; none when the
// file is not one the codec re-creates exactly.
std::optional<Bytes> pack(std::span<const uint8_t> input);

// The file a ZJPG stream encodes, which its caller recorded as `recorded_len`
// bytes long: nothing larger is built (planes, header blob or output); none
// on any damage the stream shows. Bytes after the last model stream are not
// read; `end`, when given, receives where they begin.
std::optional<Bytes> unpack(std::span<const uint8_t> stream, uint64_t recorded_len, size_t* end = nullptr);

}  // namespace zarn::jpg
