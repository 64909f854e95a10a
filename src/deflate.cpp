#include "deflate.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/block_stream.h"
#include "lib/coded.h"
#include "lib/decompress.h"
#include "lib/large_buffer.h"
#include "lib/level.h"
#include "lib/max.h"
#include "lib/parallel.h"
#include "lib/pool.h"
#include "record/varint.h"
#include "reflate/zlib.h"
#include "weights/envelope.h"
#include "weights/model_file.h"
#include "deflate/budget.h"
#include "deflate/legacy.h"
#include "deflate/packer.h"
#include "deflate/produce.h"
#include "deflate/zip.h"

namespace zarn::deflate {

namespace {

constexpr const char* kMagics[4] = {"ZARNDEF3", "ZARNDEF2", "ZARNDEFL", "ZARNGZIP"};

bool has_magic(const uint8_t* data, size_t len, const char* magic) {
    return len >= 8 && std::memcmp(data, magic, 8) == 0;
}

std::optional<uint8_t> deflate_kind(const uint8_t* data, size_t len) {
    for (uint8_t k = 0; k < 4; ++k)
        if (has_magic(data, len, kMagics[k])) return k;
    return std::nullopt;
}

// The fields of a deflate envelope's head before its side info: the kind,
// the original length and where the side bytes lie (all within the input).
struct Head {
    uint8_t kind = 0;
    uint64_t original_len = 0;
    size_t side_pos = 0;
    size_t side_len = 0;
};

std::optional<Head> read_head(const uint8_t* data, size_t len) {
    if (len < 10) return std::nullopt;
    auto kind = deflate_kind(data, len);
    if (!kind) return std::nullopt;
    size_t cur = 8;
    auto original = record::get_varint(data, len, cur);
    if (!original) return std::nullopt;
    auto side_len = record::get_varint(data, len, cur);
    if (!side_len || *side_len > len - cur) return std::nullopt;
    return Head{*kind, *original, cur, static_cast<size_t>(*side_len)};
}

}  // namespace

std::optional<EnvelopeHeader> parse_any(const uint8_t* data, size_t len) {
    auto head = read_head(data, len);
    if (!head) return std::nullopt;
    EnvelopeHeader h;
    h.kind = head->kind;
    h.original_len = head->original_len;
    const uint8_t* side = data + head->side_pos;
    const size_t n = head->side_len;
    if (h.kind == KIND_GZIP) {
        h.side.assign(side, side + n);
    } else {
        auto decoded = decompress(side, n);
        if (!decoded) return std::nullopt;
        h.side = std::move(*decoded);
    }
    h.rest_pos = head->side_pos + n;
    h.rest_len = len - h.rest_pos;
    return h;
}

std::optional<uint64_t> original_len(const uint8_t* data, size_t len) {
    if (len < 10) return std::nullopt;
    if (!deflate_kind(data, len) && !has_magic(data, len, "ZARNWGT1")) return std::nullopt;
    size_t cur = 8;
    auto v = record::get_varint(data, len, cur);
    if (!v) return std::nullopt;
    return *v;
}

namespace {

// A decoded envelope body, split into its plain and raw streams at the
// plain length `plain_len` that the side info records. A block stream
// decodes straight into a buffer that nothing clears first, so its pages are
// first touched on the workers (all at once before a body of one unit), and the
// raw stream is then moved up by zlib::PAD zero bytes: the reflate engine
// closes the last stream of the plain stream in place instead of copying it
// to pad it. Anything else, or a body whose blocks do not make the length
// they claim, goes through the allocating decoder, whose bytes and errors
// are the reference.
struct Body {
    std::unique_ptr<uint8_t[]> unzeroed;
    Bytes bytes;
    View all;          // the body as decoded (before any move)
    bool padded = false;
};

Result<Body> decode_body(const uint8_t* data, size_t len, uint64_t plain_len) {
    Body b;
    auto total = len >= 4 && std::memcmp(data, "ZARN", 4) == 0 ? Result<uint64_t>(CodecError::invalid_magic())
                                                              : total_uncompressed_len(data, len);
    if (total.ok() && detail::reserve_up_front(total.value(), len)) {
        const size_t n = static_cast<size_t>(total.value());
        const size_t room = n + reflate::zlib::PAD + kOutputSlack;
        b.unzeroed.reset(new uint8_t[room]);
        advise_large(b.unzeroed.get(), room);
        // A body of one unit is decoded by one thread, which would otherwise
        // also take every page of it from the system; for a body of several
        // units this is one more pass over pages taken anyway.
        touch_large(b.unzeroed.get(), room);
        auto got = decompress_parallel_into(data, len, b.unzeroed.get(), room);
        if (got.ok() && got.value() == n) {
            b.all = View(b.unzeroed.get(), n);
            // The move costs a copy of the raw stream: taken when that is
            // small beside the plain stream whose last copy it saves.
            if (plain_len <= n && n - plain_len <= plain_len / 4) {
                uint8_t* p = b.unzeroed.get() + plain_len;
                std::memmove(p + reflate::zlib::PAD, p, n - static_cast<size_t>(plain_len));
                std::memset(p, 0, reflate::zlib::PAD);
                b.padded = true;
            }
            return b;
        }
        b.unzeroed.reset();
    }
    auto body = decompress_parallel(data, len);
    if (!body.ok()) return body.error();
    b.bytes = std::move(body.value());
    b.all = View(b.bytes);
    return b;
}

// The record count and plain length at the start of a "ZARNDEF3" or
// "ZARNDEF2" side info, and where its records begin.
struct SideHead {
    uint64_t count = 0;
    uint64_t plain = 0;
    size_t records_at = 0;
};

std::optional<SideHead> side_head(const Bytes& side) {
    SideHead h;
    auto count = get_varint64(side.data(), side.size(), h.records_at);
    auto plain = count ? get_varint64(side.data(), side.size(), h.records_at) : std::nullopt;
    if (!plain) return std::nullopt;
    h.count = *count;
    h.plain = *plain;
    return h;
}

// The records of a side info over its body; none when the plain length
// passes the body.
std::optional<Reader> reader_of(const Bytes& side, const SideHead& h, View plain_then_raw, uint64_t original_len) {
    if (h.plain > plain_then_raw.size()) return std::nullopt;
    Reader r;
    r.records = View(side).subspan(h.records_at);
    r.plain = plain_then_raw.first(static_cast<size_t>(h.plain));
    r.raw = plain_then_raw.subspan(static_cast<size_t>(h.plain));
    r.count = h.count;
    r.limit = original_len;
    return r;
}

// The Reader over a decoded body: its plain stream followed in memory by
// zlib::PAD zero bytes when decode_body moved the raw stream up.
std::optional<Reader> body_reader(const Bytes& side, const SideHead& h, const Body& b, uint64_t original_len) {
    auto r = reader_of(side, h, b.all, original_len);
    if (r && b.padded) {
        r->raw = View(r->plain.data() + r->plain.size() + reflate::zlib::PAD, r->raw.size());
        r->plain_padded = true;
    }
    return r;
}

// The produced bytes copied into `out` in record order, in slices on the
// workers when they are large: one thread copying tens of MiB would be
// serial work after the parallel production. Each piece is released once
// the copies are done.
size_t copy_out(std::vector<Produced>& produced, uint8_t* out) {
    constexpr size_t kSlice = size_t{1} << 20;
    size_t total = 0;
    for (const Produced& p : produced) total += p.bytes().size();
    if (total < 4 * kSlice || threads() == 1) {
        size_t at = 0;
        for (Produced& p : produced) {
            const View b = p.bytes();
            if (!b.empty()) std::memcpy(out + at, b.data(), b.size());
            at += b.size();
            if (!p.is_slice) p = Produced{};
        }
        return at;
    }
    struct Slice {
        const uint8_t* from;
        size_t at, len;
    };
    std::vector<Slice> slices;
    size_t at = 0;
    for (const Produced& p : produced) {
        const View b = p.bytes();
        for (size_t k = 0; k < b.size(); k += kSlice) slices.push_back({b.data() + k, at + k, std::min(kSlice, b.size() - k)});
        at += b.size();
    }
    par_map_units(slices.size(), [&](size_t i) { std::memcpy(out + slices[i].at, slices[i].from, slices[i].len); });
    for (Produced& p : produced) p = Produced{};
    return at;
}

// A deflate envelope restored into out[0, cap), which the caller has found
// large enough for its recorded length: its segments are produced and
// joined there directly, with no joined copy between. Any other envelope
// restores through unwrap and is copied.
std::optional<Result<size_t>> unwrap_deflate_into(const uint8_t* data, size_t len, uint8_t* out) {
    if (!has_magic(data, len, kMagics[KIND_DEF3]) && !has_magic(data, len, kMagics[KIND_DEF2])) return std::nullopt;
    auto env = parse_any(data, len);
    if (!env) return std::nullopt;
    const auto head = side_head(env->side);
    auto body = decode_body(data + env->rest_pos, env->rest_len, head ? head->plain : UINT64_MAX);
    if (!body.ok()) return Result<size_t>(body.error());
    // A "ZARNDEF3" object decoded here has no base to close against.
    auto r = head ? body_reader(env->side, *head, body.value(), env->original_len) : std::nullopt;
    uint64_t at = 0;
    const bool closed = r && produce_batches(*r, true, View{}, threads(), env->original_len, [&](std::vector<Produced>& pieces, size_t) {
        uint64_t total = 0;
        for (const Produced& p : pieces) total += p.bytes().size();
        if (total > env->original_len - at) return false;
        at += copy_out(pieces, out + at);
        return true;
    });
    if (!closed || at != env->original_len) return Result<size_t>(CodecError::corrupted(kEnvelopeDoesNotClose));
    return Result<size_t>(static_cast<size_t>(at));
}

}  // namespace

std::optional<Result<Bytes>> unwrap(const uint8_t* data, size_t len) {
    if (len >= 10 && has_magic(data, len, "ZARNJPEG")) {
        size_t cur = 8;
        if (auto original = get_varint64(data, len, cur)) {
            auto image = packer::restore(View(data + cur, len - cur), *original);
            if (!image || image->size() != *original) return Result<Bytes>(CodecError::corrupted(kJpegDoesNotRestore));
            return Result<Bytes>(std::move(*image));
        }
    }
    if (auto w = weights::unwrap_envelope(data, len, decompress_parallel)) return w;
    auto env = parse_any(data, len);
    if (!env) return std::nullopt;
    const bool records = env->kind == KIND_DEF3 || env->kind == KIND_DEF2;
    std::optional<Bytes> closed;
    if (records) {
        const auto head = side_head(env->side);
        auto body = decode_body(data + env->rest_pos, env->rest_len, head ? head->plain : UINT64_MAX);
        if (!body.ok()) return Result<Bytes>(body.error());
        // A "ZARNDEF3" object decoded here has no base to close against.
        auto r = head ? body_reader(env->side, *head, body.value(), env->original_len) : std::nullopt;
        if (r) closed = close_within(*r, true, View{}, env->original_len);
    } else {
        auto body = decompress_parallel(data + env->rest_pos, env->rest_len);
        if (!body.ok()) return Result<Bytes>(body.error());
        closed = close_kind_with(env->kind, env->side, body.value(), true, nullptr, 0, env->original_len);
    }
    if (!closed || closed->size() != env->original_len) return Result<Bytes>(CodecError::corrupted(kEnvelopeDoesNotClose));
    return Result<Bytes>(std::move(*closed));
}

std::optional<Result<size_t>> unwrap_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
    // A JPEG envelope records its file's length in its head: a buffer too
    // small for the file is refused before the image is restored.
    if (len >= 10 && has_magic(data, len, "ZARNJPEG")) {
        size_t cur = 8;
        const auto original = get_varint64(data, len, cur);
        if (original && *original > cap) return Result<size_t>(CodecError::output_too_small(*original, cap));
    }
    // The JPEG and weights envelopes come first in unwrap; their magics are
    // no deflate envelope's, so trying the deflate kinds first changes no
    // outcome. A deflate envelope's recorded length is held against the room
    // before its side info or anything else decodes.
    if (auto head = read_head(data, len); head && head->original_len > cap)
        return Result<size_t>(CodecError::output_too_small(head->original_len, cap));
    if (auto r = unwrap_deflate_into(data, len, out)) return r;
    auto r = unwrap(data, len);
    if (!r) return std::nullopt;
    if (!*r) return Result<size_t>(r->error());
    const Bytes& b = r->value();
    if (b.size() > cap) return Result<size_t>(CodecError::output_too_small(b.size(), cap));
    if (!b.empty()) std::memcpy(out, b.data(), b.size());
    return Result<size_t>(b.size());
}

