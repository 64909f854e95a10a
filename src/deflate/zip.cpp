// The zip directory reader, the local-header walk for archives whose
// directory cannot be read, the entry opener and the storage list.
#include "zip.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "../safetensors.h"
#include "budget.h"
#include "maps.h"

namespace zarn::deflate {

namespace {

constexpr uint32_t kLocal = 0x04034B50;    // PK 03 04
constexpr uint32_t kCentral = 0x02014B50;  // PK 01 02
constexpr uint32_t kEnd = 0x06054B50;      // PK 05 06
constexpr uint32_t kLocator = 0x07064B50;  // PK 06 07
constexpr uint32_t kEnd64 = 0x06064B50;    // PK 06 06
constexpr uint64_t kMask32 = 0xFFFFFFFF;
// The end record lies at most this far before the end (22 bytes and a
// comment of up to 65,535 bytes, plus one).
constexpr uint64_t kEndSearch = 65558;
// Room for a data descriptor between an entry's data and the next header.
constexpr uint64_t kDescriptorRoom = 32;

// Every offset and length below comes from the archive: sums are checked,
// so that a wrapped value can never pass a bounds test.
bool sum(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool fits(uint64_t at, uint64_t n, uint64_t len) { return at <= len && n <= len - at; }

uint64_t u16(View a, uint64_t at) { return load_u16le(a.data() + at); }
uint64_t u32(View a, uint64_t at) { return load_u32le(a.data() + at); }
uint64_t u64(View a, uint64_t at) { return load_u64le(a.data() + at); }

// A central directory header's fields before its local header is checked.
struct Central {
    uint64_t local = 0;
    uint64_t size = 0;
    uint64_t method = 0;
    uint64_t flags = 0;
    uint64_t name_at = 0;
    uint64_t name_len = 0;

    auto key() const { return std::tie(local, size, method, flags, name_at, name_len); }
};

// The central directory header at h; none when it fails a check. `next`
// becomes the offset of the header after it.
std::optional<Central> central_at(View a, uint64_t h, uint64_t& next) {
    const uint64_t L = a.size();
    if (!fits(h, 46, L) || u32(a, h) != kCentral) return std::nullopt;
    Central c;
    c.flags = u16(a, h + 8);
    c.method = u16(a, h + 10);
    c.size = u32(a, h + 20);
    const uint64_t full = u32(a, h + 24);
    c.name_len = u16(a, h + 28);
    const uint64_t extra_len = u16(a, h + 30);
    const uint64_t comment_len = u16(a, h + 32);
    c.local = u32(a, h + 42);
    c.name_at = h + 46;
    uint64_t extra = 0, extra_end = 0;
    if (!sum(c.name_at, c.name_len, extra) || !sum(extra, extra_len, extra_end) || !sum(extra_end, comment_len, next))
        return std::nullopt;
    if ((c.size == kMask32 || full == kMask32 || c.local == kMask32) && extra_len >= 4) {
        uint64_t pos = extra;
        while (pos <= extra_end && extra_end - pos >= 4) {
            if (!fits(pos, 4, L)) return std::nullopt;
            const uint64_t id = u16(a, pos), n = u16(a, pos + 2);
            if (id == 1) {
                uint64_t q = pos + 4;
                if (full == kMask32) q += 8;
                if (c.size == kMask32) {
                    if (!fits(q, 8, L)) return std::nullopt;
                    c.size = u64(a, q);
                    q += 8;
                }
                if (c.local == kMask32) {
                    if (!fits(q, 8, L)) return std::nullopt;
                    c.local = u64(a, q);
                }
                break;
            }
            pos += 4 + n;  // below extra_end + 65,539: no wrap
        }
    }
    return c;
}

// The entry count and the directory offset from the end records.
std::optional<std::pair<uint64_t, uint64_t>> directory(View a) {
    const uint64_t L = a.size();
    if (L < 22) return std::nullopt;
    const uint64_t lowest = L > kEndSearch ? L - kEndSearch : 0;
    uint64_t end = L - 22;
    while (u32(a, end) != kEnd) {
        if (end == lowest) return std::nullopt;
        --end;
    }
    uint64_t count = u16(a, end + 10), dir = u32(a, end + 16);
    if (count == 0xFFFF || dir == kMask32) {
        if (end < 20 || u32(a, end - 20) != kLocator) return std::nullopt;
        const uint64_t z = u64(a, end - 12);
        if (!fits(z, 56, L) || u32(a, z) != kEnd64) return std::nullopt;
        count = u64(a, z + 32);
        dir = u64(a, z + 48);
    }
    return std::pair{count, dir};
}

// ---- the entry opener

struct Planes {
    Bytes planes;
    uint8_t width = 0;
};
struct PlanesAgainstBase {
    Bytes planes;
    uint64_t base_at = 0;
    uint8_t width = 0;
};
using Piece = std::variant<Parts, Planes, PlanesAgainstBase>;

// A storage of the base archive.
struct BaseStorage {
    uint64_t width = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};
using BaseMap = std::unordered_map<std::string_view, BaseStorage>;

BaseMap base_storages(View base) {
    BaseMap map;
    auto entries = zip_entries(base);
    if (!entries) return map;
    const auto named = named_entries(base, *entries);
    auto widths = torchzip::entry_widths(base.data(), base.size(), named);
    if (!widths) return map;
    // By local header order, so that of two entries with one key the later
    // one stands.
    for (size_t i = 0; i < std::min(named.size(), widths->size()); ++i)
        if ((*widths)[i] >= 2) map[storage_key(named[i].name)] = BaseStorage{(*widths)[i], named[i].start, named[i].end};
    return map;
}

std::optional<Piece> storage_piece(View a, const torchzip::Entry& e, uint64_t w, View base, const BaseMap& map) {
    const View bytes = a.subspan(static_cast<size_t>(e.start), static_cast<size_t>(e.end - e.start));
    const size_t n = bytes.size();
    if (auto it = map.find(storage_key(e.name)); it != map.end() && it->second.width == w &&
                                                 it->second.end - it->second.start == n) {
        Bytes x(n);
        const uint8_t* b = base.data() + it->second.start;
        for (size_t k = 0; k < n; ++k) x[k] = bytes[k] ^ b[k];
        if (safetensors::plane_bits(x.data(), n, w) < safetensors::plane_bits(bytes.data(), n, w)) {
            PlanesAgainstBase p;
            p.planes.reserve(n);
            safetensors::split(x.data(), n, w, p.planes);
            p.base_at = it->second.start;
            p.width = static_cast<uint8_t>(w);
            return p;
        }
    }
    Planes p;
    p.planes.reserve(n);
    safetensors::split(bytes.data(), n, w, p.planes);
    p.width = static_cast<uint8_t>(w);
    return p;
}

std::optional<Piece> entry_piece(View a, const ZipEntry& z, const torchzip::Entry& e, uint64_t w, View base,
                                 const BaseMap& map, const Builder& archive) {
    if (w >= 2) return storage_piece(a, e, w, base, map);
    if (z.method != 0 && (z.method != 8 || (z.flags & 1))) return std::nullopt;
    if (z.method == 0 && !is_container(a.data() + z.start, static_cast<size_t>(z.end - z.start))) return std::nullopt;
    Builder fresh(z.start, archive.depth, archive.kovrin_only);
    fresh.cap = archive.cap;
    if (z.method == 0) {
        fresh.stored(a, z.start, z.end);
    } else if (!affords(a.subspan(static_cast<size_t>(z.start), static_cast<size_t>(z.end - z.start))) ||
               !fresh.deflate(a, z.start, z.end).first) {
        return std::nullopt;
    }
    auto parts = fresh.into_parts(a, z.end);
    if (!parts) return std::nullopt;
    return Piece(std::move(*parts));
}

uint64_t piece_bytes(const Piece& p) {
    if (const auto* parts = std::get_if<Parts>(&p)) return parts->plain.size() + parts->raw.size();
    if (const auto* planes = std::get_if<Planes>(&p)) return planes->planes.size();
    return std::get<PlanesAgainstBase>(p).planes.size();
}

void merge(Builder& b, View a, const ZipEntry& z, Piece& p) {
    if (auto* parts = std::get_if<Parts>(&p)) {
        b.lay(a, *parts, z.start, z.end);
        return;
    }
    const bool against = std::holds_alternative<PlanesAgainstBase>(p);
    Bytes& planes = against ? std::get<PlanesAgainstBase>(p).planes : std::get<Planes>(p).planes;
    b.segment(a, against ? RecordKind::PlanesAgainstBase : RecordKind::Planes, z.start);
    b.records.push_back(against ? std::get<PlanesAgainstBase>(p).width : std::get<Planes>(p).width);
    b.put(planes.size());
    if (against) b.put(std::get<PlanesAgainstBase>(p).base_at);
    append(b.plain, planes.data(), planes.size());
    b.end_piece(z.end);
}

// The walk over local headers for an archive without a readable directory:
// each entry's end found from its sizes, its deflate stream or the next
// signature, until a header does not fit or no next one follows closely.
void walk_local(View a, Builder& b) {
    const uint64_t L = a.size();
    if (L < 4 || u32(a, 0) != kLocal) return;
    uint64_t p = 0;
    for (;;) {
        if (!fits(p, 30, L)) return;
        const uint64_t flags = u16(a, p + 6), method = u16(a, p + 8);
        uint64_t size = u32(a, p + 18);
        const uint64_t full = u32(a, p + 22);
        const uint64_t extra = p + 30 + u16(a, p + 26);  // p + 30 fits: no wrap
        const uint64_t d = extra + u16(a, p + 28);
        if (d > L) return;
        bool given = !(flags & 8) && size != kMask32;
        if (size == kMask32) {
            for (uint64_t pos = extra; pos <= d && d - pos >= 4; pos += 4 + u16(a, pos + 2)) {
                if (u16(a, pos) != 1) continue;
                const uint64_t q = pos + 4 + (full == kMask32 ? 8 : 0);
                if (fits(q, 8, L)) {
                    size = u64(a, q);
                    given = !(flags & 8);
                }
                break;
            }
        }
        uint64_t e = 0;
        bool known = false;
        if (!(flags & 1) && method == 8 && affords(a.subspan(static_cast<size_t>(d)))) {
            auto [accepted, consumed] = b.deflate(a, d, L);
            if (accepted) {
                e = d + consumed;
                known = true;
            }
        }
        if (!known) {
            if (given) {
                if (!sum(d, size, e)) return;
            } else {
                e = L;
                for (uint64_t q = d; q + 3 < L; ++q)
                    if (u32(a, q) == kLocal) {
                        e = q;
                        break;
                    }
            }
        }
        if (e > L) return;
        if (method == 0) b.stored(a, d, e);
        const uint64_t limit = std::min(e + kDescriptorRoom, L - 3);
        uint64_t q = e;
        while (q < limit && u32(a, q) != kLocal) ++q;
        if (q >= limit) return;
        p = q;
    }
}

}  // namespace

std::optional<std::vector<ZipEntry>> zip_entries(View a) {
    const uint64_t L = a.size();
    auto dir = directory(a);
    if (!dir) return std::nullopt;
    const auto [count, at] = *dir;
    // The smallest central directory header is 46 bytes: a count the archive
    // cannot hold is refused before anything is reserved for it.
    if (count > L / 46 + 1) return std::nullopt;
    std::vector<Central> list;
    list.reserve(static_cast<size_t>(count));
    uint64_t h = at;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t next = 0;
        auto c = central_at(a, h, next);
        if (!c) return std::nullopt;
        list.push_back(*c);
        h = next;
    }
    std::sort(list.begin(), list.end(), [](const Central& x, const Central& y) { return x.key() < y.key(); });
    std::vector<ZipEntry> out;
    out.reserve(list.size());
    uint64_t prev_end = 0;
    for (const Central& c : list) {
        if (c.local < prev_end || !fits(c.local, 30, L) || u32(a, c.local) != kLocal) return std::nullopt;
        const uint64_t start = c.local + 30 + u16(a, c.local + 26) + u16(a, c.local + 28);
        uint64_t end = 0, name_end = 0;
        if (!sum(start, c.size, end) || end > L) return std::nullopt;
        if (!sum(c.name_at, c.name_len, name_end) || name_end > L) return std::nullopt;
        out.push_back(ZipEntry{start, end, c.method, c.flags, c.name_at, c.name_len});
        prev_end = end;
    }
    return out;
}

std::vector<torchzip::Entry> named_entries(View a, const std::vector<ZipEntry>& entries) {
    std::vector<torchzip::Entry> out;
    out.reserve(entries.size());
    for (const ZipEntry& z : entries) {
        const std::string_view name(reinterpret_cast<const char*>(a.data()) + z.name_at, static_cast<size_t>(z.name_len));
        out.push_back(torchzip::Entry{name, z.start, z.end, z.method});
    }
    return out;
}

std::string_view storage_key(std::string_view name) {
    const size_t slash = name.find('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::optional<Parts> open_zip_against(View a, std::optional<View> base, Builder b) {
    const uint64_t L = a.size();
    auto entries = zip_entries(a);
    if (!entries) {
        walk_local(a, b);
        return b.into_parts(a, L);
    }
    const auto named = named_entries(a, *entries);
    const auto widths = torchzip::entry_widths(a.data(), a.size(), named);
    const BaseMap map = base && widths ? base_storages(*base) : BaseMap();
    const View base_bytes = base ? *base : View();

    // Every piece waits for the merge, so the pieces made so far count
    // against the description's cap: once past it the archive is given up,
    // as into_parts would give it up, and the rest is not opened.
    std::atomic<uint64_t> made{0};
    std::atomic<bool> over{false};
    Budget* budget = Budget::current();
    auto work = [&](size_t i) -> std::optional<Piece> {
        if (over.load(std::memory_order_relaxed) || (budget && budget->spoiled())) return std::nullopt;
        BudgetScope on_this_thread(budget);
        const uint64_t w = widths && i < widths->size() ? (*widths)[i] : 0;
        auto p = entry_piece(a, (*entries)[i], named[i], w, base_bytes, map, b);
        if (!p) return p;
        const uint64_t n = piece_bytes(*p);
        if (made.fetch_add(n, std::memory_order_relaxed) + n > b.cap) over.store(true, std::memory_order_relaxed);
        if (over.load(std::memory_order_relaxed)) return std::nullopt;
        return p;
    };
    const size_t n = entries->size();
    std::vector<std::optional<Piece>> pieces;
    if (n >= 2 && b.depth == 0) {
        Sharing shared(budget);
        pieces = each_sized(
            n, [&](size_t i) { return (*entries)[i].end - (*entries)[i].start; }, work);
    } else {
        for (size_t i = 0; i < n && !over.load(std::memory_order_relaxed); ++i) pieces.push_back(work(i));
    }
    if (over.load(std::memory_order_relaxed)) return std::nullopt;
    // The streams are sized once: grown piece by piece they would be copied
    // and their pages touched again at every doubling, on this one thread.
    // The gaps are what no piece stands for.
    uint64_t plain = 0, raw = L, records = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i]) continue;
        raw -= (*entries)[i].end - (*entries)[i].start;
        if (const auto* parts = std::get_if<Parts>(&*pieces[i])) {
            plain += parts->plain.size();
            raw += parts->raw.size();
            records += parts->records.size();
        } else {
            plain += piece_bytes(*pieces[i]);
        }
    }
    b.plain.reserve(b.plain.size() + static_cast<size_t>(plain));
    b.raw.reserve(b.raw.size() + static_cast<size_t>(raw));
    b.records.reserve(b.records.size() + static_cast<size_t>(records) + 24 * pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i]) {
            merge(b, a, (*entries)[i], *pieces[i]);
            pieces[i].reset();
        }
    return b.into_parts(a, L);
}

std::optional<std::vector<TorchStorage>> torch_storages(const uint8_t* data, size_t len) {
    const View a(data, len);
    auto entries = zip_entries(a);
    if (!entries) return std::nullopt;
    const auto named = named_entries(a, *entries);
    auto widths = torchzip::entry_widths(data, len, named);
    if (!widths) return std::nullopt;
    std::vector<TorchStorage> out;
    for (size_t i = 0; i < std::min(named.size(), widths->size()); ++i)
        if ((*widths)[i] >= 2)
            out.push_back(TorchStorage{std::string(storage_key(named[i].name)), static_cast<uint32_t>((*widths)[i]),
                                       named[i].end - named[i].start});
    return out;
}

}  // namespace zarn::deflate
