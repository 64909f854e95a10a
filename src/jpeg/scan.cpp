// Scan decoding: Huffman symbols and extra bits into blocks, the fill bits
// before each restart marker and at the scan end into pad records.
#include "jpeg/scan.h"

#include <algorithm>
#include <cstring>

#include "reflate/mod.h"

namespace zarn::jpg {

namespace {

constexpr size_t kMaxBands = 16;

// The bit reader over a scan's bytes. Fills append whole bytes at the low
// end; FF 00 reads as FF; any other marker (or the end of the data) sets
// `marker` and from then on fills supply zero bytes, which `fake` counts.
//
// The quick reader keeps up to 63 bits and takes 8 bytes at a time where
// none of them is 0xFF. The careful one keeps at most 32, taking bytes
// only when a read needs them; it is the reference whose outcome the quick
// one must reproduce, and decides the one case where they could differ:
// how far it read decides whether a stuffed 0xFF left unread after a
// band's last block passes (see `decode_band_with`).
template <bool Quick>
struct Reader {
    static constexpr uint32_t kFull = Quick ? 56 : 25;

    const uint8_t* data = nullptr;
    uint64_t len = 0;
    uint64_t pos = 0;
    uint64_t acc = 0;
    uint32_t count = 0;  // valid bits held
    bool marker = false;
    uint32_t fake = 0;   // zero bytes supplied since the marker was met

    void start(std::span<const uint8_t> d, uint64_t at) {
        data = d.data();
        len = d.size();
        pos = at;
        acc = 0;
        count = 0;
        marker = false;
        fake = 0;
    }

    // Takes bytes until at least kFull bits are held.
    void fill() {
        if (Quick && !marker && pos + 8 <= len && count < kFull) {
            uint64_t w;
            std::memcpy(&w, data + pos, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            w = __builtin_bswap64(w);
#endif
            if (((~w - 0x0101010101010101u) & w & 0x8080808080808080u) == 0) {
                const uint32_t k = (63 - count) >> 3;
                acc = acc << (8 * k) | w >> (64 - 8 * k);
                count += 8 * k;
                pos += k;
                return;
            }
        }
        while (count < kFull) {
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

    // The next symbol of `table`; none for a code it lacks.
    std::optional<uint8_t> decode(const Huffman& table) {
        if constexpr (Quick) {
            if (count < 16) fill();
            const uint32_t peek = static_cast<uint32_t>(acc >> (count - 16)) & 0xFFFF;
            if (const uint16_t e = table.lookup[peek >> 7]) {
                count -= e >> 8;
                return static_cast<uint8_t>(e);
            }
            for (int l = 10; l <= 16; ++l) {
                const int32_t c = static_cast<int32_t>(peek >> (16 - l));
                if (table.last_code[l] >= 0 && c <= table.last_code[l] && c >= table.first_code[l]) {
                    count -= static_cast<uint32_t>(l);
                    const size_t i = static_cast<size_t>(table.first_index[l] + c - table.first_code[l]);
                    if (i >= table.symbols.size()) return std::nullopt;
                    return table.symbols[i];
                }
            }
            return std::nullopt;
        } else {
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

    // The whole bytes of the data held but not used, before the marker.
    uint32_t unused_bytes() const {
        const uint32_t whole = count / 8;
        return marker ? (whole > fake ? whole - fake : 0) : whole;
    }

    // Where the first of `k` bytes held but not used starts in the data.
    uint64_t give_back(uint64_t p, uint32_t k) const {
        for (; k > 0; --k) p -= (p >= 2 && data[p - 1] == 0x00 && data[p - 2] == 0xFF) ? 2 : 1;
        return p;
    }

    // Ends an interval: gives back the whole bytes still held (unless a
    // marker stopped the reader) and records the fill bits of the partly
    // used last byte unless they are all ones. False when a whole byte of
    // the data before the marker was left unread (a fill byte of ones,
    // say): no pad record can give it back.
    bool close(uint32_t index, std::vector<Pad>& pads) {
        if (marker) {
            if (count >= 8 * (fake + 1)) return false;
        } else {
            pos = give_back(pos, count / 8);
        }
        const uint32_t n = count % 8;
        const uint8_t bits = static_cast<uint8_t>((acc >> (count - n)) & ((1u << n) - 1));
        if (n > 0 && bits != (1u << n) - 1) pads.push_back(Pad{index, bits});
        return true;
    }
};

// decode_band with either reader; `careful` is set, and nothing decided,
// when the quick reader meets the case it leaves to the careful one.
template <bool Quick>
std::optional<std::pair<std::vector<Pad>, uint64_t>> decode_band_with(std::span<const uint8_t> data, uint64_t start,
                                                                       const std::vector<Component>& components,
                                                                       const Tables& tables, const Scan& scan,
                                                                       const Layout& layout, Band band,
                                                                       std::span<Plane> planes, bool& careful) {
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
    Reader<Quick> r;
    r.start(data, start);

    auto block = [&](const Sel& s, uint16_t& p, Block& b) -> bool {
        // A symbol and its extra bits take at most 27 bits.
        if (Quick && r.count < 32) r.fill();
        const auto dc = r.decode(*s.dc);
        if (!dc || *dc > 11) return false;
        p = static_cast<uint16_t>(p + r.receive(*dc));
        b[0] = static_cast<int16_t>(p);
        for (uint32_t k = 1; k < 64;) {
            if constexpr (Quick) {
                if (r.count < 32) r.fill();
                const int32_t f = s.ac->fast[static_cast<uint32_t>(r.acc >> (r.count - kFastBits)) &
                                             ((1u << kFastBits) - 1)];
                if (f != 0) {
                    const uint32_t run = static_cast<uint32_t>(f >> 8) & 15;
                    if (k + run > 63) return false;
                    k += run;
                    r.count -= static_cast<uint32_t>(f) & 31;
                    b[k] = static_cast<int16_t>(f >> 16);
                    ++k;
                    continue;
                }
            }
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
    // A whole stuffed 0xFF left unread ends the data for a reader that has
    // not yet looked past it, and is refused by one that has: the careful
    // reader's verdict holds.
    if (Quick) {
        const uint32_t unused = r.unused_bytes();
        if (unused > 0 && data[r.give_back(r.pos, unused)] == 0xFF) {
            careful = true;
            return std::nullopt;
        }
    }
    if (!r.close(counter, pads)) return std::nullopt;
    if (r.pos >= r.len || data[r.pos] != 0xFF) return std::nullopt;
    return std::make_pair(std::move(pads), r.pos);
}

}  // namespace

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
    bool careful = false;
    auto quick = decode_band_with<true>(data, start, components, tables, scan, layout, band, planes, careful);
    if (!careful) return quick;
    return decode_band_with<false>(data, start, components, tables, scan, layout, band, planes, careful);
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
