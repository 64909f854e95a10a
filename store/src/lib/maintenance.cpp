// Maintenance of a store: totals, deletion marks, rebasing a delta into an
// object stored alone, reading everything back, and removing the stored
// objects that no live object needs.
#include <string>
#include <vector>

#include "lib/levels.h"
#include "lib/store.h"

namespace zarn_store {

Store::Totals Store::stats() {
    Totals t;
    for (const Entry& e : entries) {
        if (!e.deleted) {
            t.raw += e.raw;
            t.stored += e.stored;
        } else if (e.stored > 0 && backend->exists(key(e.id))) {
            // Deleted but not yet compacted away: its bytes still take room.
            t.stored += e.stored;
        }
    }
    return t;
}

Status Store::delete_object(uint32_t id) {
    ZARN_STORE_CHECK(writer->drain());
    if (id >= entries.size()) return bad("no such object");
    Entry& e = entries[id];
    if (e.deleted) return {};
    e.deleted = true;
    if (auto it = names.find(e.name); it != names.end() && it->second == id) names.erase(it);
    const std::string d = deletion_line(id);
    if (Status st = append_lines(dir, d); !st.ok()) {
        // Memory calls the object deleted, the log live: a compaction now
        // would remove what the next open still reads.
        log_behind = true;
        return st;
    }
    // A pending object or pack member has no object of its own under its id:
    // its sidecar only records the deletion.
    return write_sidecar(*backend, id, e.pack ? d : line(e) + d);
}

Status Store::rebase(uint32_t id) {
    ZARN_STORE_CHECK(writer->drain());
    if (id >= entries.size()) return bad("no such object");
    {
        const Entry& e = entries[id];
        if (!e.base || e.pack || e.deleted) return {};
    }
    ZARN_STORE_TRY(zarn::Bytes bytes, get(id));
    zarn::Bytes encoded;
    encoded.reserve(bytes.size() / 4 + 1024);
    level_fns(level).rebase(bytes.data(), bytes.size(), encoded);
    ZARN_STORE_CHECK(backend->write(key(id), encoded));
    Entry& e = entries[id];
    e.base.reset();
    e.depth = 0;
    e.root = id;
    e.stored = encoded.size();
    if (Status st = append_index(dir, e); !st.ok()) {
        // The backend holds the object alone, the log its old base: a
        // compaction now would remove a base the next open still names.
        log_behind = true;
        return st;
    }
    return write_sidecar(*backend, id, line(e));
}

Store::Verified Store::verify() {
    Verified v;
    if (Status st = writer->drain(); !st.ok()) v.failures.emplace_back(kNoId, st.error().message());
    // Lost ids are deleted: the held entries are all there is to read.
    for (size_t i = 0; i < entries.held(); ++i) {
        const Entry& e = *(entries.begin() + static_cast<ptrdiff_t>(i));
        if (e.deleted || std::string_view(e.name).starts_with(kPackNamePrefix)) continue;
        const uint32_t id = e.id;
        auto got = view(id);
        if (got.ok()) {
            ++v.read;
        } else {
            v.failures.emplace_back(id, got.error().message());
        }
    }
    return v;
}

Result<uint64_t> Store::compact() {
    ZARN_STORE_CHECK(writer->drain());
    // A rewrite whose line never reached the log: memory and the log name
    // different bases, and removing what either one calls unneeded could
    // leave the other unreadable. Compaction waits for a reopen.
    if (log_behind) return Error::other("store: the index log is behind its objects; reopen before compacting");
    // Marks by position among the held entries: lost ids are deleted, hold
    // no bytes of their own and are never needed.
    const size_t n = entries.size();
    std::vector<uint8_t> needed(entries.held(), 0);
    auto is_needed = [&](uint32_t id) {
        auto p = entries.position(id);
        return p && needed[*p] != 0;
    };
    auto mark = [&](uint32_t id) {
        // Stops at an id already marked and at ids outside the entries, so
        // that a damaged log with looping or dangling links still ends.
        for (auto p = entries.position(id); p && !needed[*p];) {
            needed[*p] = 1;
            const Entry& e = *(entries.begin() + static_cast<ptrdiff_t>(*p));
            if (e.pack && e.pack->pack != kNoId && e.pack->pack < n) {
                if (auto q = entries.position(e.pack->pack)) needed[*q] = 1;
            }
            if (!e.base) break;
            p = entries.position(*e.base);
        }
    };
    for (const Entry& e : entries) {
        const bool pending_entry = e.pack && e.pack->pack == kNoId;
        if (!e.deleted && !pending_entry) mark(e.id);
    }
    uint64_t freed = 0;
    size_t i = 0;
    for (Entry& e : entries) {
        if (needed[i++] || e.pack) continue;
        const std::string k = key(e.id);
        auto len = backend->len(k);
        if (!len) continue;
        ZARN_STORE_CHECK(backend->remove(k));
        freed += *len;
        e.stored = 0;
    }
    cache.retain(is_needed);
    if (last_pack && !is_needed(last_pack->first)) last_pack.reset();
    return freed;
}

}  // namespace zarn_store
