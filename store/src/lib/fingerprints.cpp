// Content fingerprints: tensor identities for weight files, sparse anchors
// found on worker threads in 64 MiB chunks for everything else.
#include "lib/fingerprints.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "bytes.h"
#include "deflate.h"
#include "lib/pool.h"
#include "safetensors.h"

namespace zarn_store {

namespace {

// An anchor reads this many bytes past its position: chunks read that far
// into the next one and keep only the anchors that start inside them.
constexpr size_t kOverlap = 64;

std::vector<zarn::ldm::Anchor> anchors_of(const uint8_t* data, size_t len, size_t workers) {
    const size_t n = (std::max<size_t>(len, 1) + kFingerprintChunk - 1) / kFingerprintChunk;
    if (workers == 0) workers = zarn::threads();
    workers = std::min(workers, n);
    struct Slot {
        std::mutex mu;
        std::vector<zarn::ldm::Anchor> anchors;
    };
    std::vector<Slot> slots(n);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (;;) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            size_t s = i * kFingerprintChunk;
            size_t e = std::min(s + kFingerprintChunk, len);
            std::vector<zarn::ldm::Anchor> found;
            if (s < len) zarn::ldm::sparse_anchors(data + s, std::min(e + kOverlap, len) - s, s, found);
            std::erase_if(found, [e](const zarn::ldm::Anchor& a) { return a.pos >= e; });
            std::lock_guard<std::mutex> lk(slots[i].mu);
            slots[i].anchors = std::move(found);
        }
    };
    if (workers == 1) {
        // One chunk, or one processor: a thread to wait for would only add
        // its start and its cold memory.
        work();
    } else {
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
        for (auto& t : threads) t.join();
    }
    std::vector<zarn::ldm::Anchor> all;
    for (auto& s : slots) all.insert(all.end(), s.anchors.begin(), s.anchors.end());
    return all;
}

}  // namespace

uint64_t tensor_fingerprint(const TensorRecord& t) {
    uint64_t h = 0xCBF29CE484222325ull;
    auto eat = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    };
    eat(reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size());
    uint8_t b[8];
    zarn::store_u64le(b, t.width);
    eat(b, 8);
    zarn::store_u64le(b, t.len);
    eat(b, 8);
    return (h >> 2) | 1;
}

std::optional<std::vector<TensorRecord>> safetensors_records(const uint8_t* data, size_t len) {
    auto tensors = zarn::safetensors::tensors(data, len);
    if (!tensors) return std::nullopt;
    std::vector<TensorRecord> out;
    out.reserve(tensors->size());
    for (auto& t : *tensors) out.push_back({std::move(t.name), t.width, t.end - t.start});
    return out;
}

Fingerprints fingerprints_and_anchors(const uint8_t* data, size_t len, size_t workers) {
    Fingerprints out;
    std::optional<std::vector<TensorRecord>> tensors = safetensors_records(data, len);
    if (!tensors) {
        if (auto storages = zarn::deflate::torch_storages(data, len)) {
            tensors.emplace();
            for (auto& s : *storages) tensors->push_back({std::move(s.name), s.width, s.len});
        }
    }
    if (tensors) {
        for (const auto& t : *tensors) out.fingerprints.push_back(tensor_fingerprint(t));
        return out;
    }
    out.anchors = anchors_of(data, len, workers);
    out.all_anchors = true;
    for (const auto& a : out.anchors) {
        if ((a.fingerprint >> 62) == 0) out.fingerprints.push_back(a.fingerprint);
    }
    return out;
}

}  // namespace zarn_store