std::optional<Bytes> close_kind_with(uint8_t kind, const Bytes& side, const Bytes& data, bool parallel,
                                     const uint8_t* base, size_t base_len, uint64_t original_len) {
    if (kind == KIND_DEFL) return legacy::close_v013(side, data, original_len);
    if (kind != KIND_DEF3 && kind != KIND_DEF2) return legacy::close_v012(side, data);
    const auto head = side_head(side);
    auto r = head ? reader_of(side, *head, View(data), original_len) : std::nullopt;
    if (!r) return std::nullopt;
    // "ZARNDEF2" objects close against an empty base, whatever is given.
    const View against = kind == KIND_DEF3 && base ? View(base, base_len) : View{};
    return close_within(*r, parallel, against, original_len);
}

std::optional<Bytes> close(const Bytes& side, const Bytes& data, uint64_t original_len) {
    return close_kind_with(KIND_DEF2, side, data, true, nullptr, 0, original_len);
}

std::optional<uint64_t> tar_size(const uint8_t* data, size_t len, size_t h) {
    if (h > len || len - h < 136) return std::nullopt;
    uint64_t v = 0;
    size_t taken = 0;
    for (size_t i = h + 124; i < h + 136; ++i) {
        uint8_t b = data[i];
        if (b == 0x00 || b == 0x20) break;
        if (b < '0' || b > '7') return std::nullopt;
        v = (v << 3) | static_cast<uint64_t>(b - '0');
        ++taken;
    }
    if (taken == 0) return std::nullopt;
    return v;
}

