#include "produce.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "../lib/large_buffer.h"
#include "../parquet/model.h"
#include "../reflate/mod.h"
#include "../reflate/zlib.h"
#include "../resnappy.h"
#include "../rezstd/mod.h"
#include "../safetensors.h"
#include "kovrin.h"
#include "maps.h"
#include "packer.h"

namespace zarn::deflate {

namespace {

// New bytes from this size up wait in pages of their own: below it the
// rounding to whole pages would cost more than the heap keeps.
constexpr size_t kOwnPages = size_t{1} << 16;
// Pages of pieces held at once, far below the system's limit on mappings
// (65,530 by default on Linux).
constexpr size_t kMostHeld = 8192;
std::atomic<size_t> held{0};

// `hold`: the piece waits for other segments' production before the join;
// a piece that waits for nothing is not worth the copy into pages.
std::optional<Produced> made(std::optional<Bytes> b, bool hold) {
    if (!b) return std::nullopt;
    Produced p;
    if (hold && b->size() >= kOwnPages) p.pages = HeldPages::copy_of(*b);
    if (!p.pages) p.owned = std::move(*b);
    return p;
}

// A nest block's content: closed on this thread, never against the base.
std::optional<Bytes> close_inner(const Reader& inner) { return close_inner_with(inner, false, View{}); }

// A chunked stream's pieces, each re-created on the pool; none when the
// chunks do not add up or any fails.
std::optional<std::vector<kovrin::Piece>> chunk_pieces(const std::vector<ChunkEntry>& entries, View plain) {
    if (entries.empty()) return std::nullopt;
    auto params = kovrin::chunk_parameters(entries[0].blob);
    if (!params) return std::nullopt;
    std::vector<uint64_t> starts(entries.size());
    uint64_t at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Writers store the start bit modulo 8.
        if (entries[i].start_bit > 7) return std::nullopt;
        starts[i] = at;
        if (entries[i].plain_len > UINT64_MAX - at) return std::nullopt;
        at += entries[i].plain_len;
    }
    if (at != plain.size()) return std::nullopt;
    auto pieces = each(entries.size(), [&](size_t i) {
        return kovrin::recreate_chunk(*params, plain, starts[i], starts[i] + entries[i].plain_len, entries[i].blob,
                                      i == 0, entries[i].start_bit);
    });
    std::vector<kovrin::Piece> joined;
    joined.reserve(pieces.size());
    for (auto& p : pieces) {
        if (!p) return std::nullopt;
        joined.push_back(std::move(*p));
    }
    return joined;
}

// A chunked stream joined into fresh memory that nothing clears first: the
// workers copying the pieces in take its pages, where a joined vector would
// be cleared, and its pages taken, by one thread. With `hold` it moves into
// pages of its own as made() moves other large pieces.
std::optional<Produced> chunked_made(const std::vector<ChunkEntry>& entries, View plain, bool hold) {
    auto pieces = chunk_pieces(entries, plain);
    if (!pieces) return std::nullopt;
    Produced p;
    p.unzeroed_len = kovrin::joined_length(*pieces);
    if (p.unzeroed_len != 0) {
        p.unzeroed.reset(new uint8_t[p.unzeroed_len]);
        advise_large(p.unzeroed.get(), p.unzeroed_len);
        kovrin::join_into(*pieces, p.unzeroed.get());
    }
    pieces.reset();
    if (hold && p.unzeroed_len >= kOwnPages) {
        p.pages = HeldPages::copy_of(p.bytes());
        if (p.pages) {
            p.unzeroed.reset();
            p.unzeroed_len = 0;
        }
    }
    return p;
}

// `zeros` is where zlib::PAD readable zero bytes begin, if anywhere: plain
// bytes that end there need no padded copy.
std::optional<Bytes> reflate_close(View plain, View side, const uint8_t* zeros) {
    if (zeros && plain.data() + plain.size() == zeros)
        return reflate::close_padded(plain.data(), plain.size() + reflate::zlib::PAD, side.data(), side.size());
    return reflate::close(plain.data(), plain.size(), side.data(), side.size());
}

// The frame of a stored zstd recipe; an empty frame is one the encoder does
// not imitate, so the record holding it is damaged.
std::optional<Bytes> zstd_frame(uint8_t recipe, View content) {
    auto build = rezstd::build_from_byte(recipe);
    if (!build) return std::nullopt;
    Bytes frame = rezstd::compress(content.data(), content.size(), *build);
    if (frame.empty()) return std::nullopt;
    return frame;
}

std::optional<Bytes> unmodel(View model, View values) {
    return parquet::unmodel(model.data(), model.size(), values.data(), values.size());
}

// std::visit without its exception (whose type information the shared
// library would export): a segment always holds one of its variants.
template <size_t I = 0, class F>
auto visit_segment(const Seg& s, F&& f) {
    if constexpr (I + 1 < std::variant_size_v<Seg>) {
        if (s.index() != I) return visit_segment<I + 1>(s, std::forward<F>(f));
    }
    return f(*std::get_if<I>(&s));
}

template <class T>
std::optional<Bytes> then(const std::optional<Bytes>& in, T&& next) {
    if (!in) return std::nullopt;
    return next(View(*in));
}

std::optional<Bytes> produce_owned(const Seg& segment, const uint8_t* zeros) {
    return visit_segment(
        segment, [zeros](const auto& s) -> std::optional<Bytes> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, seg::Gap>) {
                return Bytes(s.raw.begin(), s.raw.end());  // not reached: gaps are slices
            } else if constexpr (std::is_same_v<S, seg::Kovrin>) {
                return kovrin::recreate_whole(s.plain, s.corrections);
            } else if constexpr (std::is_same_v<S, seg::KovrinJpeg>) {
                return then(packer::restore_within(s.jpeg, s.most),
                            [&](View image) { return kovrin::recreate_whole(image, s.corrections); });
            } else if constexpr (std::is_same_v<S, seg::KovrinNested>) {
                return then(close_inner(s.inner), [&](View c) { return kovrin::recreate_whole(c, s.corrections); });
            } else if constexpr (std::is_same_v<S, seg::KovrinChunked>) {
                return recreate_chunked(s.chunks, s.plain);  // not reached: produce_with joins chunks itself
            } else if constexpr (std::is_same_v<S, seg::KovrinChunkedNested>) {
                // Not reached either, as above.
                return then(close_inner(s.inner), [&](View c) { return recreate_chunked(s.chunks, c); });
            } else if constexpr (std::is_same_v<S, seg::Reflate>) {
                return reflate_close(s.plain, s.side, zeros);
            } else if constexpr (std::is_same_v<S, seg::ReflateNested>) {
                return then(close_inner(s.inner), [&](View c) { return reflate_close(c, s.side, nullptr); });
            } else if constexpr (std::is_same_v<S, seg::ReflateJpeg>) {
                return then(packer::restore_within(s.jpeg, s.most),
                            [&](View image) { return reflate_close(image, s.side, nullptr); });
            } else if constexpr (std::is_same_v<S, seg::PngKovrin>) {
                return then(kovrin::recreate_whole(s.plain, s.corrections),
                            [&](View d) { return png_chunks(s.header, d, s.adler, s.chunks); });
            } else if constexpr (std::is_same_v<S, seg::PngReflate>) {
                return then(reflate_close(s.plain, s.side, zeros),
                            [&](View d) { return png_chunks(s.header, d, s.adler, s.chunks); });
            } else if constexpr (std::is_same_v<S, seg::StoredJpeg>) {
                return packer::restore_within(s.jpeg, s.most);
            } else if constexpr (std::is_same_v<S, seg::StoredNested>) {
                return close_inner(s.inner);
            } else if constexpr (std::is_same_v<S, seg::Snappy>) {
                return resnappy::recreate(s.plain.data(), s.plain.size(), s.recipe);
            } else if constexpr (std::is_same_v<S, seg::SnappyModelled>) {
                return then(unmodel(s.model, s.values),
                            [&](View page) { return resnappy::recreate(page.data(), page.size(), s.recipe); });
            } else if constexpr (std::is_same_v<S, seg::Zstd>) {
                return zstd_frame(s.recipe, s.plain);
            } else if constexpr (std::is_same_v<S, seg::ZstdModelled>) {
                return then(unmodel(s.model, s.values), [&](View page) { return zstd_frame(s.recipe, page); });
            } else if constexpr (std::is_same_v<S, seg::ZstdNested>) {
                return then(close_inner(s.inner), [&](View c) { return zstd_frame(s.recipe, c); });
            } else if constexpr (std::is_same_v<S, seg::Planes>) {
                return safetensors::join(s.planes.data(), s.planes.size(), s.width);
            } else {
                static_assert(std::is_same_v<S, seg::PlanesAgainstBase>);
                auto joined = safetensors::join(s.planes.data(), s.planes.size(), s.width);
                if (!joined || joined->size() != s.base.size()) return std::nullopt;
                for (size_t i = 0; i < joined->size(); ++i) (*joined)[i] ^= s.base[i];
                return joined;
            }
        });
}

