#include "produce.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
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
        // Any chunk may cost the engine a MiB of output: thousands of them in
        // a few KB of records would take a minute or more.
        if (!kovrin::chunk_fits(entries[i].plain_len, i + 1 == entries.size())) return std::nullopt;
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
                return Bytes(s.raw.begin(), s.raw.end());  // not reached: gaps are appended or sliced
            } else if constexpr (std::is_same_v<S, seg::Kovrin>) {
                return kovrin::recreate_whole(s.plain, s.corrections);
            } else if constexpr (std::is_same_v<S, seg::KovrinJpeg>) {
                return then(packer::restore_within(s.jpeg, s.most),
                            [&](View image) { return kovrin::recreate_whole(image, s.corrections); });
            } else if constexpr (std::is_same_v<S, seg::KovrinNested>) {
                return then(close_inner(s.inner), [&](View c) { return kovrin::recreate_whole(c, s.corrections); });
            } else if constexpr (std::is_same_v<S, seg::KovrinChunked>) {
                // Serial closings join one here; parallel ones join a large one in produce_with.
                return recreate_chunked(s.chunks, s.plain);
            } else if constexpr (std::is_same_v<S, seg::KovrinChunkedNested>) {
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
// Segments that cost less than this are made together, consecutive ones
// into one piece: countless tiny segments would otherwise cost more in
// pieces, sorting and handing out than in making.
constexpr uint64_t kSmallCost = kUnitCost / 16;

// Roughly what making a segment costs, in bytes of work: its plain bytes,
// a packed image's stream (restored at far more cost a byte), and the
// set-up that every segment pays. A gap is only copied.
uint64_t segment_cost(const Seg& s) {
    constexpr uint64_t kSetUp = 4096;
    constexpr uint64_t kPerImageByte = 16;
    if (const auto* g = std::get_if<seg::Gap>(&s)) return g->raw.size() / 16 + 16;
    uint64_t image = 0;
    if (const auto* j = std::get_if<seg::StoredJpeg>(&s)) image = j->jpeg.size();
    if (const auto* j = std::get_if<seg::KovrinJpeg>(&s)) image = j->jpeg.size();
    if (const auto* j = std::get_if<seg::ReflateJpeg>(&s)) image = j->jpeg.size();
    return std::min(segment_size(s), kUnitCost) + std::min(image, kUnitCost) * kPerImageByte + kSetUp;
}

// The bytes that the records of `view` describe appended to `out`, each
// segment made on this thread and appended at once, so that nothing waits
// and a small nest block costs little more than its records; false when
// they do not parse, a segment cannot be re-created, or they would pass
// `most` bytes or what the level can hold (its `limit`), counted segment by
// segment.
bool close_serially_into(const Reader& view, View base, uint64_t most, Bytes& out);

// A nest block's content appended to `out`: closed on this thread, never
// against the base. Nothing records the content's length, so it is held to
// what its record can hold: records that make more stop as soon as they
// pass it, not once the whole block is made.
bool close_inner_into(const Reader& inner, Bytes& out) { return close_serially_into(inner, View{}, UINT64_MAX, out); }

bool reflate_close_into(View plain, View side, const uint8_t* zeros, Bytes& out) {
    if (zeros && plain.data() + plain.size() == zeros)
        return reflate::close_padded_into(plain.data(), plain.size() + reflate::zlib::PAD, side.data(), side.size(),
                                          out);
    return reflate::close_into(plain.data(), plain.size(), side.data(), side.size(), out);
}

bool zstd_frame_into(uint8_t recipe, View content, Bytes& out) {
    auto build = rezstd::build_from_byte(recipe);
    return build && rezstd::compress_into(content.data(), content.size(), *build, out);
}

// A nest block's content closed into memory kept by the thread for the
// next one, and the engine that makes its stream run on it: a content
// restored by the million costs no memory of its own. The content is only
// borrowed until the next call on this thread.
template <class F>
bool on_inner(const Reader& inner, F&& then) {
    thread_local Bytes kept;
    constexpr size_t kKept = size_t{64} << 10;
    Bytes content;
    if (kept.capacity() <= kKept) content = std::move(kept);
    content.clear();
    const bool ok = close_inner_into(inner, content) && then(View(content));
    if (content.capacity() <= kKept) kept = std::move(content);
    return ok;
}

// A segment's bytes appended to `out`, made straight into it where the
// engine can; false when it cannot be re-created (what was appended is then
// garbage).
bool produce_into(const Seg& segment, const uint8_t* zeros, Bytes& out) {
    if (const auto* s = std::get_if<seg::Gap>(&segment)) {
        append(out, s->raw.data(), s->raw.size());
        return true;
    }
    if (const auto* s = std::get_if<seg::Reflate>(&segment)) return reflate_close_into(s->plain, s->side, zeros, out);
    if (const auto* s = std::get_if<seg::ReflateNested>(&segment))
        return on_inner(s->inner, [&](View c) { return reflate_close_into(c, s->side, nullptr, out); });
    if (const auto* s = std::get_if<seg::Planes>(&segment))
        return safetensors::join_into(s->planes.data(), s->planes.size(), s->width, out);
    if (const auto* s = std::get_if<seg::Snappy>(&segment))
        return resnappy::recreate_into(s->plain.data(), s->plain.size(), s->recipe, out);
    if (const auto* s = std::get_if<seg::Zstd>(&segment)) return zstd_frame_into(s->recipe, s->plain, out);
    if (const auto* s = std::get_if<seg::ZstdNested>(&segment))
        return on_inner(s->inner, [&](View c) { return zstd_frame_into(s->recipe, c, out); });
    if (const auto* s = std::get_if<seg::StoredNested>(&segment)) return close_inner_into(s->inner, out);
    auto b = produce_owned(segment, zeros);
    if (!b) return false;
    if (out.empty()) {
        out = std::move(*b);
    } else {
        append(out, b->data(), b->size());
    }
    return true;
}

// The bytes a closing may still make, shared by the workers of each batch:
// a unit counts what it makes segment by segment, and once the room is
// passed no segment is started anywhere, so that records claiming far more
// than their object restores cost about what it restores, not a batch.
class Room {
public:
    explicit Room(uint64_t most) : left_(most) {}
    // Counts `n` bytes made; false from the first count that passes the room.
    bool take(uint64_t n) {
        uint64_t have = left_.load(std::memory_order_relaxed);
        do {
            if (n > have) {
                over_.store(true, std::memory_order_relaxed);
                return false;
            }
        } while (!left_.compare_exchange_weak(have, have - n, std::memory_order_relaxed));
        return true;
    }
    void fail() { over_.store(true, std::memory_order_relaxed); }
    // Passed, or a segment has failed: the closing gives nothing.
    bool over() const { return over_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> left_;
    std::atomic<bool> over_{false};
};

// What one hand-out makes: `count` consecutive small segments, or one
// large segment alone, read again from their first record when they are
// made.
struct Unit {
    size_t rec_pos = 0, plain_pos = 0, raw_pos = 0;  // the cursor at its first record
    uint64_t count = 0;
    uint64_t size = 0;   // the plain bytes behind it, the key of largest first
    bool alone = false;  // a large segment, made by itself
    bool makes = false;  // holds a segment other than a gap
};

Reader at(const Reader& view, const Unit& u) {
    Reader r = view;
    r.rec_pos = u.rec_pos;
    r.plain_pos = u.plain_pos;
    r.raw_pos = u.raw_pos;
    return r;
}

// The whole record stream read and cut into units; false unless exactly
// its count of records parse and use up all three streams. A large gap is
// a unit alone, a slice of the raw stream copied only once.
bool plan_units(const Reader& view, View base, std::vector<Unit>& units) {
    Reader cursor = view;
    uint64_t cost = 0;
    bool open = false;
    for (uint64_t i = 0; i < view.count; ++i) {
        Unit next;
        next.rec_pos = cursor.rec_pos;
        next.plain_pos = cursor.plain_pos;
        next.raw_pos = cursor.raw_pos;
        auto s = next_segment(cursor, base);
        if (!s) return false;
        const uint64_t c = segment_cost(*s);
        const auto* gap = std::get_if<seg::Gap>(&*s);
        if (gap ? gap->raw.size() >= kOwnPages : c >= kSmallCost) {
            next.count = 1;
            next.size = segment_size(*s);
            next.alone = true;
            next.makes = !gap;
            units.push_back(next);
            open = false;
            continue;
        }
        if (!open) {
            units.push_back(next);
            cost = 0;
            open = true;
        }
        Unit& u = units.back();
        u.makes |= !gap;
        ++u.count;
        u.size += segment_size(*s);
        cost += c;
        open = cost < kUnitCost;
    }
    return cursor.consumed();
}

// A unit's bytes, counted against `room`; none when a segment of it cannot
// be re-created or the room is passed.
std::optional<Produced> produce_unit(const Reader& view, const Unit& u, View base, const uint8_t* zeros, bool hold,
                                     Room& room) {
    Reader r = at(view, u);
    if (u.alone) {
        auto s = next_segment(r, base);
        auto p = s ? produce_with(*s, zeros, hold) : std::nullopt;
        if (!p || !room.take(p->bytes().size())) return std::nullopt;
        return p;
    }
    Bytes out;
    for (uint64_t i = 0; i < u.count; ++i) {
        if (room.over()) return std::nullopt;
        const size_t before = out.size();
        auto s = next_segment(r, base);
        if (!s || !produce_into(*s, zeros, out) || !room.take(out.size() - before)) return std::nullopt;
    }
    return made(std::move(out), hold);
}

// The raw bytes of a unit that is one gap alone, if it is.
std::optional<View> gap_alone(const Reader& view, const Unit& u, View base) {
    if (!u.alone || u.makes) return std::nullopt;
    Reader r = at(view, u);
    auto s = next_segment(r, base);
    const auto* gap = s ? std::get_if<seg::Gap>(&*s) : nullptr;
    if (!gap) return std::nullopt;
    return gap->raw;
}

using Take = std::function<bool(std::vector<Produced>&, size_t left)>;

// One batch of units produced within `room`, their pieces handed to `take`
// in record order as soon as every unit before them is made: a piece waits
// only for the units before it still in production, and the memory held
// follows the output rather than a batch of it. `left_after` units follow
// the batch. `slots` is scratch.
bool produce_batch(const Reader& view, std::span<const Unit> units, bool parallel, View base, const uint8_t* zeros,
                   size_t workers, Room& room, size_t left_after, const Take& take, std::vector<Produced>& slots) {
    const size_t n = units.size();
    // Pieces wait in pages of their own only beside others still to make.
    size_t to_make = 0;
    for (const Unit& u : units) to_make += u.makes;
    const bool hold = to_make >= 2;
    slots.clear();
    slots.resize(n);
    std::vector<uint8_t> ready(n, 0);
    size_t next = 0;  // the units before it are handed on
    std::vector<Produced> handed;
    std::mutex lock;
    // Under `lock`: the units ready from `next` on handed to `take`.
    const auto hand_on = [&] {
        size_t end = next;
        while (end < n && ready[end]) ++end;
        if (end == next) return true;
        handed.clear();
        for (size_t i = next; i < end; ++i) handed.push_back(std::move(slots[i]));
        next = end;
        return take(handed, n - end + left_after);
    };
    const auto finish = [&](size_t i, Produced&& p) {
        std::lock_guard<std::mutex> guard(lock);
        slots[i] = std::move(p);
        ready[i] = 1;
        if (!hand_on()) room.fail();
    };
    // Large gaps are slices with nothing to make: taken here, they hold no
    // worker, which the large segments' own chunk maps can then borrow (a
    // .tar.gz is one stream between two gaps, and runs on the calling
    // thread with every processor for its chunks).
    std::vector<size_t> work;
    work.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (auto raw = gap_alone(view, units[i], base)) {
            if (!room.take(raw->size())) return false;
            slots[i].slice = *raw;
            slots[i].is_slice = true;
            ready[i] = 1;
        } else {
            work.push_back(i);
        }
    }
    if (!hand_on()) return false;
    if (!parallel || work.size() < 2) {
        for (size_t i : work) {
            auto p = produce_unit(view, units[i], base, zeros, hold, room);
            if (!p) return false;
            finish(i, std::move(*p));
            if (room.over()) return false;
        }
        return next == n;
    }
    // Largest first. Once one unit has failed, or the room is passed, the
    // closing gives nothing, so the units not yet started need not be made.
    const std::vector<size_t> order = largest_first(work.size(), [&](size_t k) { return units[work[k]].size; });
    par_map_units(
        order.size(),
        [&](size_t k) {
            if (room.over()) return;
            const size_t i = work[order[k]];
            auto p = produce_unit(view, units[i], base, zeros, hold, room);
            if (!p) {
                room.fail();
                return;
            }
            finish(i, std::move(*p));
        },
        workers);
    return !room.over() && next == n;
}

const uint8_t* zeros_of(const Reader& view) {
    return view.plain_padded ? view.plain.data() + view.plain.size() : nullptr;
}

bool close_serially_into(const Reader& view, View base, uint64_t most, Bytes& out) {
    // The whole record stream is read once before anything is made, so that
    // damaged records cost no production.
    if (!records_parse(view, base)) return false;
    const uint8_t* zeros = zeros_of(view);
    const size_t from = out.size();
    const uint64_t room = std::min(most, view.limit);
    Reader r = view;
    for (uint64_t i = 0; i < view.count; ++i) {
        auto s = next_segment(r, base);
        if (!s) return false;
        const auto* gap = std::get_if<seg::Gap>(&*s);
        if (gap ? gap->raw.size() < kOwnPages : segment_cost(*s) < kSmallCost) {
            if (!produce_into(*s, zeros, out) || out.size() - from > room) return false;
            continue;
        }
        // A large piece is made apart and the room grown for it: the
        // first time exactly, later by half again, not doubled.
        const View b = gap ? gap->raw : View{};
        std::optional<Bytes> made_apart;
        if (!gap) {
            made_apart = produce_owned(*s, zeros);
            if (!made_apart) return false;
        }
        const View piece = gap ? b : View(*made_apart);
        if (piece.size() > room - (out.size() - from)) return false;
        if (out.empty() && made_apart) {
            out = std::move(*made_apart);
            continue;
        }
        const size_t need = out.size() + piece.size();
        if (need > out.capacity()) {
            const uint64_t grown = std::min<uint64_t>(out.capacity() + out.capacity() / 2, from + std::min(room, UINT64_MAX - from));
            out.reserve(out.size() == from ? need : std::max<size_t>(need, static_cast<size_t>(grown)));
        }
        append(out, piece.data(), piece.size());
    }
    return true;
}

}  // namespace

