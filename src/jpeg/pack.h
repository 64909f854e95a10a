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

// The most the coefficient planes of a file of `len` bytes may take for it
// to be packed: 64 times its length and 64 MiB (a block of 8 x 8
// coefficients takes 128 bytes). A flat image can code millions of blocks
// in two bits each, and packing it would cost hundreds of times its length
// (restoring it too); such a file is left to plain coding. zarn.h states
// the bound.
uint64_t most_plane_bytes(uint64_t len);

// The ZJPG stream of a sequential Huffman-coded JPEG file; none when the
// file is not one the codec re-creates exactly, or its planes would take
// more than most_plane_bytes.
std::optional<Bytes> pack(std::span<const uint8_t> input);

// The file a ZJPG stream encodes, which its caller recorded as `recorded_len`
// bytes long: nothing larger is built (planes, header blob or output); none
// on any damage the stream shows. Bytes after the last model stream are not
// read; `end`, when given, receives where they begin.
std::optional<Bytes> unpack(std::span<const uint8_t> stream, uint64_t recorded_len, size_t* end = nullptr);

}  // namespace zarn::jpg
