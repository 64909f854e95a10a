// Byte strings numbered in order of first appearance: key paths of JSON lines
// and log-line templates. The strings live back to back in one arena and are
// found through an open-addressing table, so a lookup of a string already
// present copies nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../bytes.h"
#include "hash.h"

namespace zarn::record {

class BytesMap {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    size_t size() const { return entries_.size(); }

    // The number of the string, or NONE when it is not present.
    uint32_t find(const uint8_t* p, size_t n) const { return find(p, n, FxHasher::hash(p, n)); }

    // The number of the string, adding it as the next number when it is new
    // and fewer than `limit` strings are present; NONE when it is new and the
    // map is full. `added` tells whether it was added.
    uint32_t find_or_add(const uint8_t* p, size_t n, size_t limit, bool& added) {
        added = false;
        const uint64_t h = FxHasher::hash(p, n);
        const uint32_t found = find(p, n, h);
        if (found != NONE || entries_.size() >= limit) return found;
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        size_t k = static_cast<size_t>(h) & (slots_.size() - 1);
        while (slots_[k] != 0) k = (k + 1) & (slots_.size() - 1);
        entries_.push_back({h, arena_.size(), n});
        append(arena_, p, n);
        slots_[k] = static_cast<uint32_t>(entries_.size());
        added = true;
        return static_cast<uint32_t>(entries_.size() - 1);
    }

    // The bytes of string `id`; valid until the next addition.
    const uint8_t* data(uint32_t id) const { return arena_.data() + entries_[id].off; }
    size_t len(uint32_t id) const { return entries_[id].len; }

private:
    struct Entry {
        uint64_t hash;
        size_t off, len;
    };

    uint32_t find(const uint8_t* p, size_t n, uint64_t h) const {
        if (slots_.empty()) return NONE;
        const size_t mask = slots_.size() - 1;
        for (size_t k = static_cast<size_t>(h) & mask; slots_[k] != 0; k = (k + 1) & mask) {
            const Entry& e = entries_[slots_[k] - 1];
            if (e.hash == h && e.len == n && (n == 0 || std::memcmp(arena_.data() + e.off, p, n) == 0)) {
                return slots_[k] - 1;
            }
        }
        return NONE;
    }

    void grow() {
        std::vector<uint32_t> slots(std::max<size_t>(64, slots_.size() * 2), 0);
        const size_t mask = slots.size() - 1;
        for (size_t i = 0; i < entries_.size(); ++i) {
            size_t k = static_cast<size_t>(entries_[i].hash) & mask;
            while (slots[k] != 0) k = (k + 1) & mask;
            slots[k] = static_cast<uint32_t>(i + 1);
        }
        slots_.swap(slots);
    }

    std::vector<uint32_t> slots_;  // entry number + 1, 0 when empty
    std::vector<Entry> entries_;
    Bytes arena_;
};

}  // namespace zarn::record
