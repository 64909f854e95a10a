// Any text as the index log: the replay either fails with a store error or
// gives entries whose ids match their places, and roots that end.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/index_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The entry list holds one entry per id up to the highest one by design;
    // keep ids small enough for the fuzzer's memory limit.
    size_t run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 6) return 0;
    }
    auto r = zarn_store::replay(text);
    if (!r.ok()) {
        if (r.error().message().rfind("store: ", 0) != 0) std::abort();
        return 0;
    }
    auto& entries = *r;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id != i) std::abort();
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
        if (!again.ok() || again->back().name != e.name || again->back().raw != e.raw) std::abort();
        break;
    }
    return 0;
}
