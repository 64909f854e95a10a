// The pickle walk of PyTorch archives on any bytes, and the entry widths of an
// archive whose pickle they are: bounded, and widths only where the rules
// allow them.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "torchzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zarn::torchzip;
    auto widths = storage_widths(data, size);
    // Entries name views of the archive's bytes: the names live here.
    std::deque<std::string> names;
    std::vector<Entry> entries = {{"m/data.pkl", 0, size, 0}};
    if (widths)
        for (const auto& [key, w] : *widths) {
            (void)w;
            const std::string& name = names.emplace_back("m/data/" + key);
            entries.push_back({name, size / 3, size, 0});
            entries.push_back({name, size, size / 2, 0});
        }
    auto e = entry_widths(data, size, entries);
    if (e.has_value() != widths.has_value()) std::abort();
    if (!e) return 0;
    if (e->size() != entries.size() || (*e)[0] != 0) std::abort();
    for (size_t i = 0; i < e->size(); ++i) {
        const uint64_t w = (*e)[i];
        if (w == 0) continue;
        const uint64_t len = entries[i].end - entries[i].start;
        if (w < 2 || w > 8 || len < 64 || len % w != 0 || entries[i].start > entries[i].end) std::abort();
    }
    return 0;
}
