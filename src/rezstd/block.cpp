// Block-level entropy choices shared by the block compressor: sequence table building per mode and raw literal sections.
#include "block.h"

#include <algorithm>
#include <bit>

#include "../error.h"

namespace zarn::rezstd::block {

namespace {

// The index of the highest set bit; 0 gives -1.
inline int highbit(uint64_t v) { return 63 - std::countl_zero(v); }

}  // namespace

bool build_ctable(Bytes& out, size_t capacity, fse::CTable& table, unsigned max_log, unsigned mode,
                  const uint32_t* counts, unsigned max_symbol, const uint8_t* codes, size_t ncodes,
                  const int16_t* predefined, unsigned predefined_max, unsigned predefined_log,
                  const fse::CTable& previous) {
    // Returns true only when what the mode writes does not fit in `capacity`; PREDEFINED and
    // REPEAT write nothing.
    switch (mode) {
        case PREDEFINED:
            table = fse::CTable::build(predefined, predefined_max, predefined_log);
            return false;
        case RLE:
            // RLE needs one byte; its table is left empty apart from max_symbol, and the byte
            // written is the first code.
            if (capacity == 0) return true;
            table = fse::CTable{};
            table.max_symbol = max_symbol;
            out.push_back(codes[0]);
            return false;
        case FSE_COMPRESSED: {
            ZARN_ASSERT(ncodes >= 1 && max_symbol <= 52, "sequence table without codes");
            size_t nb = ncodes;
            int tl = static_cast<int>(max_log);
            // The log is capped by max_log and by the code count, then raised to a floor of 5. For
            // 100 codes, max_log 9 and max_symbol 20: 9 drops to 4, then rises to min(7, 6) = 6.
            tl = std::min(tl, highbit(nb - 1 ? nb - 1 : 1) - 2);
            tl = std::max(tl, std::min(highbit(nb) + 1, highbit(max_symbol | 1) + 2));
            tl = std::max(tl, 5);
            std::array<uint32_t, 53> c{};
            std::copy(counts, counts + max_symbol + 1, c.begin());
            // The last code is sent by the initial state, not counted.
            if (c[codes[ncodes - 1]] > 1) {
                --c[codes[ncodes - 1]];
                --nb;
            }
            std::array<int16_t, 53> norm{};
            ZARN_ASSERT(fse::normalize_count(norm.data(), static_cast<unsigned>(tl), c.data(), nb, max_symbol, nb >= 2048),
                        "a table log above the minimum");
            // Nothing is appended when the description does not fit.
            auto desc = fse::write_ncount(capacity, norm.data(), max_symbol, static_cast<unsigned>(tl));
            if (!desc) return true;
            out.insert(out.end(), desc->begin(), desc->end());
            table = fse::CTable::build(norm.data(), max_symbol, static_cast<unsigned>(tl));
            return false;
        }
        default:
            // REPEAT reuses the previous table as is.
            table = previous;
            return false;
    }
}

bool raw_literals(Bytes& out, size_t capacity, const uint8_t* literals, size_t n) {
    // Headers of 1, 2 or 3 bytes carry sizes up to 31, up to 4095, or larger; n = 100 takes two
    // bytes holding 100·16 + 4 = 0x0644, written as 0x44 0x06.
    const size_t h = 1 + (n > 31) + (n > 4095);
    // Nothing is appended when the section does not fit.
    if (h + n > capacity) return true;
    if (h == 1) {
        out.push_back(static_cast<uint8_t>(n << 3));
    } else if (h == 2) {
        append_u16le(out, static_cast<uint16_t>(n * 16 + 4));
    } else {
        const uint32_t v = static_cast<uint32_t>(n * 16 + 12);
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v >> 16));
    }
    append(out, literals, n);
    return false;
}

}  // namespace zarn::rezstd::block