bool is_container(const uint8_t* d, size_t len) {
    auto starts = [&](const char* sig, size_t n, size_t min_len) {
        return len >= min_len && std::memcmp(d, sig, n) == 0;
    };
    if (starts("\xFF\xD8\xFF", 3, 4)) return true;
    if (starts("\x1F\x8B\x08", 3, 18)) return true;
    if (starts("PK\x03\x04", 4, 30)) return true;
    if (starts("\x89PNG\r\n\x1A\n", 8, 32)) return true;
    if (starts("%PDF-", 5, 64)) return true;
    if (len >= 1024 && std::memcmp(d + 257, "ustar", 5) == 0 && tar_size(d, len, 0)) return true;
    if (len >= 10 && (d[0] & 0x8F) == 0x08 && (d[1] & 0x20) == 0 && ((d[0] << 8) | d[1]) % 31 == 0) return true;
    if (len >= 12 && std::memcmp(d, "PAR1", 4) == 0 && std::memcmp(d + len - 4, "PAR1", 4) == 0) return true;
    if (starts("\x28\xB5\x2F\xFD", 4, 16)) return true;
    return weights::is_model_file(d, len);
}


namespace {

// The plain array (plain then raw stream) and the side info of a description.
Opened opened_from(Parts&& parts) {
    Opened o;
    o.side.reserve(parts.records.size() + 16);
    record::put_varint(o.side, parts.count);
    record::put_varint(o.side, parts.plain.size());
    append(o.side, parts.records.data(), parts.records.size());
    parts.records = Bytes();
    // The raw stream follows the plain one in place when there is room;
    // else both move once into large room.
    if (parts.plain.capacity() - parts.plain.size() >= parts.raw.size()) {
        o.data = std::move(parts.plain);
    } else {
        reserve_large(o.data, parts.plain.size() + parts.raw.size());
        append(o.data, parts.plain.data(), parts.plain.size());
        parts.plain = Bytes();
    }
    append(o.data, parts.raw.data(), parts.raw.size());
    return o;
}

}  // namespace

