// Model bands: the warm-up band trains the contexts on the calling thread,
// then the other bands run in parallel, each from its own copy of them.
#include <algorithm>
#include <atomic>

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

// Modelled decisions every block makes whatever it holds: its 6-bit
// interior count, its two 3-bit edge counts and its DC's differs flag.
constexpr uint64_t kLeastDecisions = 13;

// The most decisions a stream codes per byte past its first four. With
// the coder's range r >= 2^24 before each decision, a modelled one leaves
// at most r - floor(r / 2^16) * 32 <= r (1 - 2^-11 + 2^-19) (a 0 under the
// clamped 32) or floor(r / 2^16) * 65504 <= r (1 - 2^-11) (a 1), a direct
// one r / 2; each byte shifted out multiplies r by 2^8. The range starts
// below 2^32 and ends at 2^24 or more, so D decisions with s bytes shifted
// out satisfy D * -log2(1 - 255 / 2^19) <= 8 (s + 1), that is D <= 11398.3
// (s + 1); and the stream is s + 5 bytes long (its first byte, the shifted
// ones, four of the five that finish it).
constexpr uint64_t kDecisionsPerByte = 11399;

}  // namespace

uint64_t most_blocks(size_t len) {
    if (len < 5) return 0;
    const unsigned __int128 d = static_cast<unsigned __int128>(len - 4) * kDecisionsPerByte / kLeastDecisions;
    return d > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(d);
}

bool streams_hold(std::span<const std::span<const uint8_t>> streams, const std::vector<Component>& components) {
    if (streams.empty()) return true;
    const uint64_t n = streams.size() - 1;
    for (uint64_t k = 0; k <= n; ++k) {
        uint64_t blocks = 0;
        for (const Component& c : components) {
            const auto [first, last] = band_rows(c.block_rows, k, n);
            blocks += (last - first) * c.blocks_per_row;
        }
        if (blocks > most_blocks(streams[k].size())) return false;
    }
    return true;
}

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
        // Band 0 held no rows, so the pair is still fresh: band 1 takes it
        // instead of a copy, as the decoder's last band does.
        bands.push_back(has_rows(jpeg.components, 1, 1) ? encode_band(jpeg, 1, 1, trained) : kEmptyStream);
    } else {
        bands = reflate::each(n, job, workers);
    }
    for (auto& b : bands) {
        if (!b) return std::nullopt;
        out.push_back(std::move(*b));
    }
    return out;
}

bool decode_into(std::span<const std::span<const uint8_t>> streams, const std::vector<Component>& components,
                 const std::array<Quant, 4>& quant, std::span<Plane> planes, size_t workers) {
    if (streams.size() < 2 || planes.size() < components.size()) return false;
    for (size_t c = 0; c < components.size(); ++c)
        if (planes[c].size() != components[c].blocks_per_row * components[c].block_rows) return false;
    if (!streams_hold(streams, components)) return false;
    const uint64_t n = streams.size() - 1;
    Pair trained;
    if (!decode_band_into(streams[0], components, quant, 0, n, trained, planes)) return false;
    // Once a band has failed, the list is refused whatever the others hold:
    // the bands not yet started cost nothing more, not even their copies.
    std::atomic<bool> failed{false};
    // Bands write disjoint rows of the planes.
    const auto job = [&](size_t i) -> bool {
        if (failed.load(std::memory_order_relaxed)) return false;
        bool ok = true;
        if (!has_rows(components, i + 1, n)) {
            for (const Component& c : components) ok = ok && c.tq < 4 && quant[c.tq].defined;
        } else {
            Pair copy = trained;
            ok = decode_band_into(streams[i + 1], components, quant, i + 1, n, copy, planes);
        }
        if (!ok) failed.store(true, std::memory_order_relaxed);
        return ok;
    };
    if (n == 1 || workers <= 1) {
        // One band after another: the last is the trained pair's last use,
        // so it takes the pair itself instead of a 3.4 MB copy.
        for (size_t i = 0; i + 1 < n; ++i)
            if (!job(i)) return false;
        if (!has_rows(components, n, n)) return job(n - 1);
        return decode_band_into(streams[n], components, quant, n, n, trained, planes);
    }
    const auto bands = reflate::each(n, job, workers);
    return std::all_of(bands.begin(), bands.end(), [](bool ok) { return ok; });
}

std::optional<std::vector<Plane>> decode(std::span<const std::span<const uint8_t>> streams,
                                         const std::vector<Component>& components, const std::array<Quant, 4>& quant,
                                         size_t workers) {
    if (streams.size() < 2) return std::nullopt;
    std::vector<Plane> planes(components.size());
    for (size_t c = 0; c < components.size(); ++c) planes[c].resize(components[c].blocks_per_row * components[c].block_rows);
    if (!decode_into(streams, components, quant, planes, workers)) return std::nullopt;
    return planes;
}

}  // namespace zarn::jpg::model
