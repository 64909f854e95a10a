// Writing and reading the "ZARNPACK" envelope.
#include "pack.h"

#include <cstring>

#include "../record/varint.h"
#include "cold.h"
#include "decompress.h"
#include "max.h"
#include "parallel.h"
#include "records.h"

namespace zarn {

namespace {

constexpr char kMagic[] = "ZARNPACK";

uint64_t zigzag(int64_t d) { return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63); }
uint64_t unzigzag(uint64_t v) { return (v >> 1) ^ (0 - (v & 1)); }

// The sum of the lengths, or none when it does not fit in 64 bits.
std::optional<uint64_t> sum_of(std::span<const uint64_t> lengths) {
    uint64_t total = 0;
    for (uint64_t l : lengths) {
        if (l > UINT64_MAX - total) return std::nullopt;
        total += l;
    }
    return total;
}

Result<Bytes> decoded_body(const PackView& pack) {
    ZARN_TRY(Bytes body, decompress(pack.body, pack.body_len));
    auto total = sum_of(pack.lengths);
    if (!total || *total != body.size()) return CodecError::corrupted(kPackLengths);
    return body;
}

}  // namespace

void compress_pack(std::span<const PackObject> objects, Bytes& out, LevelFn level) {
    ZARN_ASSERT(objects.size() <= UINT32_MAX, "pack: more objects than the count holds");
    size_t total = 0;
    for (const PackObject& o : objects) total += o.len;
    Bytes body;
    body.reserve(total);
    Bytes list;
    uint64_t prev = 0;
    for (const PackObject& o : objects) {
        if (o.len) append(body, o.data, o.len);
        record::put_varint(list, zigzag(static_cast<int64_t>(o.len - prev)));
        prev = o.len;
    }
    Bytes coded_list;
    compress_into_max(list.data(), list.size(), coded_list);

    append(out, reinterpret_cast<const uint8_t*>(kMagic), 8);
    record::put_varint(out, static_cast<uint32_t>(objects.size()));
    record::put_varint(out, static_cast<uint32_t>(coded_list.size()));
    append(out, coded_list.data(), coded_list.size());

    PartScope part;
    if (records_pay(body.data(), records_sample_len(body.size()))) {
        records_units(body.data(), body.size(), out, level);
    } else if (level == compress_into_cold) {
        // Cold envelopes do not concatenate: a body of several units would be
        // unreadable. The cold level's own parallel form makes one envelope.
        compress_parallel_into_cold(body.data(), body.size(), out);
    } else {
        compress_parallel_with(body.data(), body.size(), out, level, 8 * MIB);
    }
}

namespace {

// A pack's header with its length list decoded but not yet read.
struct PackList {
    uint64_t count = 0;
    Bytes list;
    const uint8_t* body = nullptr;
    size_t body_len = 0;
};

Result<PackList> pack_list(const uint8_t* data, size_t len) {
    if (len < 10 || std::memcmp(data, kMagic, 8) != 0) return CodecError::corrupted(kNotAPack);
    size_t cur = 8;
    auto count = format::get_varint(data, len, cur);
    if (!count) return CodecError::corrupted(kPackCount);
    auto list_len = format::get_varint(data, len, cur);
    if (!list_len || *list_len > len - cur) return CodecError::corrupted(kPackIndex);
    PackList p;
    ZARN_TRY(p.list, decompress(data + cur, *list_len));
    // Every length takes at least one byte of the decoded list.
    if (*count > p.list.size()) return CodecError::corrupted(kPackCount);
    p.count = *count;
    p.body = data + cur + *list_len;
    p.body_len = len - cur - *list_len;
    return p;
}

// Reads the lengths in order, handing each to `take(i, length)`; nothing is
// kept here, so a pack of millions of empty objects costs only its list.
template <class Take>
Result<void> each_length(const PackList& p, Take&& take) {
    size_t at = 0;
    uint64_t running = 0;
    for (uint64_t i = 0; i < p.count; ++i) {
        ZARN_TRY(uint64_t v, record::get_varint(p.list.data(), p.list.size(), at));
        running += unzigzag(v);
        if (running >> 63) return CodecError::corrupted(kPackLength);
        take(i, running);
    }
    return {};
}

}  // namespace

