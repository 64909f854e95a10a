// Any text as the index log of a store whose objects are gone: the open
// refuses it or gives a store whose totals, verify, delete, rebase and
// compaction end without reading outside their entries.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lib/local.h"
#include "lib/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // One entry per id up to the highest: keep ids small for the memory limit.
    size_t run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 5) return 0;
    }
    // In memory where the system has it: the store syncs what it writes.
    static const std::string dir = [] {
        std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/zarn-fuzz-maintenance-XXXXXX"
                                                          : "/tmp/zarn-fuzz-maintenance-XXXXXX";
        const char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) std::abort();
        return std::string(made);
    }();
    std::error_code ec;
    std::filesystem::remove_all(dir + "/objects", ec);
    std::filesystem::create_directories(dir + "/objects", ec);
    // The table is kept from run to run: none of these operations puts, so
    // it stays as the first open made it.
    FILE* f = std::fopen((dir + "/index").c_str(), "wb");
    if (f == nullptr) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    auto opened = zarn_store::Store::open_with(dir, std::make_unique<zarn_store::LocalBackend>(dir + "/objects"));
    if (!opened.ok()) return 0;
    zarn_store::Store& s = **opened;
    const uint32_t n = static_cast<uint32_t>(s.count());
    (void)s.stats();
    auto v = s.verify();
    if (v.read + v.failures.size() > n) std::abort();
    for (uint32_t id = 0; id < n && id < 64; ++id) (void)s.rebase(id);
    // Every stored object is gone: nothing can be freed.
    auto freed = s.compact();
    if (freed.ok() && *freed != 0) std::abort();
    if (n > 0) (void)s.delete_object(n / 2);
    (void)s.delete_object(n);
    return 0;
}
