// Scan decoding: Huffman symbols and extra bits into blocks, the fill bits
// before each restart marker and at the scan end into pad records.
#include "jpeg/scan.h"

#include <algorithm>
#include <cstring>

#include "reflate/mod.h"

namespace zarn::jpg {

namespace {

constexpr size_t kMaxBands = 16;

struct Reader : Bits {
    void start(std::span<const uint8_t> d, uint64_t at) {
        data = d.data();
        len = d.size();
        pos = at;
        acc = 0;
        count = 0;
        marker = false;
        fake = 0;
    }

    // `s` extra bits as a signed value (0 bits stand for 0).
    int32_t receive(uint32_t s) {
        if (s == 0) return 0;
        if (count < s) fill();
        const uint32_t v = static_cast<uint32_t>(acc >> (count - s)) & ((1u << s) - 1);
        count -= s;
        return v >> (s - 1) ? static_cast<int32_t>(v) : static_cast<int32_t>(v) - (1 << s) + 1;
    }

    // Bits consumed past the data: nothing the re-encoder writes reads so,
    // and refusing here keeps a scan's cost in step with its bytes.
    bool overrun() const { return count < 8 * fake; }

    // Ends an interval: gives back the whole bytes still held (unless a
    // marker stopped the reader) and records the fill bits of the partly
    // used last byte unless they are all ones. False when a whole byte of
    // the data before the marker was left unread (a fill byte of ones,
    // say): no pad record can give it back.
    bool close(uint32_t index, std::vector<Pad>& pads) {
        if (marker) {
            if (count >= 8 * (fake + 1)) return false;
        } else {
            for (uint32_t k = count / 8; k > 0; --k)
                pos -= (pos >= 2 && data[pos - 1] == 0x00 && data[pos - 2] == 0xFF) ? 2 : 1;
        }
        const uint32_t n = count % 8;
        const uint8_t bits = static_cast<uint8_t>((acc >> (count - n)) & ((1u << n) - 1));
        if (n > 0 && bits != (1u << n) - 1) pads.push_back(Pad{index, bits});
        return true;
    }
};

}  // namespace

void Bits::fill() {
    while (count < 25) {
        uint8_t b = 0;
        if (!marker) {
            if (pos < len && data[pos] != 0xFF) {
                b = data[pos++];
            } else if (pos + 1 < len && data[pos + 1] == 0x00) {
                b = 0xFF;
                pos += 2;
            } else {
                marker = true;
            }
        }
        if (marker) ++fake;
        acc = acc << 8 | b;
        count += 8;
    }
}

std::optional<uint8_t> Bits::decode(const Huffman& table) {
    if (count < 9) fill();
    uint32_t code = static_cast<uint32_t>(acc >> (count - 9)) & 511;
    if (const uint16_t e = table.lookup[code]) {
        count -= e >> 8;
        return static_cast<uint8_t>(e);
    }
    count -= 9;
    for (int l = 10; l <= 16; ++l) {
        if (count == 0) fill();
        code = code << 1 | (static_cast<uint32_t>(acc >> (count - 1)) & 1);
        --count;
        const int32_t c = static_cast<int32_t>(code);
        if (table.last_code[l] >= 0 && c <= table.last_code[l] && c >= table.first_code[l]) {
            const size_t i = static_cast<size_t>(table.first_index[l] + c - table.first_code[l]);
            if (i >= table.symbols.size()) return std::nullopt;
            return table.symbols[i];
        }
    }
    return std::nullopt;
}

Layout Layout::of(const Jpeg& jpeg, const Scan& scan) {
    Layout l;
    l.single = scan.selections.size() == 1;
    if (l.single) {
        const Component& c = jpeg.components[scan.selections[0].component];
        l.per_row = c.width_blocks;
        l.total = c.width_blocks * c.height_blocks;
    } else {
        l.per_row = jpeg.mcus_per_row;
        l.total = jpeg.mcus_per_row * jpeg.mcu_rows;
    }
    return l;
}

std::vector<Band> Layout::bands(const Layout& layout, uint16_t restart_interval, size_t workers) {
    const uint64_t threads = std::clamp<size_t>(workers, 1, kMaxBands);
    const uint64_t n = std::max<uint64_t>(1, std::min<uint64_t>(layout.total >> 11, threads));
    std::vector<uint64_t> edges;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t e = i * layout.total / n;
        if (restart_interval) e -= e % restart_interval;
        edges.push_back(e);
    }
    edges.push_back(layout.total);
    std::vector<Band> out;
    uint64_t begin = edges[0];
    for (size_t i = 1; i < edges.size(); ++i) {
        if (edges[i] == begin) continue;
        out.push_back({begin, edges[i]});
        begin = edges[i];
    }
    if (out.empty()) out.push_back({0, layout.total});
    return out;
}

