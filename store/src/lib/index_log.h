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

// The entries of a store, one per id below size(). Lost ids take no room:
// a log whose one line names id 20,000,000 holds one entry, not twenty
// million placeholders, so that memory follows the log and not its largest
// id. A lost id reads as its placeholder (kept once it has been asked for,
// so that references to it stay valid); iteration visits only the ids that
// a line or a put gave an entry, in id order. Not for concurrent use.
class Entries {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The entry of an id below size().
    const Entry& operator[](uint32_t id) const;
    Entry& operator[](uint32_t id);
    // The held entry of an id; none for a lost id or one not below size().
    const Entry* find(uint32_t id) const;
    // Its position in iteration order; none as for find.
    std::optional<size_t> position(uint32_t id) const;

    // Appends the entry of id size().
    void push_back(Entry e);
    // Appends id size() as a lost id.
    void push_lost() { ++count_; }

    std::vector<Entry>::iterator begin() { return held_.begin(); }
    std::vector<Entry>::iterator end() { return held_.end(); }
    std::vector<Entry>::const_iterator begin() const { return held_.begin(); }
    std::vector<Entry>::const_iterator end() const { return held_.end(); }
    // The number of held entries.
    size_t held() const { return held_.size(); }

private:
    friend Result<Entries> replay(std::string_view text);

    std::vector<Entry> held_;  // ascending ids
    size_t count_ = 0;
    mutable std::unordered_map<uint32_t, Entry> lost_;
};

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
Result<Entries> replay(std::string_view text);

// Gives every entry whose root is kNoId the id at the bottom of its base
// links. Fails with "store: index number" when a link leaves the entries or
// the links run in a circle.
Status compute_roots(Entries& entries);

// The name map of freshly replayed entries: each live, non-pack name maps to
// the highest id that carries it.
NameMap build_names(const Entries& entries);

}  // namespace zarn_store
