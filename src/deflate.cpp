#include "deflate.h"

#include <cstring>

#include "lib/coded.h"
#include "lib/decompress.h"
#include "lib/level.h"
#include "lib/max.h"
#include "lib/parallel.h"
#include "record/varint.h"
#include "weights/envelope.h"
#include "weights/model_file.h"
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

}  // namespace

std::optional<EnvelopeHeader> parse_any(const uint8_t* data, size_t len) {
    if (len < 10) return std::nullopt;
    auto kind = deflate_kind(data, len);
    if (!kind) return std::nullopt;
    size_t cur = 8;
    auto original = record::get_varint(data, len, cur);
    if (!original) return std::nullopt;
    auto side_len = record::get_varint(data, len, cur);
    if (!side_len || *side_len > len - cur) return std::nullopt;
    EnvelopeHeader h;
    h.kind = *kind;
    h.original_len = *original;
    const uint8_t* side = data + cur;
    const size_t n = static_cast<size_t>(*side_len);
    if (h.kind == KIND_GZIP) {
        h.side.assign(side, side + n);
    } else {
        auto decoded = decompress(side, n);
        if (!decoded) return std::nullopt;
        h.side = std::move(*decoded);
    }
    h.rest_pos = cur + n;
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
    auto body = decompress_parallel(data + env->rest_pos, env->rest_len);
    if (!body.ok()) return Result<Bytes>(body.error());
    // A "ZARNDEF3" object decoded here has no base to close against.
    auto closed = close_kind_with(env->kind, env->side, body.value(), true, nullptr, 0, env->original_len);
    if (!closed || closed->size() != env->original_len) return Result<Bytes>(CodecError::corrupted(kEnvelopeDoesNotClose));
    return Result<Bytes>(std::move(*closed));
}

std::optional<Bytes> close_kind_with(uint8_t kind, const Bytes& side, const Bytes& data, bool parallel,
                                     const uint8_t* base, size_t base_len, uint64_t original_len) {
    if (kind == KIND_DEFL) return legacy::close_v013(side, data, original_len);
    if (kind != KIND_DEF3 && kind != KIND_DEF2) return legacy::close_v012(side, data);
    size_t cur = 0;
    auto count = get_varint64(side.data(), side.size(), cur);
    auto plain = count ? get_varint64(side.data(), side.size(), cur) : std::nullopt;
    if (!plain || *plain > data.size()) return std::nullopt;
    Reader r;
    r.records = View(side).subspan(cur);
    r.plain = View(data).first(static_cast<size_t>(*plain));
    r.raw = View(data).subspan(static_cast<size_t>(*plain));
    r.count = *count;
    r.limit = original_len;
    // "ZARNDEF2" objects close against an empty base, whatever is given.
    const View against = kind == KIND_DEF3 && base ? View(base, base_len) : View{};
    return close_inner_with(r, parallel, against);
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
    o.data = std::move(parts.plain);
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


std::optional<Opened> open_against(const uint8_t* src, size_t src_len, const uint8_t* base, size_t base_len) {
    const View d(src, src_len), b(base, base_len);
    auto zip = [](View x) { return x.size() >= 30 && std::memcmp(x.data(), "PK\x03\x04", 4) == 0; };
    std::optional<Parts> parts;
    if (safetensors_signed(d) && safetensors_signed(b)) {
        parts = open_safetensors_against(d, b, Builder(0, 0, false));
    } else if (zip(d) && zip(b)) {
        parts = open_zip_against(d, b, Builder(0, 0, false));
    } else {
        return open_with(src, src_len, false);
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
