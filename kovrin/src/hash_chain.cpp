// The memory of the hash chains and their renumbering.
#include "hash_chain.h"

#include <cstring>
#include <new>

namespace kovrin::hash_chain {

TableBlock::TableBlock(size_t entries) {
    const size_t bytes = entries * sizeof(uint16_t);
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    block_.reset(static_cast<uint16_t*>(p));
}

namespace {

uint16_t lowered(uint16_t v) { return v >= RESHIFT ? uint16_t(v - RESHIFT) : 0; }

// A windowed table's renumbering: the slot of every position moves with it,
// from j to (j - RESHIFT) AND mask, which is j + 512 (or j itself for 512
// slots), and each of its `lanes` 16-bit entries is lowered. Slots are moved
// a block of 512 at a time, last block first, the last one held aside.
void turn_slots(uint16_t* slots, uint32_t count, uint32_t lanes) {
    constexpr uint32_t block = 512;
    static_assert((0u - RESHIFT) % block == 0);
    const uint32_t turn = (0u - RESHIFT) & (count - 1);
    const size_t entries = size_t(count) * lanes;
    if (turn == 0) {
        for (size_t i = 0; i < entries; ++i) slots[i] = lowered(slots[i]);
        return;
    }
    const size_t step = size_t(block) * lanes;  // entries of a block
    uint16_t last[block * LINK_LANES];
    uint16_t* const end = slots + entries;
    std::memcpy(last, end - step, step * sizeof(uint16_t));
    for (uint16_t* from = end - 2 * step;; from -= step) {
        // Lowered as 16-bit values a cache line at a time, so that it vectorises.
        for (size_t i = 0; i < step; i += 32) {
            uint16_t line[32];
            std::memcpy(line, from + i, sizeof line);
            for (uint16_t& v : line) v = lowered(v);
            std::memcpy(from + step + i, line, sizeof line);
        }
        if (from == slots) break;
    }
    for (size_t i = 0; i < step; ++i) slots[i] = lowered(last[i]);
}

}  // namespace

void HashTable::reshift() const {
    // Saturating subtraction, written so that it vectorises.
    for (uint32_t i = 0; i < 65536; ++i) head[i] = lowered(head[i]);
    if (mask != WHOLE_SLOTS - 1) {
        if (chain != nullptr) turn_slots(chain, slots(), 1);
        if (links != nullptr) turn_slots(reinterpret_cast<uint16_t*>(links), slots(), LINK_LANES);
        return;
    }
    // Entries from 33280 on are never read before they are written again.
    if (chain != nullptr) {
        for (uint32_t i = 0; i < 65536 - RESHIFT; ++i) chain[i] = lowered(chain[i + RESHIFT]);
    }
    if (links == nullptr) return;
    // Each lane lowered alone: a far link falls out exactly when a nearer one
    // does, or earlier, so the lanes stay the chain followed 1 to 4 times.
    // The lanes are copied out as 16-bit values a cache line at a time, so
    // that the same subtraction vectorises.
    constexpr uint32_t line = 8;
    static_assert((65536 - RESHIFT) % line == 0);
    for (uint32_t i = 0; i < 65536 - RESHIFT; i += line) {
        uint16_t lanes[LINK_LANES * line];
        std::memcpy(lanes, links + i + RESHIFT, sizeof lanes);
        for (uint16_t& v : lanes) v = lowered(v);
        std::memcpy(links + i, lanes, sizeof lanes);
    }
}

}  // namespace kovrin::hash_chain