bool produce_batches(const Reader& view, bool parallel, View base, size_t workers, uint64_t most,
                     const std::function<bool(std::vector<Produced>&, size_t left)>& take) {
    // The whole record stream is read, and cut into units, before anything
    // is made, so that damaged records cost no production.
    std::vector<Unit> units;
    if (!plan_units(view, base, units)) return false;
    if (parallel && workers == 0) workers = threads();
    const uint8_t* zeros = zeros_of(view);
    // A serial closing makes one unit at a time and gains nothing from
    // holding many.
    const size_t at_once = parallel ? UNITS_AT_ONCE : SERIAL_UNITS_AT_ONCE;
    Room room(most);
    std::vector<Produced> slots;
    for (size_t from = 0; from < units.size(); from += at_once) {
        const std::span<const Unit> batch(units.data() + from, std::min(at_once, units.size() - from));
        if (!produce_batch(view, batch, parallel, base, zeros, workers, room, units.size() - from - batch.size(), take,
                           slots))
            return false;
    }
    return true;
}

std::optional<std::vector<Produced>> produce_all(const Reader& view, bool parallel, View base, size_t workers) {
    std::vector<Produced> out;
    const bool ok = produce_batches(view, parallel, base, workers, UINT64_MAX, [&](std::vector<Produced>& pieces, size_t) {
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
    if (!parallel) {
        if (!close_serially_into(view, base, most, out)) return std::nullopt;
        return out;
    }
    // Pieces wait here until they are as many bytes as the output holds
    // (64 MiB at least), or the last has come: a closing of less is
    // reserved once and exactly, and a larger one holds no more beside its
    // output than the output itself.
    constexpr uint64_t kWaiting = uint64_t{64} << 20;
    std::vector<Produced> waiting;
    uint64_t waiting_bytes = 0;
    size_t done = 0;
    const bool ok = produce_batches(view, parallel, base, workers, most, [&](std::vector<Produced>& pieces, size_t left) {
        for (auto& p : pieces) {
            waiting_bytes += p.bytes().size();
            waiting.push_back(std::move(p));
        }
        if (waiting_bytes > most - out.size()) return false;
        if (left != 0 && waiting_bytes < std::max<uint64_t>(kWaiting, out.size())) return true;
        const size_t need = out.size() + static_cast<size_t>(waiting_bytes);
        done += waiting.size();
        if (need > out.capacity()) {
            // The first pieces, all of most closings, are reserved exactly,
            // unless more follow: then the room is what the units made so
            // far foretell for all of them, and an eighth more, or half as
            // much again as it was, toward what the level can hold at most.
            // Units of countless tiny records make about as much each, and
            // their output is moved once or twice, not at every hand-off.
            const uint64_t room = std::min(most, view.limit);
            const double each = static_cast<double>(need) / static_cast<double>(done);
            const double foretold = each * static_cast<double>(done + left) * 1.125;
            const uint64_t grown = std::max<uint64_t>(out.capacity() + out.capacity() / 2,
                                                      foretold < static_cast<double>(room) ? static_cast<uint64_t>(foretold) : room);
            out.reserve(out.empty() && left == 0 ? need : std::max<size_t>(need, static_cast<size_t>(std::min(grown, room))));
        }
        for (auto& p : waiting) {
            const View b = p.bytes();
            append(out, b.data(), b.size());
            p = Produced{};  // each produced array is released once it is copied
        }
        waiting.clear();
        waiting_bytes = 0;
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
