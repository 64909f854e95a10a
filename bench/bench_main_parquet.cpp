// How the Parquet page models pay on pages of real writers: per writer, the
// share of pages modelled and, over the modelled pages, their raw size and
// their summed max-level size as models (header + compressed body),
// unmodelled, and as zstd -19 gives them. Snappy pages are left out.
// Every model is verified to restore its page.
//
//   bench_main_parquet FILE.parquet...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "parquet/meta.h"
#include "parquet/model.h"

#if ZARN_HAVE_ZSTD
#include <zstd.h>
#endif

namespace {

using zarn::Bytes;
using namespace zarn::parquet;

// Per-writer counts. pages counts only pages that page_bytes could open. modelled counts those
// whose model has a nonzero first header byte and restores. raw, model, plain and zstd are summed
// over the modelled pages alone. modes counts modelled pages by the first header byte.
struct Tally {
    size_t pages = 0, modelled = 0;
    uint64_t raw = 0, model = 0, plain = 0, zstd = 0;
    std::map<int, size_t> modes;
};

using zarn::bench::read_file;

// Returns ZSTD_compress's result at level 19. Without zstd it returns 0, so the zstd column reads
// zero.
uint64_t zstd_size(const Bytes& in) {
#if ZARN_HAVE_ZSTD
    Bytes out(ZSTD_compressBound(in.size()));
    return ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19);
#else
    (void)in;
    return 0;
#endif
}

// The decompressed bytes that the models see; none for codecs this bench
// cannot open.
std::optional<Bytes> page_bytes(const Bytes& file, const Chunk& c, const Page& p) {
    // On a DATA_PAGE_V2 page the first levels_size bytes are skipped, so the models see only the
    // values section. len shrinks by the same amount.
    const size_t skip = p.page_type == DATA_PAGE_V2 ? static_cast<size_t>(p.levels_size) : 0;
    const uint8_t* at = file.data() + p.data_offset + skip;
    const size_t len = static_cast<size_t>(p.compressed_size) - skip;
    // Codec 0 means uncompressed. A v2 page also carries its own is_compressed flag, so a v2 page
    // with that flag unset is read as is even under a codec.
    const bool compressed = c.codec != 0 && (p.page_type != DATA_PAGE_V2 || p.is_compressed);
    if (!compressed) return Bytes(at, at + len);
#if ZARN_HAVE_ZSTD
    // Codec 6 is Parquet's ZSTD. The expected size is uncompressed_size less the skipped levels.
    // Any other decompressed size drops the page, and so does every codec other than 0 and 6, such
    // as Snappy.
    if (c.codec == 6) {
        Bytes out(static_cast<size_t>(p.uncompressed_size) - skip);
        if (ZSTD_decompress(out.data(), out.size(), at, len) != out.size()) return std::nullopt;
        return out;
    }
#endif
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, Tally> by_writer;
    for (int a = 1; a < argc; ++a) {
        const Bytes file = read_file(argv[a]);
        auto meta = chunks(file.data(), file.size());
        if (!meta) {
            std::fprintf(stderr, "%s: not readable\n", argv[a]);
            return 1;
        }
        // The writer is created_by up to its first space, or all of it when there is none. For
        // example, "abc version 2" gives "abc", and files from one writer share one tally.
        std::string writer = meta->created_by.substr(0, meta->created_by.find(' '));
        Tally& t = by_writer[writer];
        for (const Chunk& c : meta->chunks) {
            auto ps = pages(file.data(), file.size(), c);
            if (!ps) {
                std::fprintf(stderr, "%s: pages not readable\n", argv[a]);
                return 1;
            }
            for (const Page& p : *ps) {
                auto bytes = page_bytes(file, c, p);
                // Pages that cannot be opened are not counted at all, so the percentage covers
                // opened pages only.
                if (!bytes) continue;
                ++t.pages;
                auto m = model(bytes->data(), bytes->size(), c, p);
                // A page whose model fails or reports mode 0 stays counted in pages but adds
                // nothing to the sizes.
                if (!m || m->header[0] == 0) continue;
                auto back = unmodel(m->header.data(), m->header.size(), m->body.data(), m->body.size());
                // A single model that does not give back the exact page bytes ends the whole run
                // with exit status 1.
                if (!back || *back != *bytes) {
                    std::fprintf(stderr, "%s: a model does not restore\n", argv[a]);
                    return 1;
                }
                ++t.modelled;
                ++t.modes[m->header[0]];
                t.raw += bytes->size();
                // model sums the header bytes and the cost of the body. plain is the cost of the
                // same page unmodelled.
                t.model += m->header.size() + cost(m->body.data(), m->body.size());
                t.plain += cost(bytes->data(), bytes->size());
                t.zstd += zstd_size(*bytes);
            }
        }
    }
    // std::map iterates in key order, so writers print sorted by name.
    std::printf("%-10s %6s %9s %10s %12s %12s %12s  %s\n", "writer", "pages", "modelled", "raw bytes", "model+max",
                "max alone", "zstd -19", "pages by mode");
    for (const auto& [writer, t] : by_writer) {
        std::string modes;
        for (auto [mode, n] : t.modes) {
            char one[32];
            // Each mode prints as " mode:count", for example " 2:5" for five pages of mode 2.
            std::snprintf(one, sizeof one, " %d:%zu", mode, n);
            modes.append(one);
        }
        // The share is modelled over pages, for example 3 of 4 gives 75%. A writer with no opened
        // pages shows 0 instead of dividing by zero.
        std::printf("%-10s %6zu %8.0f%% %10llu %12llu %12llu %12llu %s\n", writer.c_str(), t.pages,
                    t.pages ? 100.0 * static_cast<double>(t.modelled) / static_cast<double>(t.pages) : 0.0,
                    static_cast<unsigned long long>(t.raw), static_cast<unsigned long long>(t.model),
                    static_cast<unsigned long long>(t.plain), static_cast<unsigned long long>(t.zstd), modes.c_str());
    }
    return 0;
}
