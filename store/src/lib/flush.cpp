// Flush: wait for the writer, pack the pending small objects into one pack
// object under the next id, log its members and itself, sync the table.
#include <string>

#include "lib/levels.h"
#include "lib/pack.h"
#include "lib/store.h"

namespace zarn_store {

Status Store::flush() {
    ZARN_STORE_CHECK(writer->drain());
    if (pending.empty()) {
        table.sync();
        return {};
    }
    const auto p = static_cast<uint32_t>(entries.size());
    zarn::Bytes packed;
    {
        std::vector<zarn::PackObject> objects;
        objects.reserve(pending.size());
        for (const Pending& m : pending) objects.push_back({m.bytes.data(), m.bytes.size()});
        zarn::compress_pack(objects, packed, level_fns(level).pack);
    }
    ZARN_STORE_CHECK(backend->write(key(p), packed));

    Entry pack;
    pack.id = p;
    pack.name = std::string(kPackNamePrefix) + std::to_string(pending.size());
    pack.stored = packed.size();
    pack.root = p;
    std::string lines;
    for (size_t k = 0; k < pending.size(); ++k) {
        Entry& m = entries[pending[k].id];
        m.pack = PackLoc{p, static_cast<uint32_t>(k)};
        lines += line(m);
    }
    lines += line(pack);
    if (Status st = append_lines(dir, lines); !st.ok()) {
        // The pack object now sits under p: keep p from being handed out
        // again, or the next object would overwrite it. The members stay
        // pending and point at no pack until a later flush packs them.
        for (size_t k = 0; k < pending.size(); ++k) entries[pending[k].id].pack = PackLoc{kNoId, static_cast<uint32_t>(k)};
        entries.push_lost();
        return st;
    }
    // The log names the pack: the flush is committed whatever the sidecar
    // write does, since sidecars are never read back.
    Status sidecar = write_sidecar(*backend, p, lines);
    entries.push_back(std::move(pack));
    pending.clear();
    pending_bytes = 0;
    table.sync();
    return sidecar;
}

}  // namespace zarn_store
