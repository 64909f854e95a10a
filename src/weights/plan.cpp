// Region planning: sample, compare variants, measure the chosen spec on the
// whole region and keep it only when it pays.
#include "plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "../lib/level.h"
#include "../lib/pool.h"

namespace zarn::weights {

namespace {

using Piece = std::pair<const uint8_t*, size_t>;

// Bf16 candidates only add the `prev` context when the sign-and-mantissa
// bytes leave room for it to pay.
constexpr double kPrevEntropy = 7.7;
// Later candidates must beat the plain variant by more than rounding noise.
constexpr double kVariantFactor = 1.002;

// Bits 7 to 14 of each little-endian bf16 value are its exponent. The function counts up to 65536
// values of the first sample piece and returns the most common exponent. Because the comparison is
// >=, a tie goes to the higher exponent.
uint8_t center_exponent(const Piece& first) {
    std::array<uint64_t, 256> bins{};
    const size_t n = std::min<size_t>(first.second / 2, 65536);
    for (size_t i = 0; i < n; ++i) ++bins[(load_u16le(first.first + 2 * i) >> 7) & 0xFF];
    size_t best = 0;
    for (size_t e = 1; e < 256; ++e)
        if (bins[e] >= bins[best]) best = e;
    return static_cast<uint8_t>(best);
}

// Packs the sign bit (bit 15, moved to 0x80) and the 7 mantissa bits into one byte, then returns
// the Shannon entropy in bits per value. An empty sample gives 0, which adds the third Bf16
// candidate.
double sign_mantissa_entropy(const std::vector<Piece>& pieces) {
    std::array<uint64_t, 256> bins{};
    uint64_t n = 0;
    for (const auto& [p, len] : pieces) {
        for (size_t i = 0; i + 1 < len; i += 2) {
            const uint16_t v = load_u16le(p + i);
            ++bins[((v >> 8) & 0x80) | (v & 0x7F)];
            ++n;
        }
    }
    double h = 0;
    for (uint64_t c : bins)
        if (c) h -= static_cast<double>(c) * std::log2(static_cast<double>(c) / static_cast<double>(n));
    return h / static_cast<double>(std::max<uint64_t>(n, 1));
}

std::optional<Bytes> class_table(const kinds::Spec& s) {
    // Only Q8_0 variant 1 carries a class table, derived from its params; every other spec codes
    // without one.
    if (s.kind == static_cast<uint8_t>(kinds::RegionKind::Q8_0) && s.variant == 1) return kinds::scale_classes(s.params);
    return std::nullopt;
}

}  // namespace

// Each 34-byte Q8_0 block begins with a 16-bit scale, and this counts how often each scale pattern
// appears.
std::optional<Bytes> q8_classes(const std::vector<Piece>& pieces) {
    std::vector<uint32_t> counts(65536, 0);
    uint64_t blocks = 0;
    for (const auto& [p, len] : pieces) {
        for (size_t i = 0; i + 34 <= len; i += 34) {
            ++counts[load_u16le(p + i)];
            ++blocks;
        }
    }
    // A pattern must appear at least 4 times, or in 1/4096 of the blocks when that is more: 100000
    // blocks give a threshold of 24.
    const uint64_t threshold = std::max<uint64_t>(blocks / 4096, 4);
    std::vector<uint32_t> patterns;
    for (uint32_t v = 0; v < 65536; ++v)
        if (counts[v] >= threshold) patterns.push_back(v);
    // The stable sort lets ties keep ascending pattern order; at most 255 patterns are kept.
    std::stable_sort(patterns.begin(), patterns.end(), [&](uint32_t a, uint32_t b) { return counts[a] > counts[b]; });
    if (patterns.size() > 255) patterns.resize(255);
    uint64_t covered = 0;
    for (uint32_t v : patterns) covered += counts[v];
    // Integer form of the 30% coverage rule: with 1000 blocks, 299 covered gives 2990 < 3000, so
    // none.
    if (patterns.empty() || 10 * covered < 3 * blocks) return std::nullopt;
    Bytes params;
    params.reserve(2 * patterns.size());
    for (uint32_t v : patterns) {
        params.push_back(static_cast<uint8_t>(v));
        params.push_back(static_cast<uint8_t>(v >> 8));
    }
    return params;
}

std::optional<Plan> plan_region(const uint8_t* data, size_t len, const kinds::Spec& spec) {
    const uint64_t u = spec.unit_bytes();
    if (u == 0 || len == 0) return std::nullopt;
    const uint64_t units = len / u;
    const uint64_t chunk = spec.chunk_units() * u;
    // This is the number of chunks, rounded up; the last chunk may be short.
    const uint64_t n = (len + chunk - 1) / chunk;
    auto chunk_at = [&](uint64_t k) { return Piece{data + k * chunk, std::min<uint64_t>(chunk, len - k * chunk)}; };

    const auto kind = static_cast<kinds::RegionKind>(spec.kind);
    std::vector<kinds::Spec> cands;
    std::vector<Piece> sample;
    if (kind == kinds::RegionKind::Bf16 || kind == kinds::RegionKind::Q8_0) {
        std::vector<uint64_t> picks;
        if (n <= 3) {
            for (uint64_t k = 0; k < n; ++k) picks.push_back(k);
        } else {
            // With more than three chunks, the sample uses the first, middle and last: 10 chunks
            // give 0, 4 and 9. Only the first half of each chunk is sampled.
            picks = {0, (n - 1) / 2, n - 1};
        }
        const uint64_t half = (spec.chunk_units() / 2) * u;
        for (uint64_t k : picks) {
            const Piece c = chunk_at(k);
            sample.emplace_back(c.first, std::min<uint64_t>(c.second, half));
        }
    }
    if (kind == kinds::RegionKind::Bf16) {
        // The sample is never empty here, since len > 0 gives at least one chunk.
        const uint8_t e = center_exponent(sample.front());
        cands.push_back(kinds::Spec{{}, spec.kind, 0});
        cands.push_back(kinds::Spec{{2, e}, spec.kind, 1});
        // The {3, e} variant is tried only when the sign-and-mantissa entropy is low enough.
        if (sign_mantissa_entropy(sample) < kPrevEntropy) cands.push_back(kinds::Spec{{3, e}, spec.kind, 1});
    } else if (kind == kinds::RegionKind::Q8_0) {
        cands.push_back(kinds::Spec{{}, spec.kind, 0});
        cands.push_back(kinds::Spec{{}, spec.kind, 2});
        // Variant 1 is tried only when q8_classes finds a class table.
        if (auto p = q8_classes(sample)) cands.push_back(kinds::Spec{std::move(*p), spec.kind, 1});
    } else {
        cands.push_back(spec);
    }

    std::optional<kinds::Spec> chosen;
    // A single candidate needs no trial on the sample.
    if (cands.size() == 1) {
        chosen = cands.front();
    } else {
        double best = 0;
        uint64_t counted = 0;
        for (const auto& [p, plen] : sample) counted += plen / u;
        // Scales the sample counts up to the whole region: 1000000 units over a sample of 100000
        // gives 10.
        const double scale = static_cast<double>(units) / static_cast<double>(std::max<uint64_t>(counted, 1));
        for (size_t k = 0; k < cands.size(); ++k) {
            auto streams = kinds::layout(cands[k]);
            // A candidate without a layout is skipped; when none has one, the region gets no plan.
            if (!streams) continue;
            const auto table = class_table(cands[k]);
            std::vector<Bytes> scratch;
            Hists totals;
            for (const auto& [p, plen] : sample)
                add_hists(totals, hists_of(cands[k], *streams, table ? &*table : nullptr, p, plen, scratch));
            double cost = choose_modes(*streams, totals, scale, units).second;
            // Variants after the first must win by more than 0.2%, and a tie keeps the earlier
            // candidate.
            if (k > 0) cost *= kVariantFactor;
            if (!chosen || cost < best) {
                chosen = cands[k];
                best = cost;
            }
        }
        if (!chosen) return std::nullopt;
    }

    auto streams = kinds::layout(*chosen);
    if (!streams) return std::nullopt;
    auto table = class_table(*chosen);
    std::vector<Bytes> scratch;
    Hists totals;
    // The chosen spec is measured again on every chunk at scale 1, so the estimate does not rest
    // on the sample.
    for (uint64_t k = 0; k < n; ++k) {
        const Piece c = chunk_at(k);
        add_hists(totals, hists_of(*chosen, *streams, table ? &*table : nullptr, c.first, c.second, scratch));
    }
    auto [modes, cost] = choose_modes(*streams, totals, 1.0, units);
    const uint64_t s = streams->size();
    // Adds 3 * s + 4 per chunk and 64 overall to cost / 8: 2 chunks of 5 streams add 2 * 19 + 64 =
    // 102.
    const uint64_t estimate = static_cast<uint64_t>(std::floor(cost / 8)) + n * (3 * s + 4) + 64;
    // For len 100000, the estimate must be below 98500 for the plan to be kept.
    if (0.985 * static_cast<double>(len) <= static_cast<double>(estimate)) return std::nullopt;
    return Plan{std::move(*chosen), std::move(*streams), std::move(modes), std::move(table), estimate};
}

std::vector<std::optional<Plan>> plan_regions(const uint8_t* input, const std::vector<parse::Cand>& cands,
                                              size_t workers) {
    struct Slot {
        std::mutex lock;
        std::optional<Plan> plan;
    };
    // One slot per candidate; each unit writes only its own slot, under that slot's lock.
    std::vector<Slot> slots(cands.size());
    par_units(
        cands.size(),
        [&](size_t i) {
            std::optional<Plan> plan;
            {
                PartScope part;
                plan = plan_region(input + cands[i].offset, cands[i].len, cands[i].spec);
            }
            std::lock_guard<std::mutex> g(slots[i].lock);
            slots[i].plan = std::move(plan);
        },
        workers);
    std::vector<std::optional<Plan>> out;
    out.reserve(slots.size());
    // The plans are moved out in slot order, so each result's position matches its candidate's.
    for (auto& s : slots) out.push_back(std::move(s.plan));
    return out;
}

}  // namespace zarn::weights
