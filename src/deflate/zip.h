// Zip archives (Zip64 and PyTorch checkpoints among them): the directory
// reader, the opener that describes their entries (against an earlier
// version of the archive when one is given), and the safetensors opener
// that shares its tensor planes.
//
// Entries and names are views of the archive's bytes, which must outlive
// them; names are compared as raw bytes and never decoded or used as paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "../torchzip.h"
#include "records.h"

namespace zarn::deflate {

// One entry of the central directory, checked against its local header.
struct ZipEntry {
    uint64_t start = 0;  // first data byte, after the local header, name and extra field
    uint64_t end = 0;    // start + compressed size
    uint64_t method = 0;
    uint64_t flags = 0;
    uint64_t name_at = 0;  // the name inside the central directory header
    uint64_t name_len = 0;

    bool operator==(const ZipEntry&) const = default;
};

// The entries by local header offset; none when the end record, the Zip64
// records or the central directory cannot be read, or when entries overlap
// or do not point at local headers. Every range given lies in the archive.
std::optional<std::vector<ZipEntry>> zip_entries(View archive);

// The entries with their names (views of the archive), as the pickle walk
// and the storage keys take them.
std::vector<torchzip::Entry> named_entries(View archive, const std::vector<ZipEntry>& entries);

// A name after its first '/', or the whole name without one: storages of
// two checkpoints whose top directories differ share their keys.
std::string_view storage_key(std::string_view name);

// Describes the entries of a zip archive on `builder` (positioned at its
// start), deflated entries re-created, stored containers opened, tensor
// storages in planes (against `base`'s storage of the same key when that
// pays); an archive whose directory cannot be read is walked header by
// header. None when no entry became a record. At depth 0 the entries are
// opened on the worker pool; the result does not depend on it.
std::optional<Parts> open_zip_against(View archive, std::optional<View> base, Builder builder);

// The length test of a safetensors file: a header length n of 2 ..
// 104,857,600 bytes with n + 8 within the data, and '{' at offset 8.
bool safetensors_signed(View data);

// Every tensor of at least 64 bytes and a whole number of elements in
// planes, against `base`'s tensor of the same name, width and length when
// that pays; 1-byte tensors only against a base. None when the file is no
// well-formed safetensors file or no tensor became a record.
std::optional<Parts> open_safetensors_against(View file, std::optional<View> base, Builder builder);

}  // namespace zarn::deflate
