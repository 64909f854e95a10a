// Element widths of the tensor storages of a PyTorch zip archive, from a walk
// of its "data.pkl" pickle that executes nothing.
//
// The walk follows only the opcodes such a pickle uses and gives up (none) on
// anything else; it is bounded by the pickle's length in work, memory and
// nesting. Nothing keeps state; any thread may call at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::torchzip {

// One entry of a zip archive as its central directory describes it: the
// name's bytes (a view of the archive, compared as raw bytes), the absolute
// range of its stored data, and its compression method (0 = stored).
struct Entry {
    std::string_view name;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t method = 0;
};

// One width per entry, in order: the element width (2, 4 or 8) of a stored
// tensor storage TOP/data/KEY of at least 64 bytes and a whole number of
// elements, else 0. None when the archive has no stored "data.pkl" (at the
// root or under one directory) or its pickle cannot be walked.
std::optional<std::vector<uint64_t>> entry_widths(const uint8_t* archive, size_t len,
                                                  const std::vector<Entry>& entries);

// A storage key and the element width of its class.
struct StorageWidth {
    std::string key;
    uint64_t width = 0;

    bool operator==(const StorageWidth&) const = default;
};

// Storage keys with their widths, sorted by key, one entry a key.
using Widths = std::vector<StorageWidth>;

// The width of every storage key that a persistent id ("storage", class,
// key, ...) of the pickle names; a later id of the same key wins. None for a
// pickle outside the walked opcodes, without STOP, or beyond the walk's
// bounds.
std::optional<Widths> storage_widths(const uint8_t* pickle, size_t len);

// Element width of a storage class: 2 for half, bfloat16 and short, 4 for
// int and float, 8 for long and double storages, 1 for any other name.
uint64_t width_of(const std::string& class_name);

}  // namespace zarn::torchzip