Result<PackView> pack_envelope(const uint8_t* data, size_t len) {
    ZARN_TRY(PackList p, pack_list(data, len));
    PackView pack;
    pack.lengths.reserve(static_cast<size_t>(p.count));
    ZARN_CHECK(each_length(p, [&](uint64_t, uint64_t l) { pack.lengths.push_back(l); }));
    pack.body = p.body;
    pack.body_len = p.body_len;
    return pack;
}

Result<uint64_t> pack_count(const uint8_t* data, size_t len) {
    ZARN_TRY(PackList p, pack_list(data, len));
    ZARN_CHECK(each_length(p, [](uint64_t, uint64_t) {}));
    return p.count;
}

Result<std::vector<Bytes>> decompress_pack(const uint8_t* data, size_t len) {
    ZARN_TRY(PackView pack, pack_envelope(data, len));
    ZARN_TRY(Bytes body, decoded_body(pack));
    std::vector<Bytes> objects;
    objects.reserve(pack.lengths.size());
    size_t at = 0;
    for (uint64_t l : pack.lengths) {
        objects.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at),
                             body.begin() + static_cast<std::ptrdiff_t>(at + l));
        at += static_cast<size_t>(l);
    }
    return objects;
}

namespace {

// The sum of a parsed list's lengths, none when it does not fit in 64 bits.
Result<std::optional<uint64_t>> list_total(const PackList& p) {
    uint64_t total = 0;
    bool fits = true;
    ZARN_CHECK(each_length(p, [&](uint64_t, uint64_t length) {
        if (length > UINT64_MAX - total) fits = false;
        else total += length;
    }));
    if (!fits) return std::optional<uint64_t>();
    return std::optional<uint64_t>(total);
}

}  // namespace

Result<Bytes> decompress_pack_joined(const uint8_t* data, size_t len) {
    ZARN_TRY(PackList p, pack_list(data, len));
    ZARN_TRY(std::optional<uint64_t> total, list_total(p));
    ZARN_TRY(Bytes body, decompress(p.body, p.body_len));
    if (!total || *total != body.size()) return CodecError::corrupted(kPackLengths);
    return body;
}

Result<size_t> decompress_pack_into(const uint8_t* data, size_t len, uint8_t* out, size_t cap) {
    ZARN_TRY(PackList p, pack_list(data, len));
    ZARN_TRY(std::optional<uint64_t> total, list_total(p));
    if (!total) return CodecError::corrupted(kPackLengths);
    if (*total > cap) return CodecError::output_too_small(*total, cap);
    // The body restores straight into the caller's buffer, held to the
    // lengths' sum: a body longer than that is damage, not a short buffer.
    auto n = decompress_into(p.body, p.body_len, out, static_cast<size_t>(*total));
    if (!n) {
        if (n.error().kind() == CodecError::Kind::OutputBufferTooSmall) return CodecError::corrupted(kPackLengths);
        return n.error();
    }
    if (*n != *total) return CodecError::corrupted(kPackLengths);
    return *n;
}

Result<Bytes> decompress_pack_object(const uint8_t* data, size_t len, uint64_t index) {
    ZARN_TRY(PackList p, pack_list(data, len));
    // The object's start and length, formed without wrap-around; none when
    // they cannot be.
    uint64_t start = 0;
    uint64_t l = 0;
    bool fits = true;
    ZARN_CHECK(each_length(p, [&](uint64_t i, uint64_t length) {
        if (i < index) {
            if (length > UINT64_MAX - start) fits = false;
            else start += length;
        } else if (i == index) {
            l = length;
        }
    }));
    if (index >= p.count) return CodecError::corrupted(kPackNoSuchObject);
    ZARN_TRY(Bytes body, decompress(p.body, p.body_len));
    if (!fits || l > UINT64_MAX - start || start + l > body.size()) return CodecError::corrupted(kPackLengths);
    return Bytes(body.begin() + static_cast<std::ptrdiff_t>(start),
                 body.begin() + static_cast<std::ptrdiff_t>(start + l));
}

Result<uint64_t> pack_total_len(const uint8_t* data, size_t len) {
    ZARN_TRY(PackList p, pack_list(data, len));
    ZARN_TRY(std::optional<uint64_t> total, list_total(p));
    if (!total) return CodecError::corrupted(kPackLengths);
    return *total;
}

}  // namespace zarn
