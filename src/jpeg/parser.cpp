// The JPEG structure parser: segments, tables and frame geometry, with each
// scan handed to the scan decoder (or, for a header blob, given its pad
// records).
#include "jpeg/parser.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "jpeg/scan.h"
#include "lib/large_buffer.h"

namespace zarn::jpg {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Below this a plane comes from calloc; above, whole pages are mapped.
constexpr size_t kMapped = size_t{1} << 20;

// Released mappings kept for the next planes: a fault on a fresh page costs
// far more than clearing a page already there, and every restore (and
// every pack, twice) maps planes of some megabytes. A few, and a bounded
// total, are kept; the oldest go first.
constexpr size_t kKeptMappings = 8;
constexpr size_t kKeptBytes = size_t{64} << 20;

// Planes are mapped in whole large pages on large-page boundaries: a fault
// on a small page costs here about as much as clearing a large one, and a
// plane's unaligned head and tail were most of a restore's faults.
constexpr size_t kLargePage = size_t{2} << 20;

struct Mapping {
    void* p = nullptr;
    size_t bytes = 0;  // whole large pages
};

std::mutex g_kept_lock;
size_t g_kept_total = 0;
// Never destroyed: planes may be released while the program exits. Its room
// is taken once, so releasing (from a destructor) never allocates.
std::vector<Mapping>& kept() {
    static auto* k = [] {
        auto* v = new std::vector<Mapping>();
        v->reserve(kKeptMappings);
        return v;
    }();
    return *k;
}

// Kept mappings handed out whole to smaller planes, by address: release
// finds their length here (cutting one to size would give its pages back
// and fault them in again for the next large plane). Never destroyed.
std::vector<Mapping>& lent() {
    static auto* l = new std::vector<Mapping>();
    return *l;
}

size_t mapped_size(size_t bytes) { return (bytes + kLargePage - 1) / kLargePage * kLargePage; }

// `size` bytes of fresh pages starting on a large-page boundary.
void* map_aligned(size_t size) {
    void* raw = mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* begin = static_cast<uint8_t*>(raw);
    const size_t head = (kLargePage - reinterpret_cast<uintptr_t>(begin) % kLargePage) % kLargePage;
    if (head) munmap(begin, head);
    if (kLargePage - head) munmap(begin + head + size, kLargePage - head);
    return begin + head;
}

}  // namespace

