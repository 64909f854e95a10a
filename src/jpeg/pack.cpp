// Packing a JPEG file into a verified ZJPG stream and unpacking it.
#include "jpeg/pack.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "jpeg/model.h"
#include "jpeg/parser.h"
#include "jpeg/scan.h"
#include "jpeg/writer.h"
#include "lib/coded.h"
#include "lib/decompress.h"
#include "record/varint.h"

namespace zarn::jpg {

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'J', 'P', 'G'};
// Entries allocated before the data proves a count.
constexpr uint64_t kUpFront = 1024;

// Model bands: one per 64 block rows of the first component, at most 4, or
// 8 for inputs of 10 MiB and more.
uint64_t band_count(const Jpeg& jpeg, size_t input_len) {
    const uint64_t r = jpeg.components.empty() ? 0 : jpeg.components[0].block_rows / 64;
    if (r == 0) return 1;
    return std::min<uint64_t>(r, (input_len >> 21) > 4 ? 8 : 4);
}

}  // namespace

void put_varint(Bytes& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
}

std::optional<Bytes> pack(std::span<const uint8_t> input) {
    auto jpeg = parse_with(input);
    if (!jpeg) return std::nullopt;
    Bytes out;
    out.reserve(input.size() / 5 * 4);
    out.insert(out.end(), kMagic, kMagic + 4);
    const Bytes blob = header_blob(*jpeg);
    Bytes packed;
    compress_max_from(blob.data(), blob.size(), 0, false, false, packed);
    const bool compressed = packed.size() < blob.size();
    const Bytes& header = compressed ? packed : blob;
    out.push_back(compressed ? 1 : 0);
    put_varint(out, header.size());
    out.insert(out.end(), header.begin(), header.end());

    const auto pads = pad_lists(*jpeg);
    put_varint(out, pads.size());
    for (const auto& list : pads) {
        put_varint(out, list.size());
        for (const Pad& p : list) {
            put_varint(out, p.index);
            out.push_back(p.bits);
        }
    }

    const auto streams = model::encode(*jpeg, band_count(*jpeg, input.size()));
    if (!streams) return std::nullopt;
    put_varint(out, streams->size());
    for (const Bytes& s : *streams) put_varint(out, s.size());
    for (const Bytes& s : *streams) out.insert(out.end(), s.begin(), s.end());

    // The planes go before the check makes its own: it takes their pages
    // again instead of faulting in fresh ones.
    jpeg.reset();
    const auto back = unpack(out, input.size());
    if (!back || back->size() != input.size() || !std::equal(back->begin(), back->end(), input.begin()))
        return std::nullopt;
    return out;
}

std::optional<Bytes> unpack(std::span<const uint8_t> stream, uint64_t recorded_len, size_t* end) {
    if (stream.size() < 5 || std::memcmp(stream.data(), kMagic, 4) != 0) return std::nullopt;
    const uint8_t* d = stream.data();
    const size_t len = stream.size();
    size_t cur = 5;
    const auto header_len = get_varint64(d, len, cur);
    if (!header_len || *header_len > len - cur) return std::nullopt;
    const std::span<const uint8_t> field(d + cur, *header_len);
    cur += *header_len;
    Bytes blob;
    if (d[4] == 0) {
        blob.assign(field.begin(), field.end());
    } else if (d[4] == 1) {
        // The header blob is part of the file: a longer one is damage, and
        // is refused before it is decoded.
        const auto announced = decompressed_len(field.data(), field.size());
        if (!announced.ok() || *announced > recorded_len) return std::nullopt;
        auto decoded = decompress(field.data(), field.size());
        if (!decoded.ok()) return std::nullopt;
        blob = std::move(decoded.value());
    } else {
        return std::nullopt;
    }

    const auto scans = get_varint64(d, len, cur);
    if (!scans) return std::nullopt;
    std::vector<std::vector<Pad>> lists;
    lists.reserve(std::min(*scans, kUpFront));
    for (uint64_t s = 0; s < *scans; ++s) {
        const auto count = get_varint64(d, len, cur);
        if (!count) return std::nullopt;
        std::vector<Pad> list;
        list.reserve(std::min(*count, kUpFront));
        for (uint64_t r = 0; r < *count; ++r) {
            const auto index = get_varint64(d, len, cur);
            if (!index || cur >= len) return std::nullopt;
            list.push_back({static_cast<uint32_t>(*index), d[cur++]});
        }
        lists.push_back(std::move(list));
    }
    PadSource pads{lists};
    // The planes are bounded by the length the caller recorded (about four
    // blocks a byte), not by the few bytes of header that declare them.
    // The model writes every block of the planes it decodes, so they are
    // not cleared first; any other plane is.
    auto jpeg = parse_with(blob, &pads, threads(), std::max<uint64_t>(std::min<uint64_t>(recorded_len, UINT64_MAX / 64), 1),
                           false);
    if (!jpeg) return std::nullopt;
    for (size_t c = jpeg->components.size(); c < jpeg->planes.size(); ++c)
        std::fill(jpeg->planes[c].begin(), jpeg->planes[c].end(), Block{});

    const auto n = get_varint64(d, len, cur);
    if (!n) return std::nullopt;
    std::vector<uint64_t> lengths;
    lengths.reserve(std::min(*n, kUpFront));
    for (uint64_t i = 0; i < *n; ++i) {
        const auto l = get_varint64(d, len, cur);
        if (!l) return std::nullopt;
        lengths.push_back(*l);
    }
    std::vector<std::span<const uint8_t>> streams;
    streams.reserve(lengths.size());
    for (uint64_t l : lengths) {
        if (l > len - cur) return std::nullopt;
        streams.emplace_back(d + cur, l);
        cur += l;
    }
    if (end) *end = cur;
    // Every block a scan codes takes at least two bits (a DC code and an
    // end of block or an AC code): scans that would write more than the
    // recorded length are refused before anything is coded.
    uint64_t bits = 0;
    for (const Part& part : jpeg->parts) {
        const Scan* scan = std::get_if<Scan>(&part);
        if (!scan) continue;
        const Layout l = Layout::of(*jpeg, *scan);
        uint64_t per_mcu = 0;
        for (const Selection& sel : scan->selections)
            per_mcu += l.single ? 1 : uint64_t{jpeg->components[sel.component].h} * jpeg->components[sel.component].v;
        bits += 2 * l.total * per_mcu;
        if (bits / 8 > recorded_len) return std::nullopt;
    }
    // The model fills the parser's planes in place; a plane a second frame
    // header left with another geometry is made anew at this one's.
    for (size_t c = 0; c < jpeg->components.size() && c < jpeg->planes.size(); ++c) {
        const uint64_t blocks = jpeg->components[c].blocks_per_row * jpeg->components[c].block_rows;
        if (jpeg->planes[c].size() != blocks) jpeg->planes[c].assign(blocks, Block{});
    }
    if (jpeg->planes.size() < jpeg->components.size()) return std::nullopt;
    if (!model::decode_into(streams, jpeg->components, jpeg->quant, jpeg->planes)) return std::nullopt;
    // A file is rarely more than a third longer than its stream.
    auto file = write(*jpeg, threads(), recorded_len, len + len / 2 + 4096);
    if (!file || file->size() > recorded_len) return std::nullopt;
    return file;
}

}  // namespace zarn::jpg