std::optional<std::pair<std::vector<Pad>, uint64_t>> decode_band(std::span<const uint8_t> data, uint64_t start,
                                                                  const std::vector<Component>& components,
                                                                  const Tables& tables, const Scan& scan,
                                                                  const Layout& layout, Band band,
                                                                  std::span<Plane> planes) {
    struct Sel {
        const Huffman* dc;
        const Huffman* ac;
        const Component* comp;
        Plane* plane;
    };
    std::array<Sel, 4> sels{};
    const size_t ns = scan.selections.size();
    for (size_t j = 0; j < ns; ++j) {
        const Selection& s = scan.selections[j];
        if (s.td > 3 || s.ta > 3 || !tables[0][s.td] || !tables[1][s.ta]) return std::nullopt;
        if (s.component >= components.size() || s.component >= planes.size()) return std::nullopt;
        sels[j] = {tables[0][s.td].get(), tables[1][s.ta].get(), &components[s.component], &planes[s.component]};
    }
    const uint64_t ri = scan.restart_interval;
    uint32_t counter = ri ? static_cast<uint32_t>(band.begin / ri) : 0;
    std::array<uint16_t, 4> pred{};
    std::vector<Pad> pads;
    Reader r;
    r.start(data, start);

    auto block = [&](const Sel& s, uint16_t& p, Block& b) -> bool {
        const auto dc = r.decode(*s.dc);
        if (!dc || *dc > 11) return false;
        p = static_cast<uint16_t>(p + r.receive(*dc));
        b[0] = static_cast<int16_t>(p);
        for (uint32_t k = 1; k < 64;) {
            const auto sym = r.decode(*s.ac);
            if (!sym) return false;
            const uint32_t run = *sym >> 4, size = *sym & 15;
            if (size == 0) {
                if (run != 15) break;
                k += 16;
                continue;
            }
            if (size > 10 || k + run > 63) return false;
            k += run;
            b[k] = static_cast<int16_t>(r.receive(size));
            ++k;
        }
        return !r.overrun();
    };

    for (uint64_t m = band.begin; m < band.end; ++m) {
        if (ri && m > band.begin && m % ri == 0) {
            if (!r.close(counter, pads)) return std::nullopt;
            const uint64_t p = r.pos;
            if (p + 1 >= r.len || data[p] != 0xFF || data[p + 1] != 0xD0 + counter % 8) return std::nullopt;
            ++counter;
            r.start(data, p + 2);
            pred = {};
        }
        for (size_t j = 0; j < ns; ++j) {
            const Sel& s = sels[j];
            const bool ok = each_block(layout, *s.comp, m, [&](uint64_t at) {
                return at < s.plane->size() && block(s, pred[j], (*s.plane)[at]);
            });
            if (!ok) return std::nullopt;
        }
    }
    if (!r.close(counter, pads)) return std::nullopt;
    if (r.pos >= r.len || data[r.pos] != 0xFF) return std::nullopt;
    return std::make_pair(std::move(pads), r.pos);
}

std::optional<uint64_t> decode_scan(std::span<const uint8_t> data, uint64_t start, const Jpeg& frame,
                                    const Tables& tables, Scan& scan, std::span<Plane> planes, size_t workers) {
    const Layout layout = Layout::of(frame, scan);
    const uint16_t ri = scan.restart_interval;
    const std::vector<Band> bands = ri ? Layout::bands(layout, ri, workers) : std::vector<Band>{{0, layout.total}};
    if (bands.size() == 1) {
        auto one = decode_band(data, start, frame.components, tables, scan, layout, bands[0], planes);
        if (!one) return std::nullopt;
        scan.pads = std::move(one->first);
        return one->second;
    }
    // Band j starts right after restart marker begin_j / ri; their numbers
    // are checked by the re-encoder's output, not here.
    std::vector<uint64_t> starts(bands.size(), start);
    uint64_t q = start, markers = 0;
    for (size_t j = 1; j < bands.size();) {
        const void* ff = q < data.size() ? std::memchr(data.data() + q, 0xFF, data.size() - q) : nullptr;
        if (!ff) return std::nullopt;
        q = static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - data.data());
        if (q + 1 >= data.size()) return std::nullopt;
        const uint8_t b = data[q + 1];
        q += 2;
        if (b == 0x00) continue;
        if (b < 0xD0 || b > 0xD7) return std::nullopt;
        ++markers;
        while (j < bands.size() && bands[j].begin / ri == markers) starts[j++] = q;
    }
    auto results = reflate::each(
        bands.size(),
        [&](size_t j) {
            return decode_band(data, starts[j], frame.components, tables, scan, layout, bands[j], planes);
        },
        std::min(workers, kMaxBands));
    scan.pads.clear();
    for (auto& res : results) {
        if (!res) return std::nullopt;
        scan.pads.insert(scan.pads.end(), res->first.begin(), res->first.end());
    }
    return results.back()->second;
}

}  // namespace zarn::jpg
