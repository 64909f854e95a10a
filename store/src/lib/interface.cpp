// The store's C interface: thin adapters from handles and texts to the store
// object, with nothing escaping into the host.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "lib/capi.h"
#include "lib/file.h"
#include "lib/local.h"
#include "lib/store.h"
#include "lib/utf8_text.h"
#include "zarn_store.h"

struct zarn_store_t {
    std::unique_ptr<zarn_store::Store> store;
};

namespace zarn_store {

namespace {

// Runs `body` so that nothing unwinds into the host: running out of memory
// or threads is a failed operation, anything else an internal fault.
template <class R, class F>
R guarded(R fail, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail;
    } catch (const std::length_error&) {
        return fail;
    } catch (const std::system_error&) {
        return fail;
    } catch (...) {
        zarn::panic("unexpected exception inside a store function");
    }
}

// An exactly sized copy owned by the host, released with zarn_free.
bool hand_out(std::span<const uint8_t> bytes, uint8_t** out, size_t* out_len) {
    if (bytes.empty()) {
        *out = zarn::capi::kEmptyPlaceholder;
        *out_len = 0;
        return true;
    }
    auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (p == nullptr) return false;
    std::memcpy(p, bytes.data(), bytes.size());
    *out = p;
    *out_len = bytes.size();
    return true;
}

std::string text_of(const char* s) { return lossy_utf8(std::string_view(s, std::strlen(s))); }

Result<std::unique_ptr<Backend>> backend_for(const std::string& dir, const char* url) {
    if (url != nullptr) return s3::open_backend(text_of(url));
    std::string objects = dir + "/objects";
    ZARN_STORE_CHECK(create_dirs(objects));
    return std::unique_ptr<Backend>(new LocalBackend(objects));
}

}  // namespace

}  // namespace zarn_store

using zarn_store::guarded;

extern "C" {

zarn_store_t* zarn_store_open(const char* dir, const char* url) {
    if (dir == nullptr) return nullptr;
    return guarded<zarn_store_t*>(nullptr, [&]() -> zarn_store_t* {
        std::string d = zarn_store::text_of(dir);
        auto backend = zarn_store::backend_for(d, url);
        if (!backend.ok()) return nullptr;
        auto opened = zarn_store::Store::open_with(d, std::move(*backend));
        if (!opened.ok()) return nullptr;
        return new zarn_store_t{std::move(*opened)};
    });
}

void zarn_store_close(zarn_store_t* store) {
    if (store == nullptr) return;
    guarded<int>(0, [&] {
        delete store;
        return 0;
    });
}

int64_t zarn_store_count(zarn_store_t* store) {
    if (store == nullptr) return -1;
    return static_cast<int64_t>(store->store->count());
}

int32_t zarn_store_set_level(zarn_store_t* store, int32_t level) {
    if (store == nullptr || static_cast<uint32_t>(level) - 3u > 2) return -1;
    store->store->level = static_cast<uint8_t>(level - 3);
    return 0;
}

int64_t zarn_store_put(zarn_store_t* store, const char* name, const uint8_t* data, size_t len) {
    if (store == nullptr || name == nullptr || (data == nullptr && len > 0)) return -1;
    return guarded<int64_t>(-1, [&]() -> int64_t {
        // The host's bytes stay put for the call: the store copies them once
        // it no longer needs the encoder's memory.
        static const uint8_t kNone = 0;
        auto id = store->store->put_view(zarn_store::text_of(name), std::span<const uint8_t>(len > 0 ? data : &kNone, len));
        return id.ok() ? static_cast<int64_t>(*id) : -1;
    });
}

int32_t zarn_store_get(zarn_store_t* store, uint32_t id, uint8_t** out, size_t* out_len) {
    if (store == nullptr || out == nullptr || out_len == nullptr) return -1;
    return guarded<int32_t>(-2, [&]() -> int32_t {
        zarn_store::Store& s = *store->store;
        // The host's buffer is taken before the object is decoded. Decoded
        // objects stay in the cache, so a buffer taken after them would sit
        // at the top of the heap, go back to the system when the host frees
        // it, and every get would fault in two fresh copies instead of one.
        const uint64_t raw = id < s.entries.size() && !s.entries[id].deleted ? s.entries[id].raw : 0;
        std::unique_ptr<uint8_t, decltype(&std::free)> early(nullptr, &std::free);
        if (raw > 0 && raw <= zarn_store::ObjectCache::kBudget) early.reset(static_cast<uint8_t*>(std::malloc(raw)));
        auto view = s.view(id, false);
        if (!view.ok()) return -2;
        if (!early || view->bytes.size() != raw) return zarn_store::hand_out(view->bytes, out, out_len) ? 0 : -2;
        std::memcpy(early.get(), view->bytes.data(), raw);
        *out = early.release();
        *out_len = raw;
        return 0;
    });
}

int32_t zarn_store_flush(zarn_store_t* store) {
    if (store == nullptr) return -1;
    return guarded<int32_t>(-2, [&]() -> int32_t { return store->store->flush().ok() ? 0 : -2; });
}

int64_t zarn_store_id_of(zarn_store_t* store, const char* name) {
    if (store == nullptr || name == nullptr) return -1;
    return guarded<int64_t>(-1, [&]() -> int64_t {
        auto id = store->store->id_of(zarn_store::text_of(name));
        return id ? static_cast<int64_t>(*id) : -1;
    });
}

int32_t zarn_store_stats(zarn_store_t* store, uint64_t* raw_total, uint64_t* stored_total) {
    if (store == nullptr || raw_total == nullptr || stored_total == nullptr) return -1;
    return guarded<int32_t>(-2, [&]() -> int32_t {
        auto t = store->store->stats();
        *raw_total = t.raw;
        *stored_total = t.stored;
        return 0;
    });
}

int32_t zarn_store_delete(zarn_store_t* store, uint32_t id) {
    if (store == nullptr) return -1;
    return guarded<int32_t>(-2, [&]() -> int32_t { return store->store->delete_object(id).ok() ? 0 : -2; });
}

int32_t zarn_store_rebase(zarn_store_t* store, uint32_t id) {
    if (store == nullptr) return -1;
    return guarded<int32_t>(-2, [&]() -> int32_t { return store->store->rebase(id).ok() ? 0 : -2; });
}

int64_t zarn_store_verify(zarn_store_t* store) {
    if (store == nullptr) return -1;
    return guarded<int64_t>(-1, [&]() -> int64_t {
        return static_cast<int64_t>(store->store->verify().failures.size());
    });
}

int64_t zarn_store_compact(zarn_store_t* store) {
    if (store == nullptr) return -1;
    return guarded<int64_t>(-1, [&]() -> int64_t {
        auto freed = store->store->compact();
        return freed.ok() ? static_cast<int64_t>(*freed) : -1;
    });
}

}  // extern "C"
