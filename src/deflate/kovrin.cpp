/*
 * Adapts the external kovrin engine to this program's types: parsing a deflate stream, planning it
 * into chunks, predicting each chunk's corrections, and re-creating the whole stream or single
 * chunks from plain text. Every public call first looks for an engine installed for tests and goes
 * to it when there is one; otherwise it calls the library inside guarded(), so that a failed
 * allocation comes back as none. A Parsed holds the library's parse result through a shared
 * pointer, and its plain view points into that result, so the view is valid only while some copy
 * of the pointer lives. Re-created pieces are put together by layout() and join_into().
 */
#include "kovrin.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include <kovrin.h>

#include "../lib/large_buffer.h"
#include "maps.h"

namespace zarn::deflate::kovrin {

namespace {

// When set, every public entry point hands its work to this engine instead of the library. Release
// on store and acquire on load mean a reader sees the Engine's members as they were written before
// it was installed.
std::atomic<const Engine*> installed{nullptr};

// Joined streams from this size on are copied by the workers.
constexpr size_t kJoinOnWorkers = size_t{1} << 20;

::kovrin::stream_processor::AnalyzeConfig engine_config(const Config& c) {
    ::kovrin::stream_processor::AnalyzeConfig a;
    a.plain_text_limit = c.plain_text_limit;
    a.max_chain_length = c.max_chain_length;
    a.verify = c.verify;
    return a;
}

// The engine reports failures as values; a failed allocation inside it is
// one more stream that stays raw, never a fault of the caller.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    // Only std::bad_alloc is caught; any other exception passes to the caller. f must return an
    // optional, so that nullopt converts to its type.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The engine's pieces on the worker pool. A failed allocation in a worker
// comes back to the calling thread, where guarded() takes it.
void on_pool(size_t n, const std::function<void(size_t)>& work) {
    // An exception must not escape a worker, so each worker reports bad_alloc as false. Once all
    // the work has finished, the calling thread throws it again, and the guarded() around the
    // parse takes it.
    const std::vector<bool> done = each(n, [&](size_t i) {
        try {
            work(i);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    });
    for (bool d : done)
        if (!d) throw std::bad_alloc();
}

std::optional<Parsed> engine_parse(View deflate, const Config& config) {
    // On one processor no pool: the engine's serial path then stops a losing
    // hash candidate as soon as it is beaten instead of replaying it to its end.
    const ::kovrin::ParallelFor pool = threads() > 1 ? ::kovrin::ParallelFor(on_pool) : ::kovrin::ParallelFor();
    auto r = ::kovrin::chunked::parse(deflate, engine_config(config), pool);
    if (!r.ok()) return std::nullopt;
    // Not made const: take_plain may move its text out.
    auto held = std::make_shared<::kovrin::chunked::Parsed>(std::move(r).value());
    return Parsed{held->plain_text.text(), held->compressed_size, held};
}

const ::kovrin::chunked::Parsed& engine_of(const Parsed& parsed) {
    // The cast is sound only for a Parsed made by engine_parse. Each caller of engine_of reaches
    // it only when no test engine is installed, so that engine's own Parsed values never come
    // here.
    return *static_cast<const ::kovrin::chunked::Parsed*>(parsed.engine.get());
}

std::vector<Chunk> engine_plan(const Parsed& parsed, uint64_t min_chunk) {
    std::vector<Chunk> out;
    for (const auto& c : ::kovrin::chunked::plan(engine_of(parsed), min_chunk))
        out.push_back(Chunk{c.first_block, c.end_block, c.plain_start, c.plain_end, c.start_bit});
    return out;
}

std::optional<Bytes> engine_predict(const Parsed& parsed, const Chunk& c) {
    auto r = ::kovrin::chunked::predict(engine_of(parsed),
                                        ::kovrin::chunked::Chunk{c.first_block, c.end_block, c.plain_start,
                                                                 c.plain_end, c.start_bit});
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

std::optional<Whole> engine_analyse_whole(View deflate, const Config& config) {
    auto r = ::kovrin::stream_processor::kovrin_whole_deflate_stream(deflate, engine_config(config));
    if (!r.ok()) return std::nullopt;
    // The corrections are moved out of the result. The plain text, however, is copied into a new
    // Bytes, because it lives in the library's object, which dies at return.
    auto& [result, plain] = r.value();
    auto text = plain.text();
    return Whole{std::move(result.corrections), Bytes(text.begin(), text.end()), result.compressed_size};
}

std::optional<Bytes> engine_recreate_whole(View plain, View corrections) {
    auto r = ::kovrin::stream_processor::recreate_whole_deflate_stream(plain, corrections);
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

std::optional<ChunkParams> engine_chunk_parameters(View blob) {
    auto r = ::kovrin::chunked::parameters(blob);
    if (!r.ok()) return std::nullopt;
    return ChunkParams{std::make_shared<const ::kovrin::chunked::TokenPredictorParameters>(std::move(r).value())};
}

std::optional<Piece> engine_recreate_chunk(const ChunkParams& params, View plain, uint64_t start, uint64_t end,
                                           View blob, bool first, uint8_t start_bit) {
    if (!params.engine) return std::nullopt;
    const auto& p = *static_cast<const ::kovrin::chunked::TokenPredictorParameters*>(params.engine.get());
    auto r = ::kovrin::chunked::recreate(p, plain, start, end, blob, first, start_bit);
    if (!r.ok()) return std::nullopt;
    auto& [bytes, bits] = r.value();
    return Piece{std::move(bytes), bits};
}

}  // namespace

void install_for_tests(const Engine* engine) { installed.store(engine, std::memory_order_release); }

std::optional<Parsed> parse(View deflate, const Config& config) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return e->parse(deflate, config);
    return guarded([&] { return engine_parse(deflate, config); });
}

std::optional<Whole> analyse_whole(View deflate, const Config& config) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return e->analyse_whole(deflate, config);
    return guarded([&] { return engine_analyse_whole(deflate, config); });
}

Bytes take_plain(Parsed& parsed) {
    Bytes out;
    // The text is moved instead of copied only when no test engine is installed and this Parsed is
    // the only owner of the parse result, so no other copy's view can dangle. It must also cover
    // the held vector exactly, starting at its first byte with no prefix.
    if (!installed.load(std::memory_order_acquire) && parsed.engine && parsed.engine.use_count() == 1) {
        auto& held = const_cast<::kovrin::chunked::Parsed&>(engine_of(parsed));
        if (held.plain_text.prefix_length == 0 && held.plain_text.data.data() == parsed.plain.data() &&
            held.plain_text.data.size() == parsed.plain.size()) {
            out = std::move(held.plain_text.data);
            // The moved-from vector is set to a known empty value, because the held parse lives on
            // with the other fields.
            held.plain_text.data = std::vector<uint8_t>();
            parsed.plain = View();
            return out;
        }
    }
    reserve_large(out, parsed.plain.size());
    out.assign(parsed.plain.begin(), parsed.plain.end());
    // On both paths parsed.plain is cleared, so a caller must not read the text through the Parsed
    // after this call.
    parsed.plain = View();
    return out;
}

std::vector<Chunk> plan(const Parsed& parsed, uint64_t min_chunk) {
    if (const Engine* e = installed.load(std::memory_order_acquire))
        return e->plan ? e->plan(parsed, min_chunk) : std::vector<Chunk>{};
    auto r = guarded([&]() -> std::optional<std::vector<Chunk>> { return engine_plan(parsed, min_chunk); });
    return r ? std::move(*r) : std::vector<Chunk>{};
}

std::optional<Bytes> predict(const Parsed& parsed, const Chunk& chunk) {
    if (const Engine* e = installed.load(std::memory_order_acquire))
        return e->predict ? e->predict(parsed, chunk) : std::nullopt;
    return guarded([&] { return engine_predict(parsed, chunk); });
}

std::optional<Bytes> recreate_whole(View plain, View corrections) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return e->recreate_whole(plain, corrections);
    return guarded([&] { return engine_recreate_whole(plain, corrections); });
}

std::optional<ChunkParams> chunk_parameters(View blob) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return e->chunk_parameters(blob);
    return guarded([&] { return engine_chunk_parameters(blob); });
}

