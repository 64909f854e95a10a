// Opening a PNG image: the zlib stream cut over its IDAT run is joined,
// re-created by one engine and recorded as one piece that keeps every
// chunk's length and stored CRC; the chunks around the run stay in gaps.
#include <cstring>

#include "../lib/pool.h"
#include "../reflate/mod.h"
#include "budget.h"
#include "kovrin.h"
#include "payoff.h"
#include "walk.h"

namespace zarn::deflate {

namespace {

constexpr size_t REFLATE_CHUNK = size_t{1} << 20;

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// One IDAT chunk of the run: where its data begins and how long it is.
struct Idat {
    uint64_t at = 0;
    uint64_t len = 0;
};

}  // namespace

std::optional<Parts> open_png(View d, unsigned depth, bool kovrin_only) {
    const uint64_t L = d.size();
    std::vector<Idat> run;
    uint64_t first = 0, joined_len = 0;
    for (uint64_t pos = 8; pos + 8 <= L;) {
        const uint64_t n = be32(d.data() + pos);
        const uint64_t end = pos + n + 12;
        if (end > L) break;
        if (std::memcmp(d.data() + pos + 4, "IDAT", 4) == 0) {
            if (run.empty()) first = pos;
            run.push_back({pos + 8, n});
            joined_len += n;
        } else if (!run.empty()) {
            break;  // the run is over
        }
        pos = end;
    }
    if (run.empty() || joined_len < 10) return std::nullopt;
    // The one copy of the image data; the engines work on it in place.
    Bytes z;
    z.reserve(static_cast<size_t>(joined_len));
    for (const Idat& c : run) append(z, d.data() + c.at, static_cast<size_t>(c.len));
    if (!zlib_header(z[0], z[1])) return std::nullopt;
    const uint64_t Z = z.size();
    const View deflate(z.data() + 2, z.size() - 2);
    const uint64_t limit = plain_text_limit(Z);
    if (!affords(deflate, limit)) return std::nullopt;

    RecordKind kind;
    Bytes side, plain;
    if (!kovrin_only) {
        std::optional<Payoff> payoff;
        if (const Budget* opening = Budget::current(); opening && opening->weighed()) payoff.emplace(deflate, depth, true);
        auto o = reflate::open_in(deflate.data(), deflate.size(), REFLATE_CHUNK, threads(), limit, zlib_window(z[0]),
                                  payoff ? &payoff->reflate() : nullptr);
        if (!o || o->consumed + 6 != Z || 4 * uint64_t{o->side.size()} > o->consumed || o->plain.size() > limit)
            return std::nullopt;
        kind = RecordKind::PngReflate;
        side = std::move(o->side);
        plain = std::move(o->plain);
    } else {
        auto w = kovrin::analyse_whole(deflate, kovrin::Config{limit, 4096, true});
        if (!w || w->consumed + 6 != Z || 4 * uint64_t{w->corrections.size()} > w->consumed) return std::nullopt;
        kind = RecordKind::PngKovrin;
        side = std::move(w->corrections);
        plain = std::move(w->plain);
    }

    Builder b(0, depth, kovrin_only);
    b.segment(d, kind, first);
    b.put_bytes(View(z.data(), 2));
    b.put(side.size());
    b.put(plain.size());
    b.put_bytes(View(z.data() + Z - 4, 4));
    b.put(run.size());
    for (const Idat& c : run) {
        b.put(c.len);
        b.put_bytes(d.subspan(static_cast<size_t>(c.at + c.len), 4));
    }
    append(b.raw, side.data(), side.size());
    append(b.plain, plain.data(), plain.size());
    b.end_piece(run.back().at + run.back().len + 4);
    return b.into_parts(d, L);
}

}  // namespace zarn::deflate