void* zeroed_storage(size_t bytes, bool clear) {
    if (bytes < kMapped) {
        void* p = std::calloc(bytes ? bytes : 1, 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const size_t need = mapped_size(bytes);
    Mapping reuse;
    {
        // The smallest kept mapping that is large enough, lent whole.
        std::lock_guard lock(g_kept_lock);
        std::vector<Mapping>& g_kept = kept();
        size_t best = g_kept.size();
        for (size_t i = 0; i < g_kept.size(); ++i)
            if (g_kept[i].bytes >= need && (best == g_kept.size() || g_kept[i].bytes < g_kept[best].bytes)) best = i;
        if (best < g_kept.size()) {
            // Room first: releasing a lent mapping (from a destructor) only erases.
            lent().reserve(lent().size() + 1);
            reuse = g_kept[best];
            g_kept.erase(g_kept.begin() + static_cast<std::ptrdiff_t>(best));
            g_kept_total -= reuse.bytes;
            if (reuse.bytes > need) lent().push_back(reuse);
        }
    }
    if (reuse.p) {
        if (clear) std::memset(reuse.p, 0, bytes);
        return reuse.p;
    }
    void* p = map_aligned(need);
    // A fault per large page instead of one per page.
    advise_large(p, need);
    return p;
}

void release_storage(void* p, size_t bytes) {
    if (!p) return;
    if (bytes < kMapped) {
        std::free(p);
        return;
    }
    size_t size = mapped_size(bytes);
    std::array<Mapping, kKeptMappings + 1> evicted;
    size_t n_evicted = 0;
    {
        std::lock_guard lock(g_kept_lock);
        std::vector<Mapping>& g_lent = lent();
        for (auto it = g_lent.begin(); it != g_lent.end(); ++it)
            if (it->p == p) {
                size = it->bytes;
                g_lent.erase(it);
                break;
            }
        if (size <= kKeptBytes) {
            std::vector<Mapping>& g_kept = kept();
            while (!g_kept.empty() && (g_kept.size() >= kKeptMappings || g_kept_total + size > kKeptBytes)) {
                evicted[n_evicted++] = g_kept.front();
                g_kept_total -= g_kept.front().bytes;
                g_kept.erase(g_kept.begin());
            }
            g_kept.push_back({p, size});
            g_kept_total += size;
        } else {
            evicted[n_evicted++] = {p, size};
        }
    }
    for (size_t i = 0; i < n_evicted; ++i) munmap(evicted[i].p, evicted[i].bytes);
}

namespace {

// The first write to each page of fresh planes costs the kernel about as
// much as decoding the scans into them, and a whole file's scans without
// restart markers decode on one thread, as the first model band does: all
// workers write the pages once first. On one worker too: the kernel's page
// clearing then does not evict the coder's tables between blocks.
void fault_in(std::span<Plane> planes, size_t workers) {
    constexpr size_t kChunk = size_t{1} << 21, kPage = 4096;
    std::vector<std::span<uint8_t>> chunks;
    for (Plane& p : planes) {
        const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(p.data()), p.size() * sizeof(Block));
        for (size_t o = 0; o < bytes.size(); o += kChunk) chunks.push_back(bytes.subspan(o, std::min(kChunk, bytes.size() - o)));
    }
    par_map_units(
        chunks.size(),
        [&](size_t i) {
            for (size_t o = 0; o < chunks[i].size(); o += kPage) chunks[i][o] = 0;
        },
        workers);
}

// Reads a frame header into `jpeg`, appending its zero-filled planes when
// `planes` is set; false refuses the file. `blocks` counts the blocks of
// every plane of the frames read so far and may not pass `budget`.
bool read_frame(std::span<const uint8_t> pl, Jpeg& jpeg, uint64_t& blocks, uint64_t budget, bool planes) {
    if (pl.size() < 6 || pl[0] != 8) return false;
    const uint16_t y = be16(&pl[1]), x = be16(&pl[3]);
    const size_t nf = pl[5];
    if (y == 0 || x == 0 || nf < 1 || nf > 4 || pl.size() != 6 + 3 * nf) return false;
    std::vector<Component> comps(nf);
    uint8_t h_max = 1, v_max = 1;
    for (size_t i = 0; i < nf; ++i) {
        const uint8_t* c = &pl[6 + 3 * i];
        Component& k = comps[i];
        k.id = c[0];
        k.h = c[1] >> 4;
        k.v = c[1] & 15;
        k.tq = c[2];
        if (k.h < 1 || k.h > 4 || k.v < 1 || k.v > 4 || k.tq > 3) return false;
        h_max = std::max(h_max, k.h);
        v_max = std::max(v_max, k.v);
    }
    const uint64_t mcus_per_row = ceil_div(x, 8u * h_max), mcu_rows = ceil_div(y, 8u * v_max);
    uint64_t added = 0;
    for (Component& k : comps) {
        k.blocks_per_row = k.h * mcus_per_row;
        k.block_rows = k.v * mcu_rows;
        k.width_blocks = ceil_div(ceil_div(uint64_t{x} * k.h, h_max), 8);
        k.height_blocks = ceil_div(ceil_div(uint64_t{y} * k.v, v_max), 8);
        added += k.blocks_per_row * k.block_rows;
    }
    // Each block a scan codes costs at least two bits, and the scans of a
    // real file code all of its planes but their padding: a frame asking
    // for more than the input could ever fill is refused before it is
    // allocated (the fixed allowance covers the padding).
    if (added > budget - blocks) return false;
    blocks += added;
    try {
        if (planes)
            for (const Component& k : comps) jpeg.planes.emplace_back(k.blocks_per_row * k.block_rows);
    } catch (const std::bad_alloc&) {
        return false;
    }
    jpeg.components = std::move(comps);
    jpeg.width = x;
    jpeg.height = y;
    jpeg.h_max = h_max;
    jpeg.v_max = v_max;
    jpeg.mcus_per_row = mcus_per_row;
    jpeg.mcu_rows = mcu_rows;
    return true;
}

bool read_dht(std::span<const uint8_t> pl, Tables& tables) {
    size_t o = 0;
    while (o < pl.size()) {
        const uint8_t tc_th = pl[o];
        if (tc_th > 0x1F || (tc_th & 15) > 3) return false;
        if (pl.size() - o < 17) return false;
        const std::span<const uint8_t, 16> counts(&pl[o + 1], 16);
        size_t total = 0;
        for (uint8_t c : counts) total += c;
        if (total + 17 > pl.size() - o) return false;
        auto table = build_huffman(counts, pl.subspan(o + 17, total));
        if (!table) return false;
        tables[tc_th >> 4][tc_th & 15] = std::make_shared<const Huffman>(std::move(*table));
        o += 17 + total;
    }
    return true;
}

bool read_dqt(std::span<const uint8_t> pl, std::array<Quant, 4>& quant) {
    size_t o = 0;
    while (o < pl.size()) {
        const uint8_t pq_tq = pl[o];
        if (pq_tq > 0x1F || (pq_tq & 15) > 3) return false;
        const size_t wide = pq_tq >> 4;
        if (pl.size() - o - 1 < 64 * (1 + wide)) return false;
        Quant q;
        q.defined = 1;
        for (size_t i = 0; i < 64; ++i) {
            q.values[i] = wide ? be16(&pl[o + 1 + 2 * i]) : pl[o + 1 + i];
            if (q.values[i] == 0) return false;
        }
        quant[pq_tq & 15] = q;
        o += 65 + 64 * wide;
    }
    return true;
}

// The selections of an SOS payload; none refuses the file.
std::optional<Scan> read_sos(std::span<const uint8_t> pl, const Jpeg& jpeg, const Tables& tables,
                             uint16_t restart_interval) {
    if (jpeg.components.empty() || pl.empty()) return std::nullopt;
    const size_t ns = pl[0];
    if (ns < 1 || ns > 4 || pl.size() != 2 * ns + 4) return std::nullopt;
    Scan scan;
    scan.restart_interval = restart_interval;
    for (size_t i = 0; i < ns; ++i) {
        const uint8_t cs = pl[1 + 2 * i], t = pl[2 + 2 * i];
        size_t c = 0;
        while (c < jpeg.components.size() && jpeg.components[c].id != cs) ++c;
        if (c == jpeg.components.size()) return std::nullopt;
        if (t > 0x3F || (t & 15) > 3) return std::nullopt;
        const Selection sel{c, static_cast<uint8_t>(t >> 4), static_cast<uint8_t>(t & 15)};
        if (!tables[0][sel.td] || !tables[1][sel.ta]) return std::nullopt;
        scan.selections.push_back(sel);
    }
    if (pl[2 * ns + 1] != 0 || pl[2 * ns + 2] != 63 || pl[2 * ns + 3] != 0) return std::nullopt;
    return scan;
}

}  // namespace

std::optional<Huffman> build_huffman(std::span<const uint8_t, 16> counts, std::span<const uint8_t> symbols) {
    Huffman t;
    std::copy(counts.begin(), counts.end(), t.counts.begin());
    t.symbols.assign(symbols.begin(), symbols.end());
    uint32_t code = 0;
    int32_t k = 0;
    for (int l = 1; l <= 16; ++l) {
        t.first_code[l] = static_cast<int32_t>(code);
        t.first_index[l] = k;
        for (uint32_t i = 0; i < counts[l - 1]; ++i) {
            if (code >= (1u << l)) return std::nullopt;
            t.codes[symbols[k]] = Code{static_cast<uint16_t>(code), static_cast<uint8_t>(l)};
            ++code;
            ++k;
        }
        t.last_code[l] = counts[l - 1] > 0 ? static_cast<int32_t>(code - 1) : -1;
        code *= 2;
    }
    for (uint32_t s = 0; s < 256; ++s) {
        const Code c = t.codes[s];
        if (c.length < 1 || c.length > 9) continue;
        const uint32_t shift = 9 - c.length;
        for (uint32_t e = uint32_t{c.code} << shift; e < (uint32_t{c.code} + 1) << shift; ++e)
            t.lookup[e] = static_cast<uint16_t>(s | c.length << 8);
    }
    for (uint32_t e = 0; e < t.fast.size(); ++e) {
        const uint16_t hit = t.lookup[e >> (kFastBits - 9)];
        const uint32_t length = hit >> 8, size = hit & 15, run = (hit >> 4) & 15;
        if (hit == 0 || size == 0 || length + size > kFastBits) continue;
        const uint32_t v = (e >> (kFastBits - length - size)) & ((1u << size) - 1);
        const int32_t value = v >> (size - 1) ? static_cast<int32_t>(v) : static_cast<int32_t>(v) - (1 << size) + 1;
        t.fast[e] = static_cast<int32_t>(static_cast<uint32_t>(value) << 16 | run << 8 | (length + size));
    }
    return t;
}

std::optional<Jpeg> parse_with(std::span<const uint8_t> data, PadSource* pads, size_t workers, uint64_t bound_len,
                               uint64_t most_blocks) {
    const size_t n = data.size();
    if (n < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
    try {
        Jpeg jpeg;
        const uint64_t budget = std::min(4 * (bound_len ? bound_len : n) + 65536, most_blocks);
        uint64_t blocks = 0;
        uint16_t restart_interval = 0;
        size_t raw_start = 0;
        size_t p = 2;
        for (;;) {
            if (p + 1 >= n || data[p] != 0xFF) return std::nullopt;
            const uint8_t m = data[p + 1];
            if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
                p += 2;
                if (p >= n) return std::nullopt;
                continue;
            }
            if (m == 0xD9) {
                if (jpeg.components.empty()) return std::nullopt;
                for (const Component& k : jpeg.components)
                    if (!jpeg.quant[k.tq].defined) return std::nullopt;
                jpeg.parts.emplace_back(Raw{Bytes(data.begin() + raw_start, data.end())});
                return jpeg;
            }
            if (p + 3 >= n) return std::nullopt;
            const size_t len = be16(&data[p + 2]);
            if (len < 2 || p + 2 + len > n) return std::nullopt;
            const std::span<const uint8_t> pl = data.subspan(p + 4, len - 2);
            const size_t next = p + 2 + len;
            if (m == 0xC0 || m == 0xC1) {
                const size_t before = jpeg.planes.size();
                if (!read_frame(pl, jpeg, blocks, budget, !pads)) return std::nullopt;
                fault_in(std::span(jpeg.planes).subspan(before), workers);
            } else if (m == 0xC4) {
                if (!read_dht(pl, jpeg.tables)) return std::nullopt;
            } else if (m >= 0xC2 && m <= 0xCF && m != 0xC8 && m != 0xCC) {
                return std::nullopt;
            } else if (m == 0xDB) {
                if (!read_dqt(pl, jpeg.quant)) return std::nullopt;
            } else if (m == 0xDC) {
                return std::nullopt;
            } else if (m == 0xDD) {
                if (pl.size() < 2) return std::nullopt;
                restart_interval = be16(pl.data());
            } else if (m == 0xDA) {
                auto scan = read_sos(pl, jpeg, jpeg.tables, restart_interval);
                if (!scan) return std::nullopt;
                jpeg.parts.emplace_back(Raw{Bytes(data.begin() + raw_start, data.begin() + next)});
                size_t end = next;
                if (pads) {
                    if (pads->next >= pads->lists.size()) return std::nullopt;
                    scan->pads = std::move(pads->lists[pads->next++]);
                } else {
                    const auto e = decode_scan(data, next, jpeg, jpeg.tables, *scan, jpeg.planes, workers);
                    if (!e) return std::nullopt;
                    end = *e;
                }
                jpeg.scan_tables.push_back(jpeg.tables);
                jpeg.parts.emplace_back(std::move(*scan));
                raw_start = end;
                if (end >= n) return std::nullopt;
                p = end;
                continue;
            }
            p = next;
            if (p >= n) return std::nullopt;
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

Bytes header_blob(const Jpeg& jpeg) {
    Bytes out;
    for (const Part& part : jpeg.parts)
        if (const Raw* r = std::get_if<Raw>(&part)) out.insert(out.end(), r->bytes.begin(), r->bytes.end());
    return out;
}

std::vector<std::vector<Pad>> pad_lists(const Jpeg& jpeg) {
    std::vector<std::vector<Pad>> out;
    for (const Part& part : jpeg.parts)
        if (const Scan* s = std::get_if<Scan>(&part)) out.push_back(s->pads);
    return out;
}

}  // namespace zarn::jpg
