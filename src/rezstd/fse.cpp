// FSE normalisation (the direct rounding and the second method), table descriptions, encoding tables and the bit writer's close.
#include "fse.h"

#include <algorithm>
#include <bit>

#include "../error.h"

namespace zarn::rezstd::fse {

namespace {

// Index of the top set bit: highbit(1) = 0, highbit(100) = 6. The value 0 has no set bit and gives
// no meaningful result.
inline unsigned highbit(uint64_t v) { return 63u - static_cast<unsigned>(std::countl_zero(v)); }

// Thresholds above which a small rounded probability is rounded up.
constexpr uint32_t kRoundToBeat[8] = {0, 473195, 504333, 520860, 550000, 700000, 750000, 830000};

// The second method, for distributions where direct rounding starves the
// largest symbol.
bool normalize_m2(int16_t* norm, unsigned tl, const uint32_t* counts, uint64_t total, unsigned max_symbol,
                  int16_t low_prob) {
    // Marks symbols that take a proportional share in the final pass.
    constexpr int16_t kUnassigned = -2;
    uint32_t distributed = 0;
    // Counts at or below total / 2^tl get the low probability, e.g. at most 15 for total 1000 and
    // tl 6.
    const uint64_t low_threshold = total >> tl;
    // Counts up to 1.5 × total / 2^tl get probability 1, e.g. 23 for total 1000 and tl 6.
    uint64_t low_one = (total * 3) >> (tl + 1);
    for (unsigned s = 0; s <= max_symbol; ++s) {
        if (counts[s] == 0) {
            norm[s] = 0;
        } else if (counts[s] <= low_threshold) {
            norm[s] = low_prob;
            ++distributed;
            total -= counts[s];
        } else if (counts[s] <= low_one) {
            norm[s] = 1;
            ++distributed;
            total -= counts[s];
        } else {
            norm[s] = kUnassigned;
        }
    }
    // Slots still free after the small symbols take one slot each.
    uint32_t to_distribute = (1u << tl) - distributed;
    if (to_distribute == 0) return true;
    // If the remaining symbols average more than the threshold, it is raised and more of them are
    // settled at probability 1.
    if (total / to_distribute > low_one) {
        low_one = (total * 3) / (to_distribute * 2);
        for (unsigned s = 0; s <= max_symbol; ++s) {
            if (norm[s] == kUnassigned && counts[s] <= low_one) {
                norm[s] = 1;
                ++distributed;
                total -= counts[s];
            }
        }
        to_distribute = (1u << tl) - distributed;
    }
    // Every symbol already has a slot, so all the spare slots go to the most frequent symbol.
    if (distributed == max_symbol + 1) {
        unsigned max_v = 0;
        for (unsigned s = 1; s <= max_symbol; ++s)
            if (counts[s] > counts[max_v]) max_v = s;
        norm[max_v] = static_cast<int16_t>(norm[max_v] + to_distribute);
        return true;
    }
    // Nothing is left to weigh, so the spare slots go round-robin to symbols that already have a
    // positive probability.
    if (total == 0) {
        for (unsigned s = 0; to_distribute > 0; s = (s + 1) % (max_symbol + 1)) {
            if (norm[s] > 0) {
                --to_distribute;
                ++norm[s];
            }
        }
        return true;
    }
    // The fixed-point share per count unit uses v fractional bits. Each symbol's weight is the
    // difference between the floors of acc and acc plus its scaled count, so the weights sum to
    // to_distribute.
    const unsigned v = 62 - tl;
    const uint64_t mid = (uint64_t{1} << (v - 1)) - 1;
    const uint64_t r_step = ((static_cast<uint64_t>(to_distribute) << v) + mid) / total;
    uint64_t acc = mid;
    for (unsigned s = 0; s <= max_symbol; ++s) {
        if (norm[s] != kUnassigned) continue;
        const uint64_t end = acc + counts[s] * r_step;
        const uint64_t weight = (end >> v) - (acc >> v);
        // A symbol rounded down to zero slots fails the method.
        if (weight < 1) return false;
        norm[s] = static_cast<int16_t>(weight);
        acc = end;
    }
    return true;
}

}  // namespace

bool normalize_count(int16_t* norm, unsigned tl, const uint32_t* counts, uint64_t total, unsigned max_symbol,
                     bool use_low_prob) {
    if (tl > 12) return false;
    // The table must have enough slots: total 100 and max_symbol 10 give min(7, 5) = 5.
    const unsigned min_tl = std::min(highbit(total) + 1, highbit(max_symbol | 1) + 2);
    if (tl < min_tl) return false;
    const unsigned scale = 62 - tl;
    // counts[s] * step >> scale gives counts[s] × 2^tl / total with scale fractional bits.
    const uint64_t step = (uint64_t{1} << 62) / total;
    const uint64_t low_threshold = total >> tl;
    const int16_t low_prob = use_low_prob ? -1 : 1;
    int32_t still = 1 << tl;
    unsigned largest = 0;
    int16_t largest_p = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) {
        // A single symbol holding every count returns at once, leaving the rest of norm unwritten.
        if (counts[s] == total) return true;
        if (counts[s] == 0) {
            norm[s] = 0;
            continue;
        }
        if (counts[s] <= low_threshold) {
            norm[s] = low_prob;
            --still;
            continue;
        }
        const uint64_t scaled = counts[s] * step;
        uint64_t p = scaled >> scale;
        // Probabilities under 8 are rounded up only if their fraction beats the table value over
        // 2^20; for p = 1 the fraction must exceed 473195 / 1048576.
        if (p < 8 && scaled - (p << scale) > (static_cast<uint64_t>(kRoundToBeat[p]) << (scale - 20))) ++p;
        if (static_cast<int16_t>(p) > largest_p) {
            largest_p = static_cast<int16_t>(p);
            largest = s;
        }
        norm[s] = static_cast<int16_t>(p);
        still -= static_cast<int32_t>(p);
    }
    // If the overshoot is at least half the largest probability, the second method is used;
    // otherwise the largest symbol absorbs the difference.
    if (-still >= (norm[largest] >> 1)) return normalize_m2(norm, tl, counts, total, max_symbol, low_prob);
    norm[largest] = static_cast<int16_t>(norm[largest] + still);
    return true;
}

