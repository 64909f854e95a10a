// The older deflate envelopes, read only: "ZARNGZIP" (a run of gzip members)
// and "ZARNDEFL" (records whose raw bytes, corrections and nested sides lie
// in the side info, with only inflated contents in the plain stream). Every
// deflate stream they hold is made again by the kovrin engine.
#include "legacy.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "../deflate.h"

#include "kovrin.h"
#include "packer.h"
#include "produce.h"

namespace zarn::deflate::legacy {

namespace {

void put(Bytes& out, View v) { append(out, v.data(), v.size()); }

// Old writers nested at most three levels; damaged side info could nest a
// level for every three bytes and exhaust the stack.
constexpr unsigned MAX_LEGACY_DEPTH = 32;

// The side read front to back as the records, the plain stream by its own
// cursor; the raw stream is unused.
Reader reader(View side, View plain) { return Reader{side, plain, {}, 0}; }

std::optional<View> field(Reader& r) {
    auto n = r.varint();
    if (!n) return std::nullopt;
    return r.fixed(static_cast<size_t>(std::min<uint64_t>(*n, SIZE_MAX)));
}

// `limit` is the most bytes the records of a level can describe: its images
// are held to it, since no record stores an image's length.
bool close_records(Reader& r, unsigned depth, Bytes& out, uint64_t limit);

// A nested side and its plain bytes, closed on their own.
std::optional<Bytes> nested(Reader& r, unsigned depth, uint64_t limit) {
    auto side = field(r);
    auto p = side ? r.varint() : std::nullopt;
    auto plain = p ? r.take_plain(*p) : std::nullopt;
    if (!plain || depth + 1 > MAX_LEGACY_DEPTH) return std::nullopt;
    Reader inner = reader(*side, *plain);
    Bytes out;
    out.reserve(side->size() + plain->size() / 4);
    if (!close_records(inner, depth + 1, out, limit) || !inner.consumed()) return std::nullopt;
    return out;
}

bool close_record(Reader& r, unsigned depth, Bytes& out, uint64_t limit) {
    auto kind = r.byte();
    if (!kind) return false;
    switch (*kind) {
        case 0: {
            auto raw = field(r);
            if (!raw) return false;
            put(out, *raw);
            return true;
        }
        case 1: {
            auto corrections = field(r);
            auto p = corrections ? r.varint() : std::nullopt;
            auto content = p ? r.take_plain(*p) : std::nullopt;
            auto stream = content ? kovrin::recreate_whole(*content, *corrections) : std::nullopt;
            if (!stream) return false;
            put(out, *stream);
            return true;
        }
        case 2: {
            auto header = r.fixed(2);
            auto corrections = header ? field(r) : std::nullopt;
            auto p = corrections ? r.varint() : std::nullopt;
            auto adler = p ? r.fixed(4) : std::nullopt;
            auto content = adler ? r.take_plain(*p) : std::nullopt;
            auto k = content ? r.varint() : std::nullopt;
            if (!k || *k == 0) return false;
            // Each entry takes at least five side bytes, so a damaged count
            // runs out of side long before it could run out of memory.
            std::vector<PngEntry> entries;
            for (uint64_t i = 0; i < *k; ++i) {
                auto d = r.varint();
                auto crc = d ? r.fixed(4) : std::nullopt;
                if (!crc) return false;
                entries.push_back(PngEntry{*d, *crc});
            }
            auto stream = kovrin::recreate_whole(*content, *corrections);
            auto chunks = stream ? png_chunks(*header, *stream, *adler, entries) : std::nullopt;
            if (!chunks) return false;
            put(out, *chunks);
            return true;
        }
        case 3: {
            auto packed = field(r);
            auto image = packed ? packer::restore_within(*packed, limit) : std::nullopt;
            if (!image) return false;
            put(out, *image);
            return true;
        }
        case 4: {
            auto corrections = field(r);
            auto p = corrections ? r.varint() : std::nullopt;
            auto packed = p ? r.take_plain(*p) : std::nullopt;
            // Older writers kept no plain text limit of ours; deflate's own holds.
            auto image = packed ? packer::restore_within(*packed, deflate_bound(limit)) : std::nullopt;
            auto stream = image ? kovrin::recreate_whole(*image, *corrections) : std::nullopt;
            if (!stream) return false;
            put(out, *stream);
            return true;
        }
        case 5: {
            auto corrections = field(r);
            auto inner = corrections ? nested(r, depth, deflate_bound(limit)) : std::nullopt;
            auto stream = inner ? kovrin::recreate_whole(*inner, *corrections) : std::nullopt;
            if (!stream) return false;
            put(out, *stream);
            return true;
        }
        case 6: {
            auto inner = nested(r, depth, limit);
            if (!inner) return false;
            put(out, *inner);
            return true;
        }
        default:
            return false;
    }
}

bool close_records(Reader& r, unsigned depth, Bytes& out, uint64_t limit) {
    auto n = r.varint();
    if (!n) return false;
    for (uint64_t i = 0; i < *n; ++i)
        if (!close_record(r, depth, out, limit)) return false;
    return true;
}

}  // namespace

std::optional<Bytes> close_v012(View side, View plain) {
    Reader r = reader(side, plain);
    Bytes out;
    out.reserve(side.size() + plain.size() / 4);
    auto members = r.varint();
    if (!members) return std::nullopt;
    // A member takes at least eleven side bytes: the count cannot outrun them.
    for (uint64_t i = 0; i < *members; ++i) {
        auto header = field(r);
        auto corrections = header ? field(r) : std::nullopt;
        auto p = corrections ? r.varint() : std::nullopt;
        auto trailer = p ? r.fixed(8) : std::nullopt;
        auto content = trailer ? r.take_plain(*p) : std::nullopt;
        auto stream = content ? kovrin::recreate_whole(*content, *corrections) : std::nullopt;
        if (!stream) return std::nullopt;
        put(out, *header);
        put(out, *stream);
        put(out, *trailer);
    }
    auto tail = field(r);
    if (!tail || !r.consumed()) return std::nullopt;
    put(out, *tail);
    return out;
}

std::optional<Bytes> close_v013(View side, View plain, uint64_t original_len) {
    Reader r = reader(side, plain);
    Bytes out;
    out.reserve(side.size() + plain.size() / 4);
    if (!close_records(r, 0, out, original_len) || !r.consumed()) return std::nullopt;
    return out;
}

namespace {

bool collect(const Reader& view, Bytes& out);

// A nest block in the older order: its payloads, or its whole closed
// content when it directly holds tensor planes.
bool collect_nest(const Reader& inner, Bytes& out) {
    auto segs = segments_with(inner, {});
    if (!segs) return false;
    for (const Seg& s : *segs) {
        if (std::holds_alternative<seg::Planes>(s)) {
            auto closed = close_inner_with(inner, false, {});
            if (!closed) return false;
            put(out, *closed);
            return true;
        }
    }
    return collect(inner, out);
}

bool collect(const Reader& view, Bytes& out) {
    auto segs = segments_with(view, {});
    if (!segs) return false;
    for (const Seg& s : *segs) {
        const bool ok = std::visit(
            [&](const auto& g) -> bool {
                using S = std::decay_t<decltype(g)>;
                if constexpr (requires { g.inner; }) {
                    return collect_nest(g.inner, out);
                } else if constexpr (std::is_same_v<S, seg::KovrinJpeg> || std::is_same_v<S, seg::ReflateJpeg>) {
                    put(out, g.jpeg);
                } else if constexpr (std::is_same_v<S, seg::SnappyModelled> || std::is_same_v<S, seg::ZstdModelled>) {
                    put(out, g.values);
                } else if constexpr (std::is_same_v<S, seg::Planes> || std::is_same_v<S, seg::PlanesAgainstBase>) {
                    // Tensor planes add nothing at this level.
                } else if constexpr (requires { g.plain; }) {
                    put(out, g.plain);
                }
                return true;
            },
            s);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool collect_v013(const Parts& parts, Bytes& out) {
    return collect(Reader{parts.records, parts.plain, parts.raw, parts.count}, out);
}

}  // namespace zarn::deflate::legacy

namespace zarn::deflate {

namespace {

void append_view(Bytes& out, View v) { append(out, v.data(), v.size()); }

}  // namespace

std::optional<Bytes> joined_stream_content(const Parts& parts) {
    auto segs = segments_with(parts.records, parts.plain, parts.raw, parts.count, {});
    if (!segs) return std::nullopt;
    Bytes out;
    // The streams that correction data rebuilds: a base opened kovrin-only
    // holds no others.
    for (const Seg& s : *segs) {
        if (const auto* k = std::get_if<seg::Kovrin>(&s)) {
            append_view(out, k->plain);
        } else if (const auto* c = std::get_if<seg::KovrinChunked>(&s)) {
            append_view(out, c->plain);
        } else if (const auto* j = std::get_if<seg::KovrinJpeg>(&s)) {
            auto image = packer::restore_within(j->jpeg, j->most);
            if (!image) return std::nullopt;
            append_view(out, *image);
        } else if (const auto* n = std::get_if<seg::KovrinNested>(&s)) {
            auto inner = close_inner_with(n->inner, false, {});
            if (!inner) return std::nullopt;
            append_view(out, *inner);
        } else if (const auto* cn = std::get_if<seg::KovrinChunkedNested>(&s)) {
            auto inner = close_inner_with(cn->inner, false, {});
            if (!inner) return std::nullopt;
            append_view(out, *inner);
        }
    }
    return out;
}

}  // namespace zarn::deflate
