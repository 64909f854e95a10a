// Decoded objects shared by reference count: the object cache's entries,
// and the bases the put path encodes against.
//
// A Cached object's bytes never change after construction; its anchor index
// and plain form are run-once cells, built by whichever thread asks first
// while the others wait, so it may be read from any number of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bytes.h"
#include "lib/base_index.h"

namespace zarn_store {

// A container's embedded streams laid open, with their anchor index.
struct Plain {
    zarn::Bytes bytes;
    zarn::BaseIndex index;
};

class Cached {
public:
    explicit Cached(zarn::Bytes bytes) : bytes_(std::move(bytes)) {}
    // With the index already known (it must be the bytes' own).
    Cached(zarn::Bytes bytes, zarn::BaseIndex index) : bytes_(std::move(bytes)) {
        std::call_once(index_once_, [&] { index_ = std::move(index); });
    }
    Cached(const Cached&) = delete;
    Cached& operator=(const Cached&) = delete;

    const zarn::Bytes& bytes() const { return bytes_; }
    // The sparse-anchor index of the bytes, built on first use.
    const zarn::BaseIndex& index() const;
    // The bytes opened as a container, with their index; none when they hold
    // no embedded streams. Built on first use.
    const std::optional<Plain>& plain() const;

private:
    zarn::Bytes bytes_;
    mutable std::once_flag index_once_;
    mutable zarn::BaseIndex index_;
    mutable std::once_flag plain_once_;
    mutable std::optional<Plain> plain_;
};

// Decoded objects by id, oldest first, within a byte budget on their bytes.
class ObjectCache {
public:
    static constexpr uint64_t kBudget = uint64_t{1} << 32;

    explicit ObjectCache(uint64_t budget = kBudget) : budget_(budget) {}

    std::shared_ptr<Cached> find(uint32_t id) const;
    // Adds the object under id, replacing an older one of that id and
    // evicting the oldest until it fits. An object above the budget is not
    // kept. A hit does not refresh an entry: the cache is first in, first out.
    void remember(uint32_t id, std::shared_ptr<Cached> object);
    // Drops every entry for which `keep` is false.
    template <class Keep>
    void retain(Keep&& keep) {
        std::deque<std::pair<uint32_t, std::shared_ptr<Cached>>> kept;
        for (auto& e : entries_) {
            if (keep(e.first)) {
                kept.push_back(std::move(e));
            } else {
                bytes_ -= e.second->bytes().size();
            }
        }
        entries_ = std::move(kept);
    }

    size_t size() const { return entries_.size(); }
    uint64_t bytes() const { return bytes_; }
    std::vector<uint32_t> ids() const;

private:
    uint64_t budget_;
    uint64_t bytes_ = 0;
    std::deque<std::pair<uint32_t, std::shared_ptr<Cached>>> entries_;
};

}  // namespace zarn_store
