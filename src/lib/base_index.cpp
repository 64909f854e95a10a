/*
 * Builds the base's anchor index by fingerprinting fixed-size regions of the base in parallel,
 * each region's anchors going to its own slot, then joining the slots and sorting them so that
 * find can binary-search by fingerprint. from_anchors skips the scan and only sorts what the
 * caller supplies.
 */
#include "base_index.h"

#include <algorithm>
#include <mutex>

namespace zarn {

BaseIndex::BaseIndex(std::span<const uint8_t> base, size_t workers) {
    const uint64_t len = base.size();
    // Ceiling division: a base one byte longer than 16 MiB gives two regions; an empty base gives
    // none and leaves pairs_ empty.
    const size_t regions = static_cast<size_t>((len + kRegion - 1) / kRegion);
    if (regions == 0) return;

    struct Slot {
        std::mutex lock;
        std::vector<ldm::Anchor> list;
    };
    std::vector<Slot> slots(regions);

    par_units(
        regions,
        [&](size_t k) {
            // The 32 bytes of overlap let every position of the region start
            // a window, and no position is seen by two regions.
            const uint64_t start = k * kRegion;
            const uint64_t end = std::min(len, start + kRegion + 32);
            std::vector<ldm::Anchor> list;
            list.reserve(static_cast<size_t>((end - start) / 1024));
            // Passing start makes each anchor's offset absolute in the base rather than relative
            // to its region.
            ldm::sparse_anchors(base.data() + start, static_cast<size_t>(end - start), start, list);
            std::lock_guard<std::mutex> guard(slots[k].lock);
            slots[k].list = std::move(list);
        },
        workers);

    size_t total = 0;
    for (const Slot& s : slots) total += s.list.size();
    // Reserving the exact total means the inserts below never reallocate.
    pairs_.reserve(total);
    for (Slot& s : slots) {
        pairs_.insert(pairs_.end(), s.list.begin(), s.list.end());
        // Swapping with an empty vector frees each slot's list as soon as it is copied, not when
        // slots goes out of scope.
        std::vector<ldm::Anchor>().swap(s.list);
    }
    // Offsets are unique, so the order is total and any sort gives it.
    std::sort(pairs_.begin(), pairs_.end());
}

BaseIndex BaseIndex::from_anchors(std::vector<ldm::Anchor> anchors) {
    BaseIndex index;
    index.pairs_ = std::move(anchors);
    // The same sort as the constructor, so any input order gives the same index.
    std::sort(index.pairs_.begin(), index.pairs_.end());
    return index;
}

std::span<const ldm::Anchor> BaseIndex::find(uint64_t fingerprint) const {
    // Both bounds compare the fingerprint alone, so [lo, hi) holds every anchor with that
    // fingerprint; when there is none, lo equals hi and the span is empty.
    auto lo = std::lower_bound(pairs_.begin(), pairs_.end(), fingerprint,
                               [](const ldm::Anchor& a, uint64_t f) { return a.fingerprint < f; });
    auto hi = std::upper_bound(lo, pairs_.end(), fingerprint,
                               [](uint64_t f, const ldm::Anchor& a) { return f < a.fingerprint; });
    return {lo, hi};
}

}  // namespace zarn