std::optional<Produced> produce_with(const Seg& segment, const uint8_t* zeros, bool hold) {
    if (const auto* gap = std::get_if<seg::Gap>(&segment)) {
        Produced p;
        p.slice = gap->raw;
        p.is_slice = true;
        return p;
    }
    if (const auto* c = std::get_if<seg::KovrinChunked>(&segment)) return chunked_made(c->chunks, c->plain, hold);
    if (const auto* c = std::get_if<seg::KovrinChunkedNested>(&segment)) {
        auto content = close_inner(c->inner);
        if (!content) return std::nullopt;
        return chunked_made(c->chunks, *content, hold);
    }
    return made(produce_owned(segment, zeros), hold);
}

}  // namespace

std::optional<HeldPages> HeldPages::copy_of(View b) {
    if (held.fetch_add(1, std::memory_order_relaxed) >= kMostHeld) {
        held.fetch_sub(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    auto m = mmap::Mapping::anonymous(b.size());
    if (!m) {
        held.fetch_sub(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    std::memcpy(m->data(), b.data(), b.size());
    return HeldPages(std::move(m).value(), b.size());
}

HeldPages& HeldPages::operator=(HeldPages&& o) noexcept {
    if (this != &o) {
        if (pages_.data()) held.fetch_sub(1, std::memory_order_relaxed);
        pages_ = std::move(o.pages_);
        len_ = std::exchange(o.len_, 0);
    }
    return *this;
}

HeldPages::~HeldPages() {
    if (pages_.data()) held.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<Produced> produce(const Seg& segment) { return produce_with(segment, nullptr, false); }

uint64_t segment_size(const Seg& segment) {
    return visit_segment(
        segment, [](const auto& s) -> uint64_t {
            using S = std::decay_t<decltype(s)>;
            if constexpr (requires { s.inner; }) {
                return s.inner.plain.size();
            } else if constexpr (requires { s.plain; }) {
                return s.plain.size();
            } else if constexpr (requires { s.values; }) {
                return s.values.size();
            } else if constexpr (requires { s.planes; }) {
                return s.planes.size();
            } else {
                static_assert(std::is_same_v<S, seg::Gap> || std::is_same_v<S, seg::KovrinJpeg> ||
                              std::is_same_v<S, seg::ReflateJpeg> || std::is_same_v<S, seg::StoredJpeg>);
                return 0;
            }
        });
}

namespace {

// A unit of parallel production makes segments of this much work at least.
constexpr uint64_t kUnitCost = uint64_t{1} << 20;

// Roughly what making a segment costs, in bytes of work: its plain bytes,
// a packed image's stream (restored at far more cost a byte), and the
// set-up that every segment pays.
uint64_t segment_cost(const Seg& s) {
    constexpr uint64_t kSetUp = 4096;
    constexpr uint64_t kPerImageByte = 16;
    uint64_t image = 0;
    if (const auto* j = std::get_if<seg::StoredJpeg>(&s)) image = j->jpeg.size();
    if (const auto* j = std::get_if<seg::KovrinJpeg>(&s)) image = j->jpeg.size();
    if (const auto* j = std::get_if<seg::ReflateJpeg>(&s)) image = j->jpeg.size();
    return std::min(segment_size(s), kUnitCost) + std::min(image, kUnitCost) * kPerImageByte + kSetUp;
}

// One batch of segments produced into `out`, in record order.
bool produce_batch(const std::vector<Seg>& segments, bool parallel, const uint8_t* zeros, size_t workers,
                   std::vector<Produced>& out) {
    const size_t n = segments.size();
    // Pieces wait in pages of their own only beside others still to make.
    size_t to_make = 0;
    for (const Seg& s : segments) to_make += !std::holds_alternative<seg::Gap>(s);
    const bool hold = to_make >= 2;
    out.clear();
    out.resize(n);
    // Gaps are slices with nothing to make: taken here, they hold no
    // worker, which the large segments' own chunk maps can then borrow (a
    // .tar.gz is one stream between two gaps, and runs on the calling
    // thread with every processor for its chunks).
    std::vector<size_t> work;
    work.reserve(to_make);
    for (size_t i = 0; i < n; ++i) {
        if (const auto* gap = std::get_if<seg::Gap>(&segments[i])) {
            out[i].slice = gap->raw;
            out[i].is_slice = true;
        } else {
            work.push_back(i);
        }
    }
    if (!parallel || work.size() < 2) {
        for (size_t i : work) {
            auto p = produce_with(segments[i], zeros, hold);
            if (!p) return false;
            out[i] = std::move(*p);
        }
        return true;
    }
    // Largest first, in units of consecutive segments of that order worth
    // a hand-out each: a large segment alone, small ones together, so that
    // countless tiny segments do not cost the workers more in handing out
    // than in making.
    const std::vector<size_t> order =
        largest_first(work.size(), [&](size_t k) { return segment_size(segments[work[k]]); });
    std::vector<size_t> unit_starts;
    uint64_t cost = kUnitCost;
    for (size_t k = 0; k < order.size(); ++k) {
        if (cost >= kUnitCost) {
            unit_starts.push_back(k);
            cost = 0;
        }
        cost += segment_cost(segments[work[order[k]]]);
    }
    unit_starts.push_back(order.size());
    // Once one segment has failed the closing gives nothing, so the
    // segments not yet started need not be made. Each unit writes only the
    // places of its own segments.
    std::atomic<bool> failed{false};
    par_map_units(
        unit_starts.size() - 1,
        [&](size_t u) {
            for (size_t k = unit_starts[u]; k < unit_starts[u + 1]; ++k) {
                if (failed.load(std::memory_order_relaxed)) return;
                const size_t i = work[order[k]];
                auto p = produce_with(segments[i], zeros, hold);
                if (!p) {
                    failed.store(true, std::memory_order_relaxed);
                    return;
                }
                out[i] = std::move(*p);
            }
        },
        workers);
    return !failed.load(std::memory_order_relaxed);
}

}  // namespace

bool produce_batches(const Reader& view, bool parallel, View base, size_t workers,
                     const std::function<bool(std::vector<Produced>&)>& take) {
    // The whole record stream is read once before anything is made, so that
    // damaged records cost no production.
    if (!records_parse(view, base)) return false;
    const uint8_t* zeros = view.plain_padded ? view.plain.data() + view.plain.size() : nullptr;
    // A serial closing makes one segment at a time and gains nothing from
    // holding many: nest blocks, closed serially on every worker and at
    // every level at once, each hold few.
    const uint64_t at_once = parallel ? SEGMENTS_AT_ONCE : SERIAL_SEGMENTS_AT_ONCE;
    Reader cursor = view;
    std::vector<Seg> batch;
    std::vector<Produced> pieces;
    for (uint64_t left = view.count; left > 0;) {
        const uint64_t n = std::min(left, at_once);
        left -= n;
        if (!next_segments(cursor, base, n, batch) || !produce_batch(batch, parallel, zeros, workers, pieces) ||
            !take(pieces))
            return false;
    }
    return true;
}

std::optional<std::vector<Produced>> produce_all(const Reader& view, bool parallel, View base, size_t workers) {
    std::vector<Produced> out;
    const bool ok = produce_batches(view, parallel, base, workers, [&](std::vector<Produced>& pieces) {
        if (out.empty()) {
            out = std::move(pieces);
        } else {
            for (Produced& p : pieces) out.push_back(std::move(p));
        }
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

std::optional<Bytes> close_within(const Reader& view, bool parallel, View base, uint64_t most, size_t workers) {
    Bytes out;
    const bool ok = produce_batches(view, parallel, base, workers, [&](std::vector<Produced>& pieces) {
        uint64_t total = 0;
        for (const auto& p : pieces) total += p.bytes().size();
        if (total > most - out.size()) return false;
        const size_t need = out.size() + static_cast<size_t>(total);
        if (need > out.capacity()) {
            // The first batch, the only one of most closings, is reserved
            // exactly; later ones grow the room by half, toward what the
            // level can hold at most.
            const uint64_t grown = std::min<uint64_t>(out.capacity() + out.capacity() / 2, std::min(most, view.limit));
            out.reserve(out.empty() ? need : std::max<size_t>(need, static_cast<size_t>(grown)));
        }
        for (auto& p : pieces) {
            const View b = p.bytes();
            append(out, b.data(), b.size());
            if (!p.is_slice) p = Produced{};  // each produced array is released once it is copied
        }
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

std::optional<Bytes> close_inner_with(const Reader& view, bool parallel, View base, size_t workers) {
    return close_within(view, parallel, base, UINT64_MAX, workers);
}

std::optional<Bytes> png_chunks(View header, View deflate, View adler, const std::vector<PngEntry>& entries) {
    Bytes z;
    z.reserve(header.size() + deflate.size() + adler.size());
    append(z, header.data(), header.size());
    append(z, deflate.data(), deflate.size());
    append(z, adler.data(), adler.size());
    Bytes out;
    out.reserve(z.size() + 12 * entries.size());
    uint64_t off = 0;
    for (const PngEntry& e : entries) {
        // A chunk's length field has 32 bits; no writer records more.
        if (e.len > z.size() - off || e.len > UINT32_MAX) return std::nullopt;
        const uint32_t n = static_cast<uint32_t>(e.len);
        const uint8_t be[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)};
        append(out, be, 4);
        append(out, reinterpret_cast<const uint8_t*>("IDAT"), 4);
        append(out, z.data() + off, static_cast<size_t>(e.len));
        append(out, e.crc.data(), e.crc.size());
        off += e.len;
    }
    if (off != z.size()) return std::nullopt;
    return out;
}

std::optional<Bytes> recreate_chunked(const std::vector<ChunkEntry>& entries, View plain) {
    auto pieces = chunk_pieces(entries, plain);
    if (!pieces) return std::nullopt;
    return kovrin::join(*pieces);
}

}  // namespace zarn::deflate