std::optional<Bytes> write_ncount(size_t capacity, const int16_t* norm, unsigned max_symbol, unsigned tl) {
    // Only table logs 5 to 12 can be described; the first 4 bits hold tl - 5.
    if (tl > 12 || tl < 5) return std::nullopt;
    Bytes out;
    uint32_t bits = tl - 5;
    unsigned bit_count = 4;
    // remaining is one more than the slot count; a valid description ends with it at exactly 1.
    int32_t remaining = (1 << tl) + 1;
    int32_t threshold = 1 << tl;
    unsigned width = tl + 1;
    unsigned symbol = 0;
    bool previous0 = false;
    // Emits the low 16 bits little-endian and fails when fewer than two bytes of capacity remain.
    auto flush2 = [&]() -> bool {
        if (capacity < 2 || out.size() > capacity - 2) return false;
        out.push_back(static_cast<uint8_t>(bits));
        out.push_back(static_cast<uint8_t>(bits >> 8));
        bits >>= 16;
        return true;
    };
    while (symbol <= max_symbol && remaining > 1) {
        // After a zero probability, a run of zeros is coded as 0xFFFF per 24 symbols, then a 2-bit
        // 3 per three symbols, then a final 2-bit count.
        if (previous0) {
            unsigned start = symbol;
            while (symbol <= max_symbol && norm[symbol] == 0) ++symbol;
            if (symbol > max_symbol) break;
            while (symbol >= start + 24) {
                start += 24;
                bits += 0xFFFFu << bit_count;
                if (!flush2()) return std::nullopt;
            }
            while (symbol >= start + 3) {
                start += 3;
                bits += 3u << bit_count;
                bit_count += 2;
            }
            bits += (symbol - start) << bit_count;
            bit_count += 2;
            if (bit_count > 16) {
                if (!flush2()) return std::nullopt;
                bit_count -= 16;
            }
        }
        int32_t count = norm[symbol++];
        const int32_t max = 2 * threshold - 1 - remaining;
        remaining -= count < 0 ? -count : count;
        // The +1 maps -1 to 0 so every value is non-negative.
        ++count;
        if (count >= threshold) count += max;
        bits += static_cast<uint32_t>(count) << bit_count;
        bit_count += width;
        bit_count -= count < max;
        previous0 = count == 1;
        if (remaining < 1) return std::nullopt;
        // The field narrows as remaining drops, since smaller values can no longer occur.
        while (remaining < threshold) {
            --width;
            threshold >>= 1;
        }
        if (bit_count > 16) {
            if (!flush2()) return std::nullopt;
            bit_count -= 16;
        }
    }
    // The probabilities must exactly use up the slots.
    if (remaining != 1) return std::nullopt;
    if (capacity < 2 || out.size() > capacity - 2) return std::nullopt;
    // The last partial word is written in whole bytes, rounding the bit count up.
    for (unsigned k = 0; k < (bit_count + 7) / 8; ++k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    return out;
}


CTable CTable::build(const int16_t* norm, unsigned max_symbol, unsigned tl) {
    ZARN_ASSERT(tl <= 9 && max_symbol <= 52, "FSE encoding table too large");
    CTable t;
    t.table_log = tl;
    t.max_symbol = max_symbol;
    const uint32_t size = 1u << tl;
    const uint32_t mask = size - 1;
    // Cells for -1 symbols are taken from the top of the table, downward.
    uint32_t high = size - 1;
    std::array<uint32_t, 54> cum{};
    std::array<uint8_t, 512> cell_symbol{};
    for (unsigned s = 0; s <= max_symbol; ++s) {
        if (norm[s] == -1) {
            cum[s + 1] = cum[s] + 1;
            cell_symbol[high--] = static_cast<uint8_t>(s);
        } else {
            cum[s + 1] = cum[s] + static_cast<uint32_t>(norm[s]);
        }
    }
    // Sentinel after the last symbol.
    cum[max_symbol + 1] = size + 1;
    // For 64 cells the step is 32 + 8 + 3 = 43, which is odd, so it reaches every cell before
    // returning to 0.
    const uint32_t step = (size >> 1) + (size >> 3) + 3;
    uint32_t position = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) {
        for (int16_t k = 0; k < norm[s]; ++k) {
            cell_symbol[position] = static_cast<uint8_t>(s);
            // Cells reserved for -1 symbols are skipped.
            do position = (position + step) & mask;
            while (position > high);
        }
    }
    ZARN_ASSERT(position == 0, "FSE spread does not close");
    // Walking the cells in order gives each symbol's states ascending within its cumulative range.
    for (uint32_t u = 0; u < size; ++u) t.next_state[cum[cell_symbol[u]]++] = static_cast<uint16_t>(size + u);
    int32_t total = 0;
    for (unsigned s = 0; s <= max_symbol; ++s) {
        const int32_t c = norm[s];
        if (c == 0) {
            // A zero-probability symbol gets a value one bit wider than the table log.
            t.delta_nb_bits[s] = ((tl + 1) << 16) - size;
        } else if (c == 1 || c == -1) {
            t.delta_nb_bits[s] = (tl << 16) - size;
            t.delta_find_state[s] = total - 1;
            total += 1;
        } else {
            // tl 6 and c 5 give max_out = 6 - 2 = 4 and delta (4 << 16) - 80.
            const uint32_t max_out = tl - highbit(static_cast<uint64_t>(c - 1));
            t.delta_nb_bits[s] = (max_out << 16) - (static_cast<uint32_t>(c) << max_out);
            // Offset from this symbol's cumulative start, minus its count, into next_state.
            t.delta_find_state[s] = total - c;
            total += c;
        }
    }
    return t;
}

}  // namespace zarn::rezstd::fse
