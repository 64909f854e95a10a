// Safetensors files in tensor planes, alone or against an earlier version.
#include <string_view>
#include <unordered_map>

#include "../safetensors.h"
#include "zip.h"

namespace zarn::deflate {

namespace {

// Smaller tensors stay in the gap: their planes would not pay for a record.
constexpr uint64_t kMinTensor = 64;
constexpr uint64_t kMaxHeader = 104'857'600;

}  // namespace

bool safetensors_signed(View d) {
    if (d.size() < 8) return false;
    const uint64_t n = load_u64le(d.data());
    return n >= 2 && n <= kMaxHeader && n + 8 <= d.size() && d[8] == '{';
}

std::optional<Parts> open_safetensors_against(View file, std::optional<View> base, Builder b) {
    std::vector<safetensors::Tensor> base_tensors;
    if (base) {
        if (auto t = safetensors::tensors(base->data(), base->size())) base_tensors = std::move(*t);
    }
    // By start, so that of two tensors with one name the later one stands.
    std::unordered_map<std::string_view, const safetensors::Tensor*> by_name;
    for (const auto& t : base_tensors) by_name[t.name] = &t;

    auto tensors = safetensors::tensors(file.data(), file.size());
    if (!tensors) return std::nullopt;
    Bytes scratch;  // data XOR base, reused for every tensor weighed
    for (const auto& t : *tensors) {
        const uint64_t n = t.end - t.start, w = t.width;
        if (n < kMinTensor || n % w != 0) continue;
        const uint8_t* bytes = file.data() + t.start;
        if (auto it = by_name.find(t.name); it != by_name.end() && it->second->width == w &&
                                            it->second->end - it->second->start == n) {
            const uint8_t* other = base->data() + it->second->start;
            scratch.resize(static_cast<size_t>(n));
            for (size_t k = 0; k < scratch.size(); ++k) scratch[k] = bytes[k] ^ other[k];
            if (safetensors::plane_bits(scratch.data(), scratch.size(), w) <
                safetensors::plane_bits(bytes, static_cast<size_t>(n), w)) {
                b.segment(file, RecordKind::PlanesAgainstBase, t.start);
                b.records.push_back(static_cast<uint8_t>(w));
                b.put(n);
                b.put(it->second->start);
                safetensors::split(scratch.data(), scratch.size(), w, b.plain);
                b.end_piece(t.end);
                continue;
            }
        }
        // A 1-byte tensor's only plane is the tensor itself.
        if (w == 1) continue;
        b.segment(file, RecordKind::Planes, t.start);
        b.records.push_back(static_cast<uint8_t>(w));
        b.put(n);
        safetensors::split(bytes, static_cast<size_t>(n), w, b.plain);
        b.end_piece(t.end);
    }
    return b.into_parts(file, file.size());
}

}  // namespace zarn::deflate
