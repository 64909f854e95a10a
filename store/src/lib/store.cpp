// Opening and releasing a store: directory, table, replay, writer.
#include "lib/store.h"

#include "lib/file.h"

namespace zarn_store {

Result<std::unique_ptr<Store>> Store::open_with(std::string dir, std::unique_ptr<Backend> backend) {
    ZARN_STORE_CHECK(create_dirs(dir));
    // One handle per directory: two would append to one log and hand out
    // the same ids. Under the lock, temporaries of the store's own names
    // can only be leftovers of a killed process.
    ZARN_STORE_TRY(DirLock lock, DirLock::take(dir));
    remove_stale_temporaries(dir);
    ZARN_STORE_TRY(Table table, Table::open(dir + "/table"));
    std::shared_ptr<Backend> shared(std::move(backend));
    // A writer exists from here on so that a failed open releases the store
    // exactly as a close does.
    auto provisional = std::make_unique<Writer>(shared, dir, 0);
    std::unique_ptr<Store> s(new Store(std::move(lock), std::move(provisional), dir, shared, std::move(table)));

    ZARN_STORE_TRY(auto text, read_index(s->dir));
    if (text) {
        ZARN_STORE_TRY(auto entries, replay(*text));
        s->entries = std::move(entries);
        s->names = build_names(s->entries);
    }
    s->writer = std::make_unique<Writer>(shared, s->dir, static_cast<uint32_t>(s->entries.size()));
    ZARN_STORE_CHECK(compute_roots(s->entries));
    return s;
}

Store::~Store() { (void)flush(); }

std::optional<uint32_t> Store::id_of(std::string_view name) const {
    auto it = names.find(std::string(name));
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace zarn_store
