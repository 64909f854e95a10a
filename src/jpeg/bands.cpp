// Model bands: the warm-up band trains the contexts on the calling thread,
// then the other bands run in parallel, each from its own copy of them.
#include <algorithm>

#include "jpeg/model.h"
#include "reflate/mod.h"

namespace zarn::jpg::model {

namespace {

// Whether band k of n holds rows of any component: a band that holds none
// codes nothing, so it needs no copy of the trained contexts (a stream list
// may name many such bands).
bool has_rows(const std::vector<Component>& components, uint64_t k, uint64_t n) {
    return std::any_of(components.begin(), components.end(), [&](const Component& c) {
        const auto [first, last] = band_rows(c.block_rows, k, n);
        return first < last && c.blocks_per_row > 0;
    });
}

// What an encoder that coded nothing leaves.
const Bytes kEmptyStream(5, 0);

}  // namespace

std::optional<std::vector<Bytes>> encode(const Jpeg& jpeg, uint64_t n, size_t workers) {
    if (n == 0) return std::nullopt;
    Pair trained;
    auto first = encode_band(jpeg, 0, n, trained);
    if (!first) return std::nullopt;
    std::vector<Bytes> out;
    out.push_back(std::move(*first));
    const auto job = [&](size_t i) -> std::optional<Bytes> {
        if (!has_rows(jpeg.components, i + 1, n)) return kEmptyStream;
        Pair copy = trained;
        return encode_band(jpeg, i + 1, n, copy);
    };
    std::vector<std::optional<Bytes>> bands;
    if (n == 1) {
        bands.push_back(job(0));
    } else {
        bands = reflate::each(n, job, workers);
    }
    for (auto& b : bands) {
        if (!b) return std::nullopt;
        out.push_back(std::move(*b));
    }
    return out;
}

std::optional<std::vector<Plane>> decode(std::span<const std::span<const uint8_t>> streams,
                                         const std::vector<Component>& components, const std::array<Quant, 4>& quant,
                                         size_t workers) {
    if (streams.size() < 2) return std::nullopt;
    const uint64_t n = streams.size() - 1;
    using Blocks = std::vector<std::vector<jpg::Block>>;
    Pair trained;
    auto first = decode_band(streams[0], components, quant, 0, n, trained);
    if (!first) return std::nullopt;
    const auto job = [&](size_t i) -> std::optional<Blocks> {
        if (!has_rows(components, i + 1, n)) {
            for (const Component& c : components)
                if (c.tq >= 4 || !quant[c.tq].defined) return std::nullopt;
            return Blocks(components.size());
        }
        Pair copy = trained;
        return decode_band(streams[i + 1], components, quant, i + 1, n, copy);
    };
    std::vector<std::optional<Blocks>> bands;
    if (n == 1) {
        bands.push_back(job(0));
    } else {
        bands = reflate::each(n, job, workers);
    }
    for (const auto& b : bands)
        if (!b) return std::nullopt;
    std::vector<Plane> planes(components.size());
    for (size_t c = 0; c < components.size(); ++c) {
        planes[c].reserve(components[c].blocks_per_row * components[c].block_rows);
        planes[c].insert(planes[c].end(), (*first)[c].begin(), (*first)[c].end());
        for (const auto& b : bands) planes[c].insert(planes[c].end(), (*b)[c].begin(), (*b)[c].end());
    }
    return planes;
}

}  // namespace zarn::jpg::model
