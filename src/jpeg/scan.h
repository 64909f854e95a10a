// Decoding one scan's entropy-coded data into coefficient blocks, strictly:
// only what the re-encoder can make again from the coefficients, the pad
// records and the restart interval is accepted. Scans with restart markers
// are cut into bands at restart boundaries and decoded on worker threads;
// nothing depends on how many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "jpeg/parser.h"

namespace zarn::jpg {

// A range [begin, end) of the MCU indices of a scan (numbered row by row).
struct Band {
    uint64_t begin = 0, end = 0;
};

// The MCU geometry of one scan.
struct Layout {
    uint64_t per_row = 0;  // MCUs per row
    uint64_t total = 0;    // MCUs of the scan
    bool single = false;   // one component: an MCU is one block

    static Layout of(const Jpeg& jpeg, const Scan& scan);
    // At most one band per 2048 MCUs and min(workers, 16) bands, edges on
    // restart boundaries when `restart_interval` is non-zero. The
    // re-encoder splits scans without restart markers this way too.
    static std::vector<Band> bands(const Layout& layout, uint16_t restart_interval, size_t workers = threads());
};

// Calls f(index in the plane) for the blocks component `c` has in MCU m of
// a scan, in coding order (V rows of H blocks; one block when the scan
// holds one component); stops at the first false f returns.
template <class F>
bool each_block(const Layout& l, const Component& c, uint64_t m, F&& f) {
    const uint64_t row = m / l.per_row, col = m % l.per_row;
    const uint64_t v = l.single ? 1 : c.v, h = l.single ? 1 : c.h;
    for (uint64_t y = 0; y < v; ++y)
        for (uint64_t x = 0; x < h; ++x)
            if (!f((row * v + y) * c.blocks_per_row + col * h + x)) return false;
    return true;
}

// Decodes the band [band.begin, band.end) of `scan` from `start` into
// `planes`: its pad records and the offset of the 0xFF byte that follows it.
std::optional<std::pair<std::vector<Pad>, uint64_t>> decode_band(std::span<const uint8_t> data, uint64_t start,
                                                                  const std::vector<Component>& components,
                                                                  const Tables& tables, const Scan& scan,
                                                                  const Layout& layout, Band band,
                                                                  std::span<Plane> planes);

// Decodes the scan whose data starts at `start`, filling `scan.pads` and the
// blocks of `planes`; returns where its data ends (a 0xFF byte).
std::optional<uint64_t> decode_scan(std::span<const uint8_t> data, uint64_t start, const Jpeg& frame,
                                    const Tables& tables, Scan& scan, std::span<Plane> planes,
                                    size_t workers = threads());

}  // namespace zarn::jpg