bool chunk_fits(uint64_t plain_len, bool last) {
    if (const Engine* e = installed.load(std::memory_order_acquire)) return !e->chunk_fits || e->chunk_fits(plain_len, last);
    // The last chunk fits at any size, while every other chunk needs at least CHUNK_MIN plain
    // bytes. For example, a non-last chunk of 100 plain bytes does not fit unless CHUNK_MIN is at
    // most 100.
    return last || plain_len >= CHUNK_MIN;
}

std::optional<Piece> recreate_chunk(const ChunkParams& params, View plain, uint64_t start, uint64_t end, View blob,
                                    bool first, uint8_t start_bit) {
    if (const Engine* e = installed.load(std::memory_order_acquire))
        return e->recreate_chunk(params, plain, start, end, blob, first, start_bit);
    return guarded([&] { return engine_recreate_chunk(params, plain, start, end, blob, first, start_bit); });
}

namespace {

// Where each piece lands: on the last byte so far when the piece before
// ended inside it (its first byte is ORed in there), else after it.
struct Layout {
    std::vector<size_t> at;
    std::vector<uint8_t> seam;
    size_t total = 0;
};

Layout layout(const std::vector<Piece>& pieces) {
    const size_t n = pieces.size();
    Layout l{std::vector<size_t>(n), std::vector<uint8_t>(n, 0), 0};
    uint32_t previous_bits = 0;
    for (size_t i = 0; i < n; ++i) {
        const Bytes& b = pieces[i].bytes;
        // A seam needs leftover bits from the previous piece, a non-empty piece and something
        // already placed. An empty piece takes no room but still passes its own bits on to the
        // next piece. Example: a 10-byte piece ending with 3 bits, then a 5-byte piece: the second
        // lands at 9, and the total is 14.
        l.seam[i] = previous_bits != 0 && !b.empty() && l.total != 0;
        l.at[i] = l.seam[i] ? l.total - 1 : l.total;
        l.total = l.at[i] + b.size();
        previous_bits = pieces[i].bits;
    }
    return l;
}

}  // namespace

