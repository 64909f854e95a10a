// Opening zstd data: a whole input that is one zstd frame, and the SNAPPY
// and ZSTD pages of a Parquet file, each kept as its content (or its page
// model) and the one-byte recipe that compresses it again.
#include <algorithm>

#include "../lib/level.h"
#include "../parquet/meta.h"
#include "../parquet/model.h"
#include "../resnappy.h"
#include "../rezstd/mod.h"
#include "budget.h"
#include "maps.h"
#include "walk.h"

namespace zarn::deflate {

namespace {

constexpr uint32_t CODEC_SNAPPY = 1;
constexpr uint32_t CODEC_ZSTD = 6;

// One page to open: its compressed bytes data[start, end).
struct PageEntry {
    uint64_t start = 0;
    uint64_t end = 0;
    size_t chunk = 0;
    parquet::Page page;
};

struct PageResult {
    bool zstd = false;
    uint8_t recipe = 0;
    bool modelled = false;
    parquet::Model model;
    Bytes content;
};

size_t as_limit(uint64_t v) { return static_cast<size_t>(std::min<uint64_t>(v, SIZE_MAX)); }

// Whether the current opening has room for content decoded from a frame or
// page, which is then taken from its budget.
bool room_for(const Bytes& content) {
    Budget* budget = Budget::current();
    return !budget || budget->take(content.size());
}

// A page's content may expand no further than a frame of the page's size:
// a small file cannot make every worker decode gigabytes at once.
std::optional<PageResult> page_step(View d, const std::vector<parquet::Chunk>& chunks, const PageEntry& e) {
    if (e.end > d.size() || e.end <= e.start) return std::nullopt;
    const uint8_t* bytes = d.data() + e.start;
    const size_t len = static_cast<size_t>(e.end - e.start);
    const size_t limit = as_limit(plain_text_limit(len));
    const parquet::Chunk& chunk = chunks[e.chunk];
    PageResult r;
    if (chunk.codec == CODEC_ZSTD) {
        auto z = rezstd::reproduce(bytes, len, limit);
        auto recipe = z ? zstd_build_byte(z->build) : std::nullopt;
        if (!recipe) return std::nullopt;
        r.zstd = true;
        r.recipe = *recipe;
        r.content = std::move(z->content);
    } else {
        auto s = resnappy::reproduce(bytes, len, limit);
        if (!s) return std::nullopt;
        r.recipe = s->recipe;
        r.content = std::move(s->content);
    }
    if (!room_for(r.content)) return std::nullopt;
    // The model measures its candidates at the max level; with PART set that
    // is plain compression, so values that are a container themselves are
    // not opened again from the top.
    std::optional<parquet::Model> m;
    {
        PartScope part;
        m = parquet::model(r.content.data(), r.content.size(), chunk, e.page);
    }
    if (m && !m->header.empty() && m->header[0] != 0) {
        r.modelled = true;
        r.model = std::move(*m);
    }
    return r;
}

}  // namespace

std::optional<Parts> open_zstd(View d, unsigned depth, bool kovrin_only) {
    const uint64_t L = d.size();
    auto z = rezstd::reproduce(d.data(), d.size(), as_limit(plain_text_limit(L)));
    auto recipe = z ? zstd_build_byte(z->build) : std::nullopt;
    if (!recipe || !room_for(z->content)) return std::nullopt;
    Builder b(0, depth, kovrin_only);
    auto sub = Builder::nested(depth, kovrin_only, z->content);
    b.segment(d, sub ? RecordKind::ZstdNested : RecordKind::Zstd, 0);
    b.records.push_back(*recipe);
    if (sub) {
        b.nest(*sub);
    } else {
        b.put(z->content.size());
        append(b.plain, z->content.data(), z->content.size());
    }
    b.end_piece(L);
    return b.into_parts(d, L);
}

std::optional<Parts> open_parquet(View d, unsigned depth, bool kovrin_only) {
    auto meta = parquet::chunks(d.data(), d.size());
    if (!meta) return std::nullopt;
    const std::vector<parquet::Chunk>& chunks = meta->chunks;
    std::vector<PageEntry> entries;
    for (size_t c = 0; c < chunks.size(); ++c) {
        if (chunks[c].codec != CODEC_SNAPPY && chunks[c].codec != CODEC_ZSTD) continue;
        auto pages = parquet::pages(d.data(), d.size(), chunks[c]);
        if (!pages) return std::nullopt;
        for (const parquet::Page& p : *pages) {
            // Version-2 pages keep their levels uncompressed before the values.
            // A page whose sizes do not fit the file reproduces nothing.
            const int64_t levels = p.page_type == parquet::DATA_PAGE_V2 ? p.levels_size : 0;
            if (levels < 0 || p.compressed_size <= levels || p.data_offset > d.size() ||
                static_cast<uint64_t>(p.compressed_size) > d.size() - p.data_offset)
                continue;
            entries.push_back({p.data_offset + static_cast<uint64_t>(levels),
                               p.data_offset + static_cast<uint64_t>(p.compressed_size), c, p});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const PageEntry& a, const PageEntry& b) { return a.start < b.start; });

    Budget* budget = Budget::current();
    auto step = [&](size_t i) -> std::optional<PageResult> {
        if (budget && budget->spoiled()) return std::nullopt;
        BudgetScope on_this_thread(budget);
        return page_step(d, chunks, entries[i]);
    };
    std::vector<std::optional<PageResult>> results;
    if (depth == 0 && entries.size() >= 2) {
        Sharing shared(budget);
        results = each_sized(
            entries.size(), [&](size_t i) { return entries[i].end - entries[i].start; }, step);
    } else {
        results.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) results.push_back(step(i));
    }

    Builder b(0, depth, kovrin_only);
    for (size_t i = 0; i < entries.size(); ++i) {
        const PageEntry& e = entries[i];
        auto& r = results[i];
        if (e.start < b.gap_end || !r) continue;
        if (r->modelled) {
            b.segment(d, r->zstd ? RecordKind::ZstdModelled : RecordKind::SnappyModelled, e.start);
            b.records.push_back(r->recipe);
            b.put(r->model.header.size());
            b.put(r->model.body.size());
            append(b.raw, r->model.header.data(), r->model.header.size());
            append(b.plain, r->model.body.data(), r->model.body.size());
        } else {
            b.segment(d, r->zstd ? RecordKind::Zstd : RecordKind::Snappy, e.start);
            b.records.push_back(r->recipe);
            b.put(r->content.size());
            append(b.plain, r->content.data(), r->content.size());
        }
        b.end_piece(e.end);
        r.reset();  // the page's bytes are in the streams now
    }
    return b.into_parts(d, d.size());
}

}  // namespace zarn::deflate
