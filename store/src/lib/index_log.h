// The index log: the append-only text file `index` whose lines record every
// object and every deletion, the entry each id replays into, and the name map.
//
// The log is the store's commit point: an object exists for later opens once
// its line is in `index`. Lines are only ever appended, whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/io_error.h"

namespace zarn_store {

// The reserved id: no object has it. It marks empty table slots, the pack of
// a small object still waiting to be packed, and a root still to compute.
inline constexpr uint32_t kNoId = 0xFFFFFFFF;

// The name of an id that was handed out but never reached the log.
inline constexpr std::string_view kLostName = "(lost: not flushed)";
// Pack entries are named "pack of <members>" and never enter the name map.
inline constexpr std::string_view kPackNamePrefix = "pack of ";

struct PackLoc {
    uint32_t pack;
    uint32_t member;
    bool operator==(const PackLoc&) const = default;
};

// The record of one id: the fields of its last object line and whether a
// deletion line names it.
struct Entry {
    uint32_t id = 0;
    std::string name;
    std::optional<uint32_t> base;
    uint64_t depth = 0;
    uint64_t raw = 0;
    uint64_t stored = 0;
    std::optional<PackLoc> pack;
    uint32_t root = 0;
    bool deleted = false;
};

// The placeholder of a lost id.
Entry lost_entry(uint32_t id);

using NameMap = std::unordered_map<std::string, uint32_t>;

// The entry's object line in the written form, newline included.
std::string index_line(const Entry& e);

// The deletion line of an id, newline included.
std::string deletion_line(uint32_t id);

// Appends whole lines (each ending in a newline) to `index` in `dir`,
// creating it with mode 0666 (less the umask). A torn final line left by an
// earlier append is cut off first, and a failed append takes back what it
// wrote. Nothing is synced.
Status append_lines(const std::string& dir, std::string_view lines);

// The text of `index` in `dir`; none when the file does not exist. Fails on
// read errors and on text that is not UTF-8.
Result<std::optional<std::string>> read_index(const std::string& dir);

// Replays the log text into one entry per id. A final line without its
// newline is a torn append and is ignored. Roots of old-form lines stay kNoId
// until `compute_roots`.
Result<std::vector<Entry>> replay(std::string_view text);

// Gives every entry whose root is kNoId the id at the bottom of its base
// links. Fails with "store: index number" when a link leaves the entries or
// the links run in a circle.
Status compute_roots(std::vector<Entry>& entries);

// The name map of freshly replayed entries: each live, non-pack name maps to
// the highest id that carries it.
NameMap build_names(const std::vector<Entry>& entries);

}  // namespace zarn_store
