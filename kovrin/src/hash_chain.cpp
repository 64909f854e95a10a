// The memory of the hash chains and their renumbering.
#include "hash_chain.h"

#include <cstring>
#include <new>

namespace kovrin::hash_chain {

TableBlock::TableBlock(size_t arrays) {
    const size_t bytes = arrays * 65536 * sizeof(uint16_t);
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    block_.reset(static_cast<uint16_t*>(p));
}

void HashTable::reshift() const {
    // Saturating subtraction, written so that it vectorises.
    for (uint32_t i = 0; i < heads; ++i) {
        const uint16_t v = head[i];
        head[i] = v >= RESHIFT ? uint16_t(v - RESHIFT) : 0;
    }
    // Entries from 33280 on are never read before they are written again.
    if (chain != nullptr) {
        for (uint32_t i = 0; i < 65536 - RESHIFT; ++i) {
            const uint16_t v = chain[i + RESHIFT];
            chain[i] = v >= RESHIFT ? uint16_t(v - RESHIFT) : 0;
        }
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
        for (uint16_t& v : lanes) v = v >= RESHIFT ? uint16_t(v - RESHIFT) : 0;
        std::memcpy(links + i, lanes, sizeof lanes);
    }
}

}  // namespace kovrin::hash_chain