size_t joined_length(const std::vector<Piece>& pieces) { return layout(pieces).total; }

void join_into(const std::vector<Piece>& pieces, uint8_t* out) {
    const Layout l = layout(pieces);
    const size_t n = pieces.size();
    // Each piece's own bytes are copied by a worker; the seam bytes, which
    // two pieces share, are ORed in after every copy, in order. The pieces
    // cover the join without gaps, so no byte is left unwritten.
    auto copy = [&](size_t i) {
        const Bytes& b = pieces[i].bytes;
        // The seam byte is skipped here. A one-byte piece at a seam therefore copies nothing and
        // only adds its OR below.
        if (b.size() > l.seam[i])
            std::memcpy(out + l.at[i] + l.seam[i], b.data() + l.seam[i], b.size() - l.seam[i]);
    };
    // Below this size, handing the copies to workers would cost more than the copies themselves.
    if (l.total >= kJoinOnWorkers) {
        each(n, [&](size_t i) {
            copy(i);
            return true;
        });
    } else {
        for (size_t i = 0; i < n; ++i) copy(i);
    }
    // The OR has to follow the copies: the seam byte is the previous piece's last byte, written by
    // that piece's copy. ORing before that copy would lose the bits. `out` must hold
    // joined_length(pieces) bytes.
    for (size_t i = 0; i < n; ++i)
        if (l.seam[i]) out[l.at[i]] |= pieces[i].bytes[0];
}

Bytes join(const std::vector<Piece>& pieces) {
    Bytes out(joined_length(pieces));
    join_into(pieces, out.data());
    return out;
}

}  // namespace zarn::deflate::kovrin