std::optional<Opened> open_with(const uint8_t* data, size_t len, bool kovrin_only) {
    auto parts = open_parts(data, len, 0, kovrin_only);
    if (!parts) return std::nullopt;
    return opened_from(std::move(*parts));
}

std::optional<Opened> open(const uint8_t* data, size_t len) { return open_with(data, len, false); }

std::optional<Opened> open_bounded(const uint8_t* data, size_t len, bool weighed) {
    auto parts = within_budget(len, [&] { return open_parts(data, len, 0, false); }, weighed);
    if (!parts) return std::nullopt;
    return opened_from(std::move(*parts));
}


std::optional<Opened> open_against(const uint8_t* src, size_t src_len, const uint8_t* base, size_t base_len) {
    const View d(src, src_len), b(base, base_len);
    auto zip = [](View x) { return x.size() >= 30 && std::memcmp(x.data(), "PK\x03\x04", 4) == 0; };
    std::optional<Parts> parts;
    if (safetensors_signed(d) && safetensors_signed(b)) {
        parts = within_budget(src_len, [&] { return open_safetensors_against(d, b, Builder(0, 0, false)); });
    } else if (zip(d) && zip(b)) {
        parts = within_budget(src_len, [&] { return open_zip_against(d, b, Builder(0, 0, false)); });
    } else {
        return open_bounded(src, src_len);
    }
    if (!parts) return std::nullopt;
    return opened_from(std::move(*parts));
}

void envelope(uint64_t original_len, const Bytes& side, Bytes& out) {
    Bytes coded;
    {
        PartScope part;
        compress_max_from(side.data(), side.size(), 0, false, false, coded);
    }
    append(out, reinterpret_cast<const uint8_t*>(kMagics[KIND_DEF3]), 8);
    record::put_varint(out, original_len);
    record::put_varint(out, coded.size());
    append(out, coded.data(), coded.size());
}

bool wrap(const uint8_t* data, size_t len, Bytes& out) { return detector_chain(data, len, out, compress_into_max); }

}  // namespace zarn::deflate
