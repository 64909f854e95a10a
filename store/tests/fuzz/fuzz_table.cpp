// Any bytes as the fingerprint table file: opening refuses or maps it, and
// lookups and inserts stay inside the mapping and end.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bytes.h"
#include "lib/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Huge claimed capacities are refused by length; keep the files small.
    if (size > (1u << 16)) return 0;
    // In memory where the system has it: every grown table is synced, and a
    // sync to disk costs more than the run.
    static const std::string path = [] {
        std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/zarn-fuzz-table-XXXXXX" : "/tmp/zarn-fuzz-table-XXXXXX";
        int fd = ::mkstemp(tmpl.data());
        if (fd >= 0) ::close(fd);
        return tmpl;
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    auto t = zarn_store::Table::open(path);
    if (!t.ok()) return 0;
    for (size_t i = 0; i + 8 <= size && i < 256; i += 8) {
        uint64_t fp = zarn::load_u64le(data + i);
        (void)t->lookup(fp);
        if (!t->insert(fp, static_cast<uint32_t>(i)).ok()) break;
        auto ids = t->lookup(fp);
        bool found = false;
        for (uint32_t id : ids) found |= id == i;
        if (!found && ids.size() < zarn_store::Table::kMaxPerFingerprint) std::abort();
    }
    return 0;
}
