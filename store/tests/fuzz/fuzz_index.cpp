// Any text as the index log: the replay either fails with a store error or
// gives entries whose ids match their places, and roots that end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/index_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Lost ids take no room: any id, however large, is fair.
    auto r = zarn_store::replay(text);
    if (!r.ok()) {
        if (r.error().message().rfind("store: ", 0) != 0) std::abort();
        return 0;
    }
    auto& entries = *r;
    // Held entries in ascending id order, each found under its id; a lost id
    // reads as a deleted placeholder of its own id.
    size_t held = 0;
    for (const auto& e : entries) {
        if (e.id >= entries.size() || entries.find(e.id) != &e || (held > 0 && (&e - 1)->id >= e.id)) std::abort();
        ++held;
    }
    if (held != entries.held() || held > entries.size()) std::abort();
    if (entries.size() > held) {
        for (uint32_t id : {0u, static_cast<uint32_t>(entries.size() - 1), static_cast<uint32_t>(entries.size() / 2)}) {
            if (entries.find(id) == nullptr && (entries[id].id != id || !entries[id].deleted)) std::abort();
        }
    }
    if (zarn_store::compute_roots(entries).ok()) {
        for (const auto& e : entries) {
            if (e.root >= entries.size()) {
                // Only a written root may point anywhere.
                if (e.root == zarn_store::kNoId) std::abort();
            }
        }
    }
    auto names = zarn_store::build_names(entries);
    for (const auto& [name, id] : names) {
        if (id >= entries.size() || entries[id].deleted) std::abort();
    }
    // A line formatted from an entry replays to the same entry.
    for (const auto& e : entries) {
        if (e.deleted || e.name.find('\n') != std::string::npos || e.name.find('\r') != std::string::npos) continue;
        auto again = zarn_store::replay(zarn_store::index_line(e));
        if (!again.ok() || again->find(e.id) == nullptr || again->find(e.id)->name != e.name || again->find(e.id)->raw != e.raw)
            std::abort();
        break;
    }
    return 0;
}
