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
    for (uint32_t i = 0; i < 65536; ++i) {
        const uint16_t v = head[i];
        head[i] = v >= RESHIFT ? uint16_t(v - RESHIFT) : 0;
    }
    // Entries from 33280 on are never read before they are written again.
    // A skip link falls out exactly when the link it passes over does, or
    // earlier, so the same subtraction keeps skip[p] = chain[chain[p]].
    for (uint32_t i = 0; i < 65536 - RESHIFT; ++i) {
        const uint16_t v = chain[i + RESHIFT];
        chain[i] = v >= RESHIFT ? uint16_t(v - RESHIFT) : 0;
    }
    if (skip == nullptr) return;
    for (uint32_t i = 0; i < 65536 - RESHIFT; ++i) {
        const uint16_t v = skip[i + RESHIFT];
        skip[i] = v >= RESHIFT ? uint16_t(v - RESHIFT) : 0;
    }
}

}  // namespace kovrin::hash_chain
