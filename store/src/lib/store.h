// The store object behind a C handle: entries replayed from the index log,
// the name map, the fingerprint table, small objects waiting to be packed,
// the backend and the writer.
//
// A handle is used by one thread at a time; the store takes no lock of its
// own. A handle holds its directory exclusively while it is open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "lib/backend.h"
#include "lib/cache.h"
#include "lib/file.h"
#include "lib/index_log.h"
#include "lib/io_error.h"
#include "lib/table.h"
#include "lib/writer.h"

namespace zarn_store {

// The store level, as the C interface numbers it minus 3.
inline constexpr uint8_t kLevelDefault = 0;
inline constexpr uint8_t kLevelUltra = 1;
inline constexpr uint8_t kLevelCold = 2;

// A stored object similar to a new one: its id, its share of the new
// object's fingerprint votes and the part of those fingerprints it holds.
struct Candidate {
    uint32_t id;
    double share;
    double holds;
};

// The best candidate first, then at most one more; and the part of the new
// object's fingerprints that some live stored object holds.
struct Scored {
    std::vector<Candidate> list;
    double coverage = 0;
};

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

    // Stores an object under a name; the new id. Objects under 256 KiB wait
    // in `pending` for the next flush; larger ones are encoded (as a delta
    // against a similar stored object, or alone) and queued to the writer.
    Result<uint32_t> put_bytes(std::string_view name, zarn::Bytes bytes);
    // The same with the caller's bytes, which must stay unchanged until it
    // returns: a large object is encoded from them and copied only for the
    // cache, after the encoding, so that the put never holds two copies
    // beside the encoder's working memory.
    Result<uint32_t> put_view(std::string_view name, std::span<const uint8_t> data);
    // The exact bytes of an object.
    Result<zarn::Bytes> get(uint32_t id);
    // The same without a copy: a view that stays valid while `keep` lives
    // (a cached object), or until the store changes (pending objects and
    // pack members).
    struct View {
        std::span<const uint8_t> bytes;
        std::shared_ptr<Cached> keep;
    };
    // With `keep_chain` false, the bases a fetch decoded on the way leave the
    // cache again before the view is returned (the host's get: its copy of
    // the object must not come on top of the object and its base).
    Result<View> view(uint32_t id, bool keep_chain = true);
    // The decoded form of a large object, from the cache or by fetching and
    // decoding its chain of bases (at most 5 objects), each of which is
    // cached unless `keep_chain` is false.
    Result<std::shared_ptr<Cached>> fetch(uint32_t id, bool keep_chain = true);
    void remember(uint32_t id, std::shared_ptr<Cached> object) { cache.remember(id, std::move(object)); }
    // Scores the stored objects that hold the new object's fingerprints.
    Scored candidates(const std::vector<uint64_t>& fingerprints) const;
    // Rewrites an over-deep root (depth 4 or more) alone or as a delta
    // against a shallow ancestor. The writer must be drained.
    Status shorten(uint32_t root);
    // A base the put could not fetch (with the error it met): fails only with
    // the writer's recorded error; a missing or damaged base leaves the table.
    Status set_aside(uint32_t id, const Error& e);

    std::optional<uint32_t> id_of(std::string_view name) const;

    // Maintenance. All but stats drain the writer first and fail with its
    // recorded error.
    struct Totals {
        uint64_t raw = 0;
        uint64_t stored = 0;
    };
    struct Verified {
        uint64_t read = 0;
        std::vector<std::pair<uint32_t, std::string>> failures;
    };
    // Raw bytes of the live objects; stored bytes of the live objects and of
    // the deleted ones whose stored object still exists.
    Totals stats();
    // Marks the object deleted in the log; removes nothing.
    Status delete_object(uint32_t id);
    // Rewrites a delta as an object stored alone.
    Status rebase(uint32_t id);
    // Reads back every live object except packs.
    Verified verify();
    // Removes from the backend every object no live object needs; the bytes
    // freed.
    Result<uint64_t> compact();
    uint64_t count() const { return entries.size(); }

    static std::string key(uint32_t id) { return object_key(id); }
    static std::string line(const Entry& e) { return index_line(e); }
    static Status append_index(const std::string& dir, const Entry& e) { return append_lines(dir, line(e)); }

    // The directory's lock, released only after the writer has written what
    // was still queued.
    DirLock lock;
    // Destroyed after every field but the lock: its release writes what is
    // still queued, and the fields declared after it are gone by then.
    std::unique_ptr<Writer> writer;
    std::string dir;
    std::shared_ptr<Backend> backend;
    Entries entries;
    Table table;
    NameMap names;
    std::vector<Pending> pending;
    uint64_t pending_bytes = 0;
    std::optional<std::pair<uint32_t, std::vector<zarn::Bytes>>> last_pack;
    ObjectCache cache;
    uint8_t level = kLevelDefault;
    // Set when the log line of a rewrite, a rebase or a deletion was lost, or
    // a fetch found an object stored differently from what its log line says:
    // the log no longer tells which objects are needed, so compaction must
    // wait for a reopen.
    bool log_behind = false;

private:
    // `owned`, when not null, holds the bytes of `data` and may be taken.
    Result<uint32_t> put(std::string_view name, std::span<const uint8_t> data, zarn::Bytes* owned);

    Store(DirLock l, std::unique_ptr<Writer> w, std::string d, std::shared_ptr<Backend> b, Table t)
        : lock(std::move(l)), writer(std::move(w)), dir(std::move(d)), backend(std::move(b)), table(std::move(t)) {}
};

}  // namespace zarn_store
