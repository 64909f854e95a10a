#include "kovrin.h"

#include <atomic>

namespace zarn::deflate::kovrin {

namespace {

std::atomic<const Engine*> installed{nullptr};

}  // namespace

void install_for_tests(const Engine* engine) { installed.store(engine, std::memory_order_release); }

std::optional<Parsed> parse(View deflate, const Config& config) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return e->parse(deflate, config);
    return std::nullopt;
}

std::optional<Whole> analyse_whole(View deflate, const Config& config) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return e->analyse_whole(deflate, config);
    return std::nullopt;
}

std::optional<Bytes> recreate_whole(View plain, View corrections) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return e->recreate_whole(plain, corrections);
    return std::nullopt;
}

std::optional<ChunkParams> chunk_parameters(View blob) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return e->chunk_parameters(blob);
    return std::nullopt;
}

std::optional<Piece> recreate_chunk(const ChunkParams& params, View plain, uint64_t start, uint64_t end, View blob,
                                    bool first, uint8_t start_bit) {
    if (const Engine* e = installed.load(std::memory_order_acquire))
        return e->recreate_chunk(params, plain, start, end, blob, first, start_bit);
    return std::nullopt;
}

Bytes join(const std::vector<Piece>& pieces) {
    size_t total = 0;
    for (const Piece& p : pieces) total += p.bytes.size();
    Bytes out;
    out.reserve(total);
    uint32_t previous_bits = 0;
    for (const Piece& p : pieces) {
        if (previous_bits != 0 && !p.bytes.empty() && !out.empty()) {
            out.back() |= p.bytes[0];
            append(out, p.bytes.data() + 1, p.bytes.size() - 1);
        } else {
            append(out, p.bytes.data(), p.bytes.size());
        }
        previous_bits = p.bits;
    }
    return out;
}

}  // namespace zarn::deflate::kovrin
