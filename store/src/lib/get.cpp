// Get: objects from the cache, the pending list, the last decoded pack, or
// their chain of bases fetched from the backend in parallel and decoded
// oldest first.
#include <algorithm>
#include <cstring>
#include <thread>

#include "lib/base.h"
#include "lib/decompress.h"
#include "lib/pack.h"
#include "lib/parallel.h"
#include "lib/store.h"

namespace zarn_store {

namespace {

// A fetch reads at most this many objects: the requested one and its bases.
constexpr size_t kChainCap = 5;

// The stored object of an entry. The log's stored length lets a backend
// check the reply; when they differ, the object may still be whole: a rewrite
// whose log append failed leaves a new encoding under the old line, and the
// decoding tells which it is. That second read is bounded too, by what any
// encoding of the object's recorded raw length takes, so that a broken or
// hostile reply cannot make it allocate more.
Result<zarn::Bytes> read_stored(Backend& backend, uint32_t id, const Entry& e) {
    auto r = backend.read_expecting(Store::key(id), e.stored);
    if (!r.ok() && r.error().kind() == ErrorKind::InvalidData && r.error().message() == "store: stored length") {
        const uint64_t raw = std::min<uint64_t>(e.raw, uint64_t{1} << 62);
        return backend.read_at_most(Store::key(id), std::max<uint64_t>(e.stored, 2 * raw + (uint64_t{1} << 20)));
    }
    return r;
}

// An object stored alone. When the container declares the restored length
// the index recorded, the output is taken once and decoded into; otherwise
// the decoder grows it as it goes, which briefly holds two copies.
zarn::Result<zarn::Bytes> decode_alone(const zarn::Bytes& stored, uint64_t raw) {
    auto declared = zarn::decompressed_len(stored.data(), stored.size());
    if (!declared.ok() || *declared != raw || raw == 0 || raw > ObjectCache::kBudget)
        return zarn::decompress_parallel(stored.data(), stored.size());
    zarn::Bytes out(static_cast<size_t>(raw));
    ZARN_TRY(size_t n, zarn::decompress_parallel_into(stored.data(), stored.size(), out.data(), out.size()));
    out.resize(n);
    return out;
}

bool codec_text_is(const zarn::CodecError& e, const char* text) {
    return e.kind() == zarn::CodecError::Kind::CorruptedBitstream && e.text() != nullptr &&
           std::strcmp(e.text(), text) == 0;
}

}  // namespace

Result<zarn::Bytes> Store::get(uint32_t id) {
    ZARN_STORE_TRY(View v, view(id));
    return zarn::Bytes(v.bytes.begin(), v.bytes.end());
}

Result<Store::View> Store::view(uint32_t id, bool keep_chain) {
    if (id >= entries.size()) return bad("no such object");
    const Entry& e = entries[id];
    if (e.deleted) return bad("object deleted");
    if (auto hit = cache.find(id)) return View{hit->bytes(), hit};
    if (!e.pack) {
        ZARN_STORE_TRY(auto object, fetch(id, keep_chain));
        return View{object->bytes(), object};
    }
    if (e.pack->pack == kNoId) {
        uint32_t m = e.pack->member;
        if (m < pending.size() && pending[m].id == id) return View{pending[m].bytes, nullptr};
        for (const Pending& p : pending) {
            if (p.id == id) return View{p.bytes, nullptr};
        }
        return bad("object not flushed");
    }
    const uint32_t p = e.pack->pack;
    if (!last_pack || last_pack->first != p) {
        if (p >= entries.size()) return bad("no such object");
        ZARN_STORE_TRY(auto packed, read_stored(*backend, p, entries[p]));
        auto members = zarn::decompress_pack(packed.data(), packed.size());
        if (!members.ok()) return from_codec(members.error());
        last_pack.emplace(p, std::move(*members));
    }
    const auto& members = last_pack->second;
    if (e.pack->member >= members.size()) return bad("pack member");
    const zarn::Bytes& m = members[e.pack->member];
    if (m.size() != e.raw) return bad("object length");
    return View{m, nullptr};
}

Result<std::shared_ptr<Cached>> Store::fetch(uint32_t id, bool keep_chain) {
    if (auto hit = cache.find(id)) return hit;
    std::vector<uint32_t> chain{id};
    std::shared_ptr<Cached> current;
    for (;;) {
        uint32_t x = chain.back();
        if (x >= entries.size()) return bad("no such object");
        const auto& base = entries[x].base;
        if (!base) break;
        if (auto hit = cache.find(*base)) {
            current = std::move(hit);
            break;
        }
        chain.push_back(*base);
        if (chain.size() > kChainCap) return bad("chain deeper than the cap");
    }
    for (uint32_t c : chain) ZARN_STORE_CHECK(writer->wait_for(c));

    // One reader per chain object: a chain costs about one read's latency.
    // A single object is read here, without a thread to wait for.
    std::vector<std::optional<Result<zarn::Bytes>>> slots(chain.size());
    if (chain.size() == 1) {
        slots[0].emplace(read_stored(*backend, chain[0], entries[chain[0]]));
    } else {
        std::vector<std::thread> readers;
        readers.reserve(chain.size());
        for (size_t i = 0; i < chain.size(); ++i) {
            const Entry* e = &entries[chain[i]];
            readers.emplace_back([&, i, e] { slots[i].emplace(read_stored(*backend, chain[i], *e)); });
        }
        for (auto& t : readers) t.join();
    }
    // A base that cannot be read or decoded fails the fetch only when the
    // objects above it need it: a rewrite whose log line was lost leaves an
    // object stored alone while the log still names its old base, which a
    // compaction may since have removed.
    std::optional<Error> broken;
    for (size_t i = chain.size(); i-- > 0;) {
        const uint32_t c = chain[i];
        auto& read = *slots[i];
        const Entry& e = entries[c];
        zarn::Result<zarn::Bytes> decoded = zarn::CodecError::invalid_magic();
        if (!read.ok()) {
            broken = std::move(read).error();
        } else if (e.base && !current) {
            decoded = decode_alone(*read, e.raw);
            if (decoded.ok()) log_behind = true;
        } else if (e.base) {
            const zarn::Bytes& stored = *read;
            decoded = zarn::decompress_with_base(current->bytes(), stored, e.raw);
            // A rewrite whose log append failed leaves the object stored
            // alone, or against an ancestor further down its old chain,
            // while the log still names its old base.
            if (!decoded.ok() && codec_text_is(decoded.error(), zarn::kNotBaseEnvelope)) {
                auto alone = decode_alone(stored, e.raw);
                if (alone.ok()) {
                    decoded = std::move(alone);
                    log_behind = true;
                }
            } else if (!decoded.ok() && codec_text_is(decoded.error(), zarn::kNotThisBase)) {
                std::optional<uint32_t> x = entries[*e.base].base;
                for (size_t steps = 0; x && *x < entries.size() && steps < kChainCap; ++steps, x = entries[*x].base) {
                    auto ancestor = fetch(*x);
                    if (!ancestor.ok()) break;
                    auto again = zarn::decompress_with_base((*ancestor)->bytes(), stored, e.raw);
                    if (again.ok()) {
                        decoded = std::move(again);
                        log_behind = true;
                        break;
                    }
                }
            }
        } else {
            decoded = decode_alone(*read, e.raw);
        }
        // The stored bytes are done with once decoded: a chain holds at
        // most one of them beside the objects it restores.
        const bool was_read = read.ok();
        slots[i].reset();
        if (was_read) {
            if (!decoded.ok()) {
                // With a broken base below, an object that does not decode
                // alone fails for that base's reason.
                if (!(e.base && !current && broken)) broken = from_codec(decoded.error());
            } else if (decoded->size() != e.raw) {
                broken = bad("object length");
            } else {
                current = std::make_shared<Cached>(std::move(*decoded));
                remember(c, current);
                broken.reset();
                continue;
            }
        }
        current.reset();
        if (i == 0) return std::move(*broken);
    }
    if (!keep_chain && chain.size() > 1) {
        cache.retain([&](uint32_t x) { return std::find(chain.begin() + 1, chain.end(), x) == chain.end(); });
    }
    return current;
}

}  // namespace zarn_store
