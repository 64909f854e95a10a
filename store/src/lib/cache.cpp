// The object cache and the run-once cells of a cached object.
#include "lib/cache.h"

#include "deflate.h"

namespace zarn_store {

const zarn::BaseIndex& Cached::index() const {
    // Runs once per object even when several threads ask at once; the constructor given an index
    // completes this flag itself, so there the lambda never runs.
    std::call_once(index_once_, [&] { index_ = zarn::BaseIndex(bytes_); });
    return index_;
}

const std::optional<Plain>& Cached::plain() const {
    std::call_once(plain_once_, [&] {
        auto opened = zarn::deflate::open_with(bytes_.data(), bytes_.size(), false);
        // When the bytes do not open, plain_ stays empty and, since call_once finished normally,
        // every later call returns none without retrying.
        if (!opened) return;
        Plain p{std::move(opened->data), zarn::BaseIndex()};
        // Indexes the opened bytes held in p, not the stored bytes_.
        p.index = zarn::BaseIndex(p.bytes);
        plain_ = std::move(p);
    });
    return plain_;
}

std::shared_ptr<Cached> ObjectCache::find(uint32_t id) const {
    for (const auto& [held, object] : entries_) {
        if (held == id) return object;
    }
    return nullptr;
}

void ObjectCache::remember(uint32_t id, std::shared_ptr<Cached> object) {
    const uint64_t len = object->bytes().size();
    if (len > budget_) return;
    // Dropping an older entry of the same id first takes its size off bytes_, so a replacement is
    // not counted twice.
    retain([id](uint32_t held) { return held != id; });
    // Oldest first: with budget 100 and entries 60 then 30, adding 40 evicts the 60, leaving 70.
    while (!entries_.empty() && bytes_ + len > budget_) {
        bytes_ -= entries_.front().second->bytes().size();
        entries_.pop_front();
    }
    bytes_ += len;
    entries_.emplace_back(id, std::move(object));
}

std::vector<uint32_t> ObjectCache::ids() const {
    std::vector<uint32_t> out;
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

}  // namespace zarn_store
