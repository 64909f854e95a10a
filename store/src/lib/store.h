// The store object behind a C handle: entries replayed from the index log,
// the name map, the fingerprint table, small objects waiting to be packed,
// the backend and the writer.
//
// A handle is used by one thread at a time; the store takes no lock of its
// own. Nothing coordinates two handles on one directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "lib/backend.h"
#include "lib/index_log.h"
#include "lib/io_error.h"
#include "lib/table.h"
#include "lib/writer.h"

namespace zarn_store {

// The store level, as the C interface numbers it minus 3.
inline constexpr uint8_t kLevelDefault = 0;
inline constexpr uint8_t kLevelUltra = 1;
inline constexpr uint8_t kLevelCold = 2;

// A small object waiting for the next flush to pack it.
struct Pending {
    uint32_t id;
    zarn::Bytes bytes;
};

class Store {
public:
    // Opens the store directory `dir` (creating it) over `backend`: opens the
    // table, replays `index`, starts the writer.
    static Result<std::unique_ptr<Store>> open_with(std::string dir, std::unique_ptr<Backend> backend);

    // Flushes (the result is discarded: a close cannot report it), then
    // releases the fields; the writer goes last, writing what is still queued.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Waits for the writer, packs and writes the pending small objects, syncs
    // the table.
    Status flush();

    std::optional<uint32_t> id_of(std::string_view name) const;
    uint64_t count() const { return entries.size(); }

    static std::string key(uint32_t id) { return object_key(id); }
    static std::string line(const Entry& e) { return index_line(e); }
    static Status append_index(const std::string& dir, const Entry& e) { return append_lines(dir, line(e)); }

    // Declared first so that it is destroyed last: its release writes what is
    // still queued, and the fields before it are gone by then.
    std::unique_ptr<Writer> writer;
    std::string dir;
    std::shared_ptr<Backend> backend;
    std::vector<Entry> entries;
    Table table;
    NameMap names;
    std::vector<Pending> pending;
    uint64_t pending_bytes = 0;
    uint8_t level = kLevelDefault;

private:
    Store(std::unique_ptr<Writer> w, std::string d, std::shared_ptr<Backend> b, Table t)
        : writer(std::move(w)), dir(std::move(d)), backend(std::move(b)), table(std::move(t)) {}
};

}  // namespace zarn_store
