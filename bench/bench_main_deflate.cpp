// Closing deflate envelopes: 64 zlib -6 streams of 1 to 8 MiB of text,
// described as Reflate records in one container, re-created by the segment
// production on 1 and 8 processors, beside zlib -6 compressing the same
// content on one core (the peer) and the reflate engine alone closing every
// stream on one core. It reports the production's overhead over the engine,
// the speed-up on 8 processors, and the peak memory of a closing against
// its output.
//
// The processor count is set with the process's CPU affinity, which the
// library's worker count follows, so that "1 processor" also keeps the
// engine's own chunk map on one worker. One-core figures are the calling
// thread's CPU time; the 8-processor figure is wall time.
//
//   bench_main_deflate [--streams N] [--mib M] [--rounds R] [DIR...]
//   bench_main_deflate --containers [FIXTURES]
//
// With --containers it measures whole containers instead, from the corpus
// of tests/deflate/fixtures.sh (FIXTURES, default build-fixtures/deflate):
// a 4 MB tar of manual pages as .tar.gz (gzip -6) at max and ultra beside
// the .tar.gz under zstd -19 and xz -9 and xz -9 of the tar itself; the
// qpdf text PDFs at max; opening and restoring per core against the reflate
// engine on the same stream, and their peak memory; restoring a .tar.gz of
// 32 MiB+ content on 8 processors; and the .tar.gz against its previous
// version beside zstd -19 --patch-from and xdelta3.
//   bench_main_deflate --sizes [--png DIR] [--parquet DIR]...
//   bench_main_deflate --jpeg-zip [ZIP]
//   bench_main_deflate --chunked [FIXTURES [ROUNDS]]  (default 3 rounds)
//
// With --sizes it measures sizes instead: a tar of manual pages as a
// zstd -1 and -3 file, PNG images (the system's icons and, with --png, the
// subdirectories of the deflate fixtures' png/ family) and Parquet files
// with SNAPPY or ZSTD pages, at the max and ultra levels beside zstd -19 and
// xz -9 of the same files.
//   bench_main_deflate --producers [FIXTURES [REFLATE_FIXTURES]] [--bench-only]
//
// With --producers it measures gzip files of text that libdeflate -6 and
// 7-Zip -mx=9 wrote (FIXTURES/producers/bench) at max beside zstd -19 and
// xz -9 of the same files; then, on one core, every producer group of
// FIXTURES/producers and of the reflate corpus (REFLATE_FIXTURES, default
// build-fixtures/reflate): the streams recorded and their side info, the
// ratios at max and ultra beside zstd -19 of the content, and the speeds.
// --bench-only stops after the two bench files.
//
//   bench_main_deflate --files PATH...
//
// With --files each PATH is a row (a directory: the regular files below
// it, together): its size at max and ultra and the speeds below.
//
// The rows of --containers, --sizes, zip, --jpeg-zip, --producers and
// --files also give, for max and ultra, compress and restore MB/s of input
// bytes, once on one processor (threads 1, the process pinned to one
// processor of its mask, process CPU time) and once on every processor of
// the mask (threads 0, restored with zarn_decompress_parallel, wall time),
// each the best of two passes over the row's files.
//
// With --jpeg-zip it measures a zip of photo-like JPEG images (default the
// deflate fixtures' jpeg/bench/photos.zip) at max beside zstd -19 and xz -9.
//
//   bench_main_deflate --groups DIR [--top N] [--rounds R]
//
// With --groups it measures files by producer group (the subdirectories of
// DIR, which bench/deflate_groups.sh fills from the system's files and
// tools): the N (3) largest files of each group at max on one processor,
// their ratio and the CPU time to compress and to restore as MB/s, the
// fastest of R (1) rounds.
//
//   bench_main_deflate --legacy [--members N] [--kib K]
//
// With --legacy it restores the older envelopes, read only: a "ZARNGZIP" and
// a "ZARNDEFL" object of N (64) gzip -9 members of K (256) KiB of text each,
// whose corrections the deflate reconstruction engine made, beside the
// engine re-creating every member alone and gzip -d of the gzip file as a
// speed reference; one core, the calling thread's CPU time (gzip -d: wall).
//
// Content is the text of the regular files below DIR (default /usr/share/doc
// and /usr/include), repeated where it runs short; stream i holds (i mod 8 +
// 1) x M MiB (M = 1 by default).
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "bench_util.h"
#include "deflate.h"
#include "deflate/kovrin.h"
#include "deflate/legacy.h"
#include "deflate/produce.h"
#include "deflate/records.h"
#include "lib/coded.h"
#include "lib/level.h"
#include "parquet/meta.h"
#include "reflate/mod.h"
#include "record/varint.h"
#include "zarn.h"

#if defined(ZARN_HAVE_ZSTD)
#include <zstd.h>
#endif
#if defined(ZARN_HAVE_LZMA)
#include <lzma.h>
#endif

namespace {

using zarn::bench::Buf;
using zarn::bench::read_file;
using zarn::bench::status_kib;

Buf deflate_raw(const uint8_t* p, size_t n, int level) {
    z_stream s{};
    deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Buf out(deflateBound(&s, n));
    s.next_in = const_cast<Bytef*>(p);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

Buf corpus(const std::vector<std::string>& dirs, size_t want) {
    std::vector<std::filesystem::path> files;
    for (const auto& d : dirs) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    Buf out;
    for (const auto& f : files) {
        if (out.size() >= want) break;
        const std::string ext = f.extension().string();
        if (ext == ".gz" || ext == ".xz" || ext == ".bz2" || ext == ".zst" || ext == ".png") continue;
        Buf b = read_file(f.string());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

bool set_cpus(const cpu_set_t& all, size_t n) {
    cpu_set_t s;
    CPU_ZERO(&s);
    size_t k = 0;
    for (int c = 0; c < CPU_SETSIZE && k < n; ++c)
        if (CPU_ISSET(c, &all)) CPU_SET(c, &s), ++k;
    return k == n && sched_setaffinity(0, sizeof s, &s) == 0;
}

// ---- zip archives and weight deltas
//
//   bench_main_deflate zip JAR [BASE TUNED]
//
// JAR (a system jar): the max and ultra levels on the jar beside xz -9 of
// its entries concatenated and zstd -19 / xz -9 of the jar, the ultra size
// part by part (envelope head, plain stream, gaps, engine side info) beside
// xz -9 of each part, then opening and restoring speed on 1 and 8 processors
// (wall time). BASE and TUNED (a bf16 safetensors or PyTorch pair): the base
// delta (without and with the ultra flag) beside zstd -19 --patch-from and
// xdelta3 -9, the cost of a file against itself (every tensor unchanged),
// and the delta's body beside the order-0 entropy of its planes, the levels
// and xz -9 on it alone.

size_t file_size(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<size_t>(n);
}

// The size of what `cmd` writes to `out`, or 0 when it fails.
size_t tool_size(const std::string& cmd, const std::string& out) {
    if (std::system(cmd.c_str()) != 0) return 0;
    return file_size(out);
}

Buf zarn_level(const Buf& in, int32_t level, uint32_t threads) {
    uint8_t* out = nullptr;
    size_t n = 0;
    if (zarn_compress2(in.data(), in.size(), level, 0, threads, &out, &n) != 0) return {};
    Buf b(out, out + n);
    zarn_free(out, n);
    return b;
}

// ---- what a row of containers costs at max and ultra
//
// A set of files at max and ultra through the public calls: the output
// against the input, and compress and restore speeds in MB/s of input file
// bytes, once on one core (threads 1, the process pinned to one processor
// of its mask, timed by the process's CPU time so that any worker counts)
// and once on every processor of the mask (threads 0, restored with
// zarn_decompress_parallel, wall time). Each speed is the best of
// kCostRounds passes over the files; restoring decodes into buffers made
// and touched before the clock starts.

constexpr int kCostRounds = 2;

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct LevelCost {
    int32_t level = 3;
    size_t in = 0;
    std::vector<Buf> one, every;           // each file's output, threads 1 and 0
    double c_one = 1e30, d_one = 1e30;     // best pass, seconds
    double c_every = 1e30, d_every = 1e30;
    bool ok = true;
    size_t out_one() const {
        size_t n = 0;
        for (const Buf& b : one) n += b.size();
        return n;
    }
    size_t out_every() const {
        size_t n = 0;
        for (const Buf& b : every) n += b.size();
        return n;
    }
};

struct RowCost {
    std::string what;
    size_t files = 0;
    LevelCost max, ultra;
};

LevelCost level_cost(const std::vector<const Buf*>& files, int32_t lvl, const cpu_set_t& all) {
    LevelCost c;
    c.level = lvl;
    for (const Buf* f : files) c.in += f->size();
    c.one.resize(files.size());
    c.every.resize(files.size());
    std::vector<Buf> back(files.size());
    for (size_t i = 0; i < files.size(); ++i) back[i].assign(files[i]->size(), 0);
    for (int k = 0; k < 2; ++k) {
        const bool single = k == 0;
        if (single ? !set_cpus(all, 1) : sched_setaffinity(0, sizeof all, &all) != 0) {
            c.ok = false;
            continue;
        }
        std::vector<Buf>& outs = single ? c.one : c.every;
        for (int r = 0; r < kCostRounds; ++r) {
            double comp = 0, rest = 0;
            for (size_t i = 0; i < files.size(); ++i) {
                const Buf& f = *files[i];
                uint8_t* p = nullptr;
                size_t n = 0;
                int32_t rc = -1;
                const double c0 = process_cpu_seconds();
                const auto t0 = std::chrono::steady_clock::now();
                rc = zarn_compress2(f.data(), f.size(), lvl, 0, single ? 1 : 0, &p, &n);
                comp += single ? process_cpu_seconds() - c0 : zarn::bench::seconds_since(t0);
                if (rc != 0) {
                    c.ok = false;
                    continue;
                }
                outs[i].assign(p, p + n);
                zarn_free(p, n);
                Buf& b = back[i];
                const double c1 = process_cpu_seconds();
                const auto t1 = std::chrono::steady_clock::now();
                const int64_t m = single ? zarn_decompress(outs[i].data(), outs[i].size(), b.data(), b.size())
                                         : zarn_decompress_parallel(outs[i].data(), outs[i].size(), b.data(), b.size());
                rest += single ? process_cpu_seconds() - c1 : zarn::bench::seconds_since(t1);
                c.ok = c.ok && m == static_cast<int64_t>(f.size()) && b == f;
            }
            (single ? c.c_one : c.c_every) = std::min(single ? c.c_one : c.c_every, comp);
            (single ? c.d_one : c.d_every) = std::min(single ? c.d_one : c.d_every, rest);
        }
    }
    sched_setaffinity(0, sizeof all, &all);
    return c;
}

RowCost row_cost(const std::string& what, const std::vector<const Buf*>& files) {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    RowCost r;
    r.what = what;
    r.files = files.size();
    r.max = level_cost(files, 3, all);
    r.ultra = level_cost(files, 4, all);
    return r;
}

RowCost row_cost(const std::string& what, const Buf& file) { return row_cost(what, std::vector<const Buf*>{&file}); }

void print_cost_header() {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const int n = CPU_COUNT(&all);
    std::printf("size at max and ultra, and MB/s of input bytes: 1 = threads 1 on one processor (process CPU "
                "time), %d = threads 0 on %d processors (wall time); best of %d\n",
                n, n, kCostRounds);
    std::printf("%-36s %5s %11s %-6s %11s %8s %9s %9s %9s %9s\n", "input", "files", "bytes", "level", "size", "vs in",
                "comp 1", "rest 1", ("comp " + std::to_string(n)).c_str(), ("rest " + std::to_string(n)).c_str());
}

void print_cost(const RowCost& r) {
    for (const LevelCost* c : {&r.max, &r.ultra}) {
        const double mb = static_cast<double>(c->in) / 1e6;
        const size_t one = c->out_one(), every = c->out_every();
        const auto vs = [&](size_t n) {
            return c->in ? (static_cast<double>(n) / static_cast<double>(c->in) - 1) * 100 : 0.0;
        };
        if (c == &r.max) std::printf("%-36s %5zu %11zu", r.what.c_str(), r.files, c->in);
        else std::printf("%-36s %5s %11s", "", "", "");
        std::printf(" %-6s %11zu %+7.1f%% %9.2f %9.2f %9.2f %9.2f", c->level == 3 ? "max" : "ultra", one, vs(one),
                    mb / c->c_one, mb / c->d_one, mb / c->c_every, mb / c->d_every);
        if (every != one) std::printf("  (threads 0: %zu, %+.1f%%)", every, vs(every));
        std::printf("%s\n", c->ok ? "" : "  DOES NOT RESTORE");
    }
}

bool cost_ok(const RowCost& r) { return r.max.ok && r.ultra.ok; }

// ---- where the bytes of a zip or a base delta go
//
// The top level of an opened container split by what its records hold:
// the gaps (headers and bytes stored as they stand), the engines' side info
// and the other raw payloads, and the plain bytes; for plane records also
// the exact order-0 entropy of every plane, the least that a coder of
// single bytes without context can reach.
struct Anatomy {
    Buf plain, gaps, engine, other_raw;
    double plane_bits = 0;  // order-0, every plane on its own
    size_t plane_bytes = 0;
    size_t records = 0, side = 0;
};

double order0_bits(const uint8_t* p, size_t n) {
    size_t count[256] = {};
    for (size_t i = 0; i < n; ++i) ++count[p[i]];
    double bits = 0;
    for (size_t c : count)
        if (c) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / static_cast<double>(n));
    return bits;
}

std::optional<Anatomy> anatomy(const zarn::deflate::Opened& o, const Buf& base) {
    namespace d = zarn::deflate;
    size_t at = 0;
    auto count = zarn::get_varint64(o.side.data(), o.side.size(), at);
    auto plain_len = zarn::get_varint64(o.side.data(), o.side.size(), at);
    if (!count || !plain_len || *plain_len > o.data.size()) return std::nullopt;
    const d::View data(o.data);
    auto segs = d::segments_with(d::View(o.side).subspan(at), data.first(static_cast<size_t>(*plain_len)),
                                 data.subspan(static_cast<size_t>(*plain_len)), *count, d::View(base));
    if (!segs) return std::nullopt;
    Anatomy a;
    a.records = static_cast<size_t>(*count);
    a.side = o.side.size();
    a.plain.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*plain_len));
    auto add = [](Buf& to, d::View v) { to.insert(to.end(), v.begin(), v.end()); };
    auto planes = [&](uint8_t w, d::View v) {
        const size_t m = w ? v.size() / w : 0;
        for (size_t j = 0; j < w && m; ++j) a.plane_bits += order0_bits(v.data() + j * m, m);
        a.plane_bytes += v.size();
    };
    size_t raw_seen = 0;
    for (const d::Seg& s : *segs) {
        if (const auto* g = std::get_if<d::seg::Gap>(&s)) {
            add(a.gaps, g->raw);
            raw_seen += g->raw.size();
        } else if (const auto* r = std::get_if<d::seg::Reflate>(&s)) {
            add(a.engine, r->side);
            raw_seen += r->side.size();
        } else if (const auto* k = std::get_if<d::seg::Kovrin>(&s)) {
            add(a.engine, k->corrections);
            raw_seen += k->corrections.size();
        } else if (const auto* p = std::get_if<d::seg::Planes>(&s)) {
            planes(p->width, p->planes);
        } else if (const auto* x = std::get_if<d::seg::PlanesAgainstBase>(&s)) {
            planes(x->width, x->planes);
        }
    }
    // Whatever the records above do not name (nest blocks, JPEG streams,
    // chunk blobs, page models) is the rest of the raw stream.
    const size_t raw_len = o.data.size() - static_cast<size_t>(*plain_len);
    if (raw_seen < raw_len) a.other_raw.resize(raw_len - raw_seen);
    return a;
}

// What the ultra level's body coder makes of bytes on their own.
size_t ultra_body(const Buf& b) {
    zarn::Bytes out;
    zarn::PartScope part;
    zarn::compress_max_from(b.data(), b.size(), 0, true, true, out);
    return out.size();
}

double pct_over(size_t a, size_t b) { return b ? 100.0 * (static_cast<double>(a) / static_cast<double>(b) - 1) : 0.0; }

// The ultra size of the jar in its parts: the envelope head (the side info
// coded at the max level), and the body's plain stream (the entries'
// content) and raw stream (gaps, engine side info) each coded alone at
// ultra, beside xz -9 of the same bytes.
void ultra_anatomy(const Buf& jar, size_t ultra_total) {
    auto opened = zarn::deflate::open_with(jar.data(), jar.size(), false);
    if (!opened) return;
    auto a = anatomy(*opened, {});
    if (!a) return;
    zarn::Bytes head;
    zarn::deflate::envelope(jar.size(), opened->side, head);
    const Buf raw(opened->data.begin() + static_cast<std::ptrdiff_t>(a->plain.size()), opened->data.end());
    const size_t plain_u = ultra_body(a->plain), raw_u = ultra_body(raw), body_u = ultra_body(opened->data);
    const size_t plain_x = zarn::bench::xz9(a->plain);
    std::printf("ultra, part by part (%zu bytes in all)\n", ultra_total);
    std::printf("%-44s %10s %10s %10s %9s\n", "part", "bytes", "ultra", "xz -9", "ultra/xz");
    auto row = [](const char* what, size_t n, size_t u, size_t x) {
        std::printf("%-44s %10zu %10zu %10zu %+8.1f%%\n", what, n, u, x, pct_over(u, x));
    };
    std::printf("%-44s %10zu %10zu (side info at the max level)\n", "envelope head: records, lengths", a->side,
                head.size());
    row("plain stream: the entries' content", a->plain.size(), plain_u, plain_x);
    row("raw stream", raw.size(), raw_u, zarn::bench::xz9(raw));
    row("  gaps: headers, directory", a->gaps.size(), ultra_body(a->gaps), zarn::bench::xz9(a->gaps));
    row("  engine side info (reflate, kovrin)", a->engine.size(), ultra_body(a->engine), zarn::bench::xz9(a->engine));
    if (!a->other_raw.empty()) std::printf("  %-42s %10zu\n", "other raw payloads", a->other_raw.size());
    std::printf("%-44s %10zu %10zu\n", "body (plain and raw stream as one)", opened->data.size(), body_u);
    std::printf("%zu records; head + body %zu; the plain stream alone at ultra is %+.1f%% over xz -9 of it\n",
                a->records, head.size() + body_u, pct_over(plain_u, plain_x));
}

// The bytes a base delta codes (the tuned file opened against its base) and
// the least they could cost: the exact order-0 entropy of their planes,
// which bounds every coder of single plane bytes without context, as the
// coded blocks' order-0 literals are; then the levels and xz on them alone.
void delta_anatomy(const Buf& base, const Buf& tuned, size_t peer) {
    auto opened = zarn::deflate::open_against(tuned.data(), tuned.size(), base.data(), base.size());
    if (!opened) {
        std::printf("the pair does not open against its base\n");
        return;
    }
    auto a = anatomy(*opened, base);
    if (!a) return;
    const double bound = a->plane_bits / 8 + static_cast<double>(opened->data.size() - a->plane_bytes);
    std::printf("delta body: %zu bytes, of them %zu in planes (order-0 %.0f bytes, the rest counted whole)\n",
                opened->data.size(), a->plane_bytes, a->plane_bits / 8);
    std::printf("%-36s %12.0f  %.3f of the better peer\n", "order-0 bound of the body", bound,
                peer ? bound / static_cast<double>(peer) : 0.0);
    for (int32_t lv : {3, 4, 5}) {
        const size_t n = zarn_level(opened->data, lv, 1).size();
        std::printf("zarn level %d on the body alone %14zu  %.3f\n", lv, n,
                    peer ? static_cast<double>(n) / static_cast<double>(peer) : 0.0);
    }
    const size_t x = zarn::bench::xz9(opened->data);
    std::printf("%-36s %12zu  %.3f\n", "xz -9 on the body alone", x,
                peer ? static_cast<double>(x) / static_cast<double>(peer) : 0.0);
}

int bench_zip(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_main_deflate zip JAR [BASE TUNED]\n");
        return 2;
    }
    const std::string jar_path = argv[2];
    const Buf jar = read_file(jar_path);
    const std::string tmp = "/tmp/bench_zip." + std::to_string(getpid());
    std::filesystem::create_directories(tmp);
    // The entries' content, inflated by Python's zipfile.
    const std::string entries = tmp + "/entries";
    std::string cmd = "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                      "open(sys.argv[2],'wb').write(b''.join(z.read(i) for i in z.infolist()))\" '" +
                      jar_path + "' " + entries;
    const size_t plain = tool_size(cmd, entries);
    const size_t xz_entries = tool_size("xz -9 -k -c " + entries + " > " + tmp + "/e.xz", tmp + "/e.xz");
    const size_t xz_jar = tool_size("xz -9 -k -c '" + jar_path + "' > " + tmp + "/j.xz", tmp + "/j.xz");
    const size_t zstd_jar = tool_size("zstd -q -19 -c '" + jar_path + "' > " + tmp + "/j.zst", tmp + "/j.zst");
    const RowCost cost = row_cost(std::filesystem::path(jar_path).filename().string(), jar);
    const Buf& max = cost.max.every[0];
    const Buf& ultra = cost.ultra.every[0];
    auto pct = [](size_t a, size_t b) { return b ? 100.0 * (static_cast<double>(a) / static_cast<double>(b) - 1) : 0.0; };
    std::printf("jar %s: %zu bytes, entries %zu bytes inflated\n", jar_path.c_str(), jar.size(), plain);
    std::printf("%-28s %12s %10s\n", "coder", "bytes", "vs jar");
    std::printf("%-28s %12zu %9.1f%%\n", "zarn max (level 3)", max.size(), pct(max.size(), jar.size()));
    std::printf("%-28s %12zu %9.1f%%\n", "zarn ultra (level 4)", ultra.size(), pct(ultra.size(), jar.size()));
    std::printf("%-28s %12zu %9.1f%%\n", "xz -9 of the entries", xz_entries, pct(xz_entries, jar.size()));
    std::printf("%-28s %12zu %9.1f%%\n", "zstd -19 of the jar", zstd_jar, pct(zstd_jar, jar.size()));
    std::printf("%-28s %12zu %9.1f%%\n", "xz -9 of the jar", xz_jar, pct(xz_jar, jar.size()));
    std::printf("ultra vs xz -9 of the entries: %+.1f%%\n", pct(ultra.size(), xz_entries));
    print_cost_header();
    print_cost(cost);
    ultra_anatomy(jar, ultra.size());

    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const size_t procs = static_cast<size_t>(CPU_COUNT(&all));
    std::printf("%-10s %14s %16s\n", "processors", "open MB/s", "restore MB/s");
    // One processor and eight, or all this process may use when fewer.
    std::vector<size_t> counts{1};
    if (procs > 1) counts.push_back(std::min<size_t>(procs, 8));
    for (size_t n : counts) {
        if (!set_cpus(all, n)) continue;
        double open_s = 1e30, restore_s = 1e30;
        Buf out(jar.size());
        for (int r = 0; r < 2; ++r) {
            open_s = std::min(open_s, zarn::bench::seconds([&] { (void)zarn::deflate::open_with(jar.data(), jar.size(), false); }));
            restore_s = std::min(restore_s, zarn::bench::seconds([&] {
                                     (void)zarn_decompress_parallel(max.data(), max.size(), out.data(), out.size());
                                 }));
        }
        if (out != jar) std::printf("restore differs!\n");
        std::printf("%-10zu %14.1f %16.1f\n", n, zarn::bench::mbs(jar.size(), open_s), zarn::bench::mbs(jar.size(), restore_s));
    }
    sched_setaffinity(0, sizeof all, &all);

    if (argc >= 5) {
        const std::string base_path = argv[3], tuned_path = argv[4];
        const Buf base = read_file(base_path), tuned = read_file(tuned_path);
        auto delta = [&](const Buf& b, const Buf& d, int32_t ultra_flag = 0) {
            uint8_t* out = nullptr;
            size_t n = 0;
            if (zarn_compress_with_base(b.data(), b.size(), d.data(), d.size(), ultra_flag, &out, &n) != 0) return size_t{0};
            zarn_free(out, n);
            return n;
        };
        const size_t ours = delta(base, tuned), same = delta(base, base);
        const size_t zstd_patch = tool_size("zstd -q -19 --patch-from='" + base_path + "' -c '" + tuned_path + "' > " +
                                                tmp + "/p.zst",
                                            tmp + "/p.zst");
        const size_t xdelta = tool_size("xdelta3 -9 -f -e -s '" + base_path + "' '" + tuned_path + "' " + tmp + "/p.vcdiff",
                                        tmp + "/p.vcdiff");
        std::printf("pair %s -> %s (%zu bytes)\n", base_path.c_str(), tuned_path.c_str(), tuned.size());
        std::printf("%-28s %12zu\n", "zarn base delta", ours);
        std::printf("%-28s %12zu\n", "zarn base delta, ultra flag", delta(base, tuned, 1));
        std::printf("%-28s %12zu\n", "zstd -19 --patch-from", zstd_patch);
        std::printf("%-28s %12zu\n", "xdelta3 -9", xdelta);
        std::printf("zarn / zstd: %.2f, zarn / xdelta3: %.2f\n",
                    zstd_patch ? static_cast<double>(ours) / static_cast<double>(zstd_patch) : 0.0,
                    xdelta ? static_cast<double>(ours) / static_cast<double>(xdelta) : 0.0);
        std::printf("the base against itself: %zu bytes, %.4f%% of the file\n", same,
                    100.0 * static_cast<double>(same) / static_cast<double>(base.size()));
        const size_t peer = zstd_patch && xdelta ? std::min(zstd_patch, xdelta) : std::max(zstd_patch, xdelta);
        delta_anatomy(base, tuned, peer);
    }
    std::filesystem::remove_all(tmp);
    return 0;
}

// ---- whole containers (--containers)

Buf level(const Buf& in, int32_t lvl, uint32_t threads) { return zarn_level(in, lvl, threads); }

bool restores(const Buf& packed, const Buf& original, bool parallel) {
    Buf out(original.size());
    const int64_t n = parallel ? zarn_decompress_parallel(packed.data(), packed.size(), out.data(), out.size())
                               : zarn_decompress(packed.data(), packed.size(), out.data(), out.size());
    return n == static_cast<int64_t>(original.size()) && out == original;
}

using zarn::bench::xz9;
using zarn::bench::zstd19;


// ---- container sizes (--sizes)

size_t zarn_size(const Buf& in, int level) {
    uint8_t* out = nullptr;
    size_t n = 0;
    if (zarn_compress2(in.data(), in.size(), level, 0, 0, &out, &n) != 0) return 0;
    zarn_free(out, n);
    return n;
}

// The zstd program's frame: content size and checksum in the header.
Buf zstd_file(const Buf& in, int level) {
#if defined(ZARN_HAVE_ZSTD)
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    Buf out(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size()));
    ZSTD_freeCCtx(c);
    return out;
#else
    (void)in;
    (void)level;
    return {};
#endif
}

size_t xz_size(const Buf& in) { return xz9(in); }

// Runs `body` in a child on `cpus` processors: how far its resident peak
// rose above where it started (-1 on failure), and beside it the heap's own
// peaks sampled every millisecond: the bytes in use and the bytes taken
// from the system. Where the resident peak passes the bytes in use, the
// allocator kept freed memory that the work did not reuse.
struct Peak {
    long grew_kib = -1;
    long in_use_kib = -1;
    long system_kib = -1;
};

template <class F>
Peak heap_peak(const cpu_set_t& all, size_t cpus, F&& body) {
    Peak r;
    int fd[2];
    if (pipe(fd) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        set_cpus(all, cpus);
        Peak c;
#if defined(__GLIBC__)
        malloc_trim(0);  // what earlier work freed must not be reused unseen
        const auto heap = [] {
            const struct mallinfo2 m = mallinfo2();
            return std::pair<long, long>(static_cast<long>(m.uordblks + m.hblkhd) / 1024,
                                         static_cast<long>(m.arena + m.hblkhd) / 1024);
        };
        const auto [use0, sys0] = heap();
        std::atomic<bool> done{false};
        long use_max = use0, sys_max = sys0;
        std::thread sampler([&] {
            while (!done.load()) {
                const auto [u, s] = heap();
                use_max = std::max(use_max, u);
                sys_max = std::max(sys_max, s);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
#endif
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS:");
        const bool ok = body();
        c.grew_kib = status_kib("VmHWM:") - before;
#if defined(__GLIBC__)
        done = true;
        sampler.join();
        c.in_use_kib = use_max - use0;
        c.system_kib = sys_max - sys0;
#endif
        if (write(fd[1], &c, sizeof c) != sizeof c) _exit(1);
        _exit(ok ? 0 : 1);
    }
    close(fd[1]);
    if (read(fd[0], &r, sizeof r) != sizeof r) r = Peak{};
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) r = Peak{};
    return r;
}

// How far the resident peak of `body` in a child on `cpus` processors rose,
// in bytes (-1 on failure).
template <class F>
double peak_growth(const cpu_set_t& all, size_t cpus, F&& body) {
    const Peak p = heap_peak(all, cpus, std::forward<F>(body));
    return p.grew_kib < 0 ? -1 : static_cast<double>(p.grew_kib) * 1024;
}

// The raw deflate stream of a single-member gzip file: its offset.
size_t gzip_body(const Buf& g) {
    size_t p = 10;
    const uint8_t flg = g[3];
    if (flg & 0x04) p += 2 + (g[10] | g[11] << 8);
    for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}})
        if (flg & bit)
            while (p < g.size() && g[p++] != 0) {
            }
    if (flg & 0x02) p += 2;
    return p;
}

Buf gzip6(const Buf& content) {
    Buf g = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
    const Buf d = deflate_raw(content.data(), content.size(), 6);
    g.insert(g.end(), d.begin(), d.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size())));
    const uint32_t n = static_cast<uint32_t>(content.size());
    for (uint32_t v : {crc, n})
        for (int k = 0; k < 4; ++k) g.push_back(static_cast<uint8_t>(v >> (8 * k)));
    return g;
}

double pct(size_t a, size_t b) { return (static_cast<double>(a) / static_cast<double>(b) - 1) * 100; }

// With `cost`, the sizes are those its runs on every processor made.
void size_rows(const Buf& file, const Buf& content, const char* what, const RowCost* cost = nullptr) {
    const Buf max = cost ? cost->max.every[0] : level(file, 3, 0);
    const Buf ultra = cost ? cost->ultra.every[0] : level(file, 4, 0);
    const size_t z = zstd19(file), x = xz9(file), xc = xz9(content);
    if (!restores(max, file, true) || !restores(ultra, file, true)) std::printf("%s: DOES NOT RESTORE\n", what);
    std::printf("%s: %zu bytes, content %zu bytes\n", what, file.size(), content.size());
    std::printf("  %-36s %10s %9s\n", "", "bytes", "vs file");
    std::printf("  %-36s %10zu %+8.1f%%\n", "max (level 3)", max.size(), pct(max.size(), file.size()));
    std::printf("  %-36s %10zu %+8.1f%%\n", "ultra (level 4)", ultra.size(), pct(ultra.size(), file.size()));
    std::printf("  %-36s %10zu %+8.1f%%\n", "zstd -19 of the file", z, pct(z, file.size()));
    std::printf("  %-36s %10zu %+8.1f%%\n", "xz -9 of the file", x, pct(x, file.size()));
    std::printf("  %-36s %10zu %+8.1f%%\n", "xz -9 of the content (ceiling)", xc, pct(xc, file.size()));
    std::printf("  ultra over xz -9 of the content: %+.1f%%\n", pct(ultra.size(), xc));
}

// The content alone at max and ultra beside its peers: what the envelope's
// body can cost at best, and so how far under the file the levels can get
// (the walk and the side info add a few hundred bytes on top).
void content_rows(const Buf& file, const Buf& content) {
    const size_t m = level(content, 3, 0).size(), u = level(content, 4, 0).size();
    const size_t g = gzip6(content).size(), z3 = zstd_file(content, 3).size(), z19 = zstd19(content), x = xz9(content);
    std::printf("  the content alone (%zu bytes)                  bytes   vs file  vs gzip -6 of it\n", content.size());
    for (const auto& [what, v] : {std::pair<const char*, size_t>{"max (level 3)", m},
                                  {"ultra (level 4)", u},
                                  {"gzip -6 (zlib)", g},
                                  {"zstd -3", z3},
                                  {"zstd -19", z19},
                                  {"xz -9", x}})
        std::printf("  %-36s %10zu %+8.1f%% %+8.1f%%\n", what, v, pct(v, file.size()), pct(v, g));
}

void base_delta_row(const std::string& prev_path, const std::string& next_path) {
    const Buf prev = read_file(prev_path), next = read_file(next_path);
    if (prev.empty() || next.empty()) {
        std::printf("base delta: %s or %s missing\n", prev_path.c_str(), next_path.c_str());
        return;
    }
    uint8_t* d = nullptr;
    size_t n = 0;
    double s = zarn::bench::seconds([&] { zarn_compress_with_base(prev.data(), prev.size(), next.data(), next.size(), 0, &d, &n); });
    uint8_t* back = nullptr;
    size_t m = 0;
    double r = zarn::bench::seconds([&] { zarn_decompress_with_base(prev.data(), prev.size(), d, n, &back, &m); });
    const bool ok = m == next.size() && std::memcmp(back, next.data(), m) == 0;
    zarn_free(back, m);
    zarn_free(d, n);
    const std::string tmp = "/tmp/bench_main_deflate." + std::to_string(getpid());
    const size_t z = tool_size("zstd -q -f -19 --patch-from=" + prev_path + " " + next_path + " -o " + tmp + ".zst 2>/dev/null", tmp + ".zst");
    const size_t x = tool_size("xdelta3 -q -f -e -9 -D -R -s " + prev_path + " " + next_path + " " + tmp + ".vcdiff", tmp + ".vcdiff");
    std::remove((tmp + ".zst").c_str());
    std::remove((tmp + ".vcdiff").c_str());
    std::printf("base delta: %s against %s (%zu bytes)%s\n", next_path.c_str(), prev_path.c_str(), next.size(),
                ok ? "" : " DOES NOT RESTORE");
    std::printf("  %-36s %10zu  (%.2f s, restore %.2f s)\n", "zarn_compress_with_base", n, s, r);
    std::printf("  %-36s %10zu  zarn is %.3fx of it (goal under 0.1x)\n", "zstd -19 --patch-from", z,
                z ? static_cast<double>(n) / static_cast<double>(z) : 0.0);
    std::printf("  %-36s %10zu  zarn is %.3fx of it (goal under 0.1x)\n", "xdelta3 -9", x,
                x ? static_cast<double>(n) / static_cast<double>(x) : 0.0);
}

int containers(const std::string& fx, const cpu_set_t& all) {
    const size_t procs = static_cast<size_t>(CPU_COUNT(&all));
    const Buf tar = read_file(fx + "/tar/bench/man.tar"), tgz = read_file(fx + "/tar/bench/man.tar.gz");
    if (tar.empty() || tgz.empty()) {
        std::fprintf(stderr, "%s/tar/bench: run tests/deflate/fixtures.sh\n", fx.c_str());
        return 2;
    }
    const RowCost tgz_cost = row_cost("man pages .tar.gz (gzip -6)", tgz);
    size_rows(tgz, tar, "man pages .tar.gz (gzip -6)", &tgz_cost);
    content_rows(tgz, tar);
    std::printf("  goals: max at least 25%% under the file, ultra within 5%% of xz -9 of the content\n");
    // The same archive as zlib writes it (pigz, Python).
    const Buf ztgz = gzip6(tar);
    size_rows(ztgz, tar, "man pages .tar.gz (zlib -6)");

    std::vector<std::string> pdf_names;
    std::vector<Buf> pdfs;
    for (const char* name : {"qpdf-1.long", "qpdf-6.long", "qpdf-9.long", "qpdf-objstm-6.long", "gs.long"}) {
        Buf pdf = read_file(fx + "/pdf/" + name + ".pdf");
        if (pdf.empty()) continue;
        pdf_names.push_back(name);
        pdfs.push_back(std::move(pdf));
    }
    std::vector<const Buf*> pdf_set;
    for (const Buf& b : pdfs) pdf_set.push_back(&b);
    const RowCost pdf_cost = row_cost("qpdf -1/-6/-9/objstm, gs PDFs", pdf_set);
    for (size_t i = 0; i < pdfs.size(); ++i) {
        const size_t max = pdf_cost.max.every[i].size(), ultra = pdf_cost.ultra.every[i].size();
        std::printf("%-22s %8zu bytes, max %8zu (%+.1f%%, goal at most -15%% for qpdf), ultra %8zu (%+.1f%%)\n",
                    pdf_names[i].c_str(), pdfs[i].size(), max, pct(max, pdfs[i].size()), ultra,
                    pct(ultra, pdfs[i].size()));
    }
    print_cost_header();
    print_cost(tgz_cost);
    print_cost(pdf_cost);

    // Per core: opening and restoring the zlib .tar.gz beside the engine
    // alone on its one stream.
    if (!set_cpus(all, 1)) return 1;
    const size_t body = gzip_body(ztgz);
    std::optional<zarn::reflate::Opened> eo;
    const double engine_open = zarn::bench::cpu_seconds(
        [&] { eo = zarn::reflate::open_in(ztgz.data() + body, ztgz.size() - body, size_t{1} << 20); });
    std::optional<zarn::Bytes> ec;
    const double engine_close = zarn::bench::cpu_seconds([&] {
        if (eo) ec = zarn::reflate::close(eo->plain.data(), eo->plain.size(), eo->side.data(), eo->side.size());
    });
    std::optional<zarn::deflate::Opened> op;
    const double open_s = zarn::bench::cpu_seconds([&] { op = zarn::deflate::open(ztgz.data(), ztgz.size()); });
    const Buf packed = level(ztgz, 3, 1);
    Buf back(ztgz.size());
    const double restore_s = zarn::bench::cpu_seconds(
        [&] { zarn_decompress(packed.data(), packed.size(), back.data(), back.size()); });
    sched_setaffinity(0, sizeof all, &all);
    const double mb = static_cast<double>(tar.size()) / 1e6;
    std::printf("per core on the zlib .tar.gz (%.1f MB of content)%s\n", mb, (eo && ec && op && back == ztgz) ? "" : " FAILED");
    std::printf("  %-36s %8.2f s %8.1f MB/s\n", "reflate::open_in", engine_open, mb / engine_open);
    std::printf("  %-36s %8.2f s %8.1f MB/s  %.2fx (goal at most 1.2x)\n", "deflate::open", open_s, mb / open_s,
                open_s / engine_open);
    std::printf("  %-36s %8.2f s %8.1f MB/s\n", "reflate::close", engine_close, mb / engine_close);
    std::printf("  %-36s %8.2f s %8.1f MB/s  %.2fx (goal at most 1.1x)\n", "zarn_decompress (max)", restore_s,
                mb / restore_s, restore_s / engine_close);
    const double base = static_cast<double>(tar.size() + ztgz.size());
    const double open_peak = peak_growth(all, std::min<size_t>(8, procs), [&] { return zarn::deflate::open(ztgz.data(), ztgz.size()).has_value(); });
    const double close_peak = peak_growth(all, std::min<size_t>(8, procs), [&] {
        Buf out(ztgz.size());
        return zarn_decompress_parallel(packed.data(), packed.size(), out.data(), out.size()) == static_cast<int64_t>(out.size());
    });
    // The engine alone on the same stream, for reference.
    const double engine_open_peak = peak_growth(all, std::min<size_t>(8, procs), [&] {
        return zarn::reflate::open_in(ztgz.data() + body, ztgz.size() - body, size_t{1} << 20).has_value();
    });
    const double engine_close_peak = peak_growth(all, std::min<size_t>(8, procs), [&] {
        return eo && zarn::reflate::close(eo->plain.data(), eo->plain.size(), eo->side.data(), eo->side.size()).has_value();
    });
    std::printf("  peak memory: open %.1f MB = %.2fx, restore %.1f MB = %.2fx the inflated size plus the input (goals 3x, 2x)\n",
                open_peak / 1e6, open_peak / base, close_peak / 1e6, close_peak / base);
    std::printf("  peak memory of the engine alone: reflate::open_in %.1f MB = %.2fx, reflate::close %.1f MB = %.2fx\n",
                engine_open_peak / 1e6, engine_open_peak / base, engine_close_peak / 1e6, engine_close_peak / base);

    // A .tar.gz of 32 MiB+ content restored on 8 processors.
    Buf big;
    while (big.size() < (size_t{36} << 20)) big.insert(big.end(), tar.begin(), tar.end());
    const Buf bgz = gzip6(big);
    const Buf bpacked = level(bgz, 3, 0);
    const size_t many = std::min<size_t>(8, procs);
    if (!set_cpus(all, many)) return 1;
    double best = 1e30, cpu = 0;
    bool ok = true;
    for (int r = 0; r < 3; ++r) {
        timespec c0{}, c1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
        const double w = zarn::bench::seconds([&] { ok = ok && restores(bpacked, bgz, true); });
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
        if (w < best) {
            best = w;
            cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
        }
    }
    sched_setaffinity(0, sizeof all, &all);
    std::printf("restoring a .tar.gz of %.1f MB content (zlib -6), %s, on %zu processors: %.2f s (%.2f s of CPU), "
                "%.1f MB/s of content (goal 100)%s\n",
                static_cast<double>(big.size()) / 1e6,
                (bpacked.size() >= 8 && std::memcmp(bpacked.data(), "ZARNDEF3", 8) == 0) ? "ZARNDEF3" : "direct", many,
                best, cpu, static_cast<double>(big.size()) / 1e6 / best, ok ? "" : " DOES NOT RESTORE");

    base_delta_row(fx + "/tar/bench/man.tar.gz", fx + "/tar/bench/man-next.tar.gz");
    base_delta_row(fx + "/tar/base/prev.pigz.tar.gz", fx + "/tar/base/next.pigz.tar.gz");
    base_delta_row(fx + "/tar/base/prev.gzip.tar.gz", fx + "/tar/base/next.gzip.tar.gz");
    return 0;
}

Buf gunzip(const Buf& gz) {
    z_stream s{};
    inflateInit2(&s, 31);
    Buf out, chunk(1 << 16);
    s.next_in = const_cast<Bytef*>(gz.data());
    s.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        s.next_out = chunk.data();
        s.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), s.next_out);
    }
    inflateEnd(&s);
    return out;
}

// A ustar archive of the manual pages of section 1 (as text), in name order,
// up to `want` bytes.
Buf man_tar(size_t want) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/man/man1"))
        if (e.path().extension() == ".gz") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, Buf>> pages;
    size_t total = 0;
    for (const auto& f : files) {
        if (total >= want) break;
        pages.emplace_back(f.stem().string(), gunzip(read_file(f.string())));
        total += 512 + pages.back().second.size();
    }
    return zarn::bench::tar_of(pages);
}

// The inflated IDAT data of a PNG image (empty when it does not inflate).
Buf png_pixels(const Buf& png) {
    Buf z;
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const uint32_t n = uint32_t{png[pos]} << 24 | uint32_t{png[pos + 1]} << 16 | uint32_t{png[pos + 2]} << 8 | png[pos + 3];
        if (n > png.size() - pos - 12) break;
        if (std::memcmp(png.data() + pos + 4, "IDAT", 4) == 0) z.insert(z.end(), png.begin() + static_cast<long>(pos + 8), png.begin() + static_cast<long>(pos + 8 + n));
        pos += 12 + size_t{n};
    }
    uLongf cap = static_cast<uLongf>(z.size()) * 64 + 1024;
    Buf out(cap);
    if (uncompress(out.data(), &cap, z.data(), static_cast<uLong>(z.size())) != Z_OK) return {};
    out.resize(cap);
    return out;
}

struct Sizes {
    size_t files = 0, bytes = 0, max = 0, ultra = 0, zstd19 = 0, xz9 = 0, pixels_zstd19 = 0;
    size_t larger_at_max = 0;
};

void print_row(const std::string& what, const Sizes& s) {
    auto pct = [&](size_t v) { return s.bytes ? (static_cast<double>(v) / static_cast<double>(s.bytes) - 1) * 100 : 0.0; };
    std::printf("%-30s %5zu %11zu %11zu %+7.1f%% %11zu %+7.1f%% %11zu %+7.1f%% %11zu %+7.1f%%", what.c_str(), s.files, s.bytes,
                s.max, pct(s.max), s.ultra, pct(s.ultra), s.zstd19, pct(s.zstd19), s.xz9, pct(s.xz9));
    if (s.pixels_zstd19) std::printf("  pixels zstd -19 %zu (%+.1f%%)", s.pixels_zstd19, pct(s.pixels_zstd19));
    if (s.larger_at_max) std::printf("  %zu larger at max", s.larger_at_max);
    std::printf("\n");
}

// A file whose max and ultra sizes are known, beside its peers.
void add_sized(Sizes& s, const Buf& f, size_t m, size_t u, bool pixels) {
    ++s.files;
    s.bytes += f.size();
    s.max += m;
    s.larger_at_max += m > f.size();
    s.ultra += u;
    s.zstd19 += zstd_file(f, 19).size();
    s.xz9 += xz_size(f);
    if (pixels) s.pixels_zstd19 += zstd_file(png_pixels(f), 19).size();
}

void add(Sizes& s, const Buf& f, bool pixels) { add_sized(s, f, zarn_size(f, 3), zarn_size(f, 4), pixels); }

// The files of a row with their speeds: the sizes are those of the runs on
// every processor, as add() measures them.
RowCost add_costed(Sizes& s, const std::string& what, const std::vector<Buf>& files, bool pixels) {
    std::vector<const Buf*> set;
    for (const Buf& f : files) set.push_back(&f);
    RowCost c = row_cost(what, set);
    for (size_t i = 0; i < files.size(); ++i)
        add_sized(s, files[i], c.max.every[i].size(), c.ultra.every[i].size(), pixels);
    return c;
}

std::vector<std::filesystem::path> files_below(const std::string& dir, const std::string& ext) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && it->path().extension() == ext) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

int container_rows(int argc, char** argv) {
    std::string png_dir;
    std::vector<std::string> parquet_dirs;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--png" && i + 1 < argc) png_dir = argv[++i];
        else if (a == "--parquet" && i + 1 < argc) parquet_dirs.push_back(argv[++i]);
    }
    std::printf("%-30s %5s %11s %11s %8s %11s %8s %11s %8s %11s %8s\n", "input", "files", "bytes", "max", "", "ultra", "",
                "zstd -19", "", "xz -9", "");
    const Buf tar = man_tar(size_t{4} << 20);
    Sizes t;
    add(t, tar, false);
    print_row("man-page tar", t);
    std::vector<RowCost> costs;
    for (int level : {1, 3}) {
        const std::string what = "man-page tar, zstd -" + std::to_string(level) + " file";
        Sizes s;
        costs.push_back(add_costed(s, what, {zstd_file(tar, level)}, false));
        print_row(what, s);
    }
    Sizes icons;
    const auto all_icons = files_below("/usr/share/icons", ".png");
    for (size_t i = 0; i < all_icons.size(); i += 12) add(icons, read_file(all_icons[i].string()), true);
    print_row("system icons (every 12th)", icons);
    if (!png_dir.empty()) {
        for (const char* family : {"pil", "imagemagick", "optipng"}) {
            std::vector<Buf> files;
            for (const auto& f : files_below(png_dir + "/" + family, ".png")) files.push_back(read_file(f.string()));
            Sizes s;
            costs.push_back(add_costed(s, std::string("png ") + family, files, true));
            print_row(std::string("png ") + family, s);
        }
    }
    std::vector<std::string> parquet_names;
    std::vector<Buf> parquets;
    for (const auto& dir : parquet_dirs) {
        for (const auto& f : files_below(dir, ".parquet")) {
            Buf b = read_file(f.string());
            auto meta = zarn::parquet::chunks(b.data(), b.size());
            if (!meta || std::none_of(meta->chunks.begin(), meta->chunks.end(),
                                      [](const zarn::parquet::Chunk& c) { return c.codec == 1 || c.codec == 6; }))
                continue;  // only files with SNAPPY or ZSTD pages
            parquet_names.push_back(f.filename().string());
            parquets.push_back(std::move(b));
        }
    }
    if (!parquets.empty()) {
        Sizes all_files;
        costs.push_back(add_costed(all_files, "Parquet, SNAPPY or ZSTD pages", parquets, false));
        const RowCost& c = costs.back();
        for (size_t i = 0; i < parquets.size(); ++i) {
            Sizes s;
            add_sized(s, parquets[i], c.max.every[i].size(), c.ultra.every[i].size(), false);
            print_row(parquet_names[i], s);
        }
        print_row("Parquet files above", all_files);
    }
    std::printf("\n");
    print_cost_header();
    bool ok = true;
    for (const RowCost& c : costs) {
        print_cost(c);
        ok = ok && cost_ok(c);
    }
    return ok ? 0 : 1;
}

// ---- gzip files of producers other than zlib (--producers)

// What the files of one producer hold and what becomes of them.
struct Group {
    size_t files = 0;
    size_t streams = 0;      // deflate streams found by inflating the files
    size_t accepted = 0;     // streams the opening recorded
    size_t by_kovrin = 0;    // of them, by the kovrin engine
    uint64_t file_bytes = 0;
    uint64_t stream_bytes = 0;
    uint64_t accepted_bytes = 0;  // the recorded streams' own bytes
    uint64_t side = 0;            // their side info or corrections
    uint64_t content_zstd = 0;    // zstd -19 of each file's inflated content
    uint64_t content_ultra = 0;   // the ultra level of the same
    uint64_t max = 0, ultra = 0;
    double max_in = 0, max_out = 0, ultra_in = 0, ultra_out = 0;  // CPU seconds on one core
    bool restores = true;
};

uint32_t le16(const Buf& d, size_t at) { return d[at] | d[at + 1] << 8; }
uint32_t le32(const Buf& d, size_t at) { return le16(d, at) | le16(d, at + 2) << 16; }
uint32_t be32(const Buf& d, size_t at) {
    return static_cast<uint32_t>(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
}

// The raw deflate stream at `p`, inflated onto `out`: its length, none when
// zlib does not read it to its end.
std::optional<size_t> inflate_raw(const uint8_t* p, size_t n, Buf& out) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return std::nullopt;
    s.next_in = const_cast<Bytef*>(p);
    s.avail_in = static_cast<uInt>(n);
    uint8_t buf[1 << 16];
    int r = Z_OK;
    while (r == Z_OK) {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        r = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
    }
    const size_t used = s.total_in;
    inflateEnd(&s);
    if (r != Z_STREAM_END) return std::nullopt;
    return used;
}

// The deflate streams of a gzip, zip or PNG file as zlib reads them: their
// count, their bytes and their inflated content (with a zip's stored
// entries).
void count_streams(const Buf& d, Group& g, Buf& content) {
    auto stream = [&](size_t at, size_t n) -> std::optional<size_t> {
        auto used = inflate_raw(d.data() + at, n, content);
        if (used) ++g.streams, g.stream_bytes += *used;
        return used;
    };
    if (d.size() >= 18 && d[0] == 0x1f && d[1] == 0x8b) {
        size_t pos = 0;
        while (d.size() - pos >= 18 && d[pos] == 0x1f && d[pos + 1] == 0x8b && d[pos + 2] == 8) {
            const uint8_t flg = d[pos + 3];
            size_t p = pos + 10;
            if (flg & 4) p += 2 + le16(d, p);
            for (uint8_t f : {8, 16})
                if (flg & f) {
                    while (p < d.size() && d[p]) ++p;
                    ++p;
                }
            if (flg & 2) p += 2;
            if (p >= d.size()) return;
            auto used = stream(p, d.size() - p);
            if (!used) return;
            pos = p + *used + 8;
        }
    } else if (d.size() >= 22 && le32(d, 0) == 0x04034b50) {
        size_t e = d.size() - 22;
        while (e > 0 && le32(d, e) != 0x06054b50) --e;
        size_t c = le32(d, e + 16);
        for (uint32_t i = 0, n = le16(d, e + 10); i < n && c + 46 <= d.size() && le32(d, c) == 0x02014b50; ++i) {
            const uint32_t method = le16(d, c + 10), size = le32(d, c + 20), local = le32(d, c + 42);
            if (local + 30 <= d.size()) {
                const size_t at = local + 30 + le16(d, local + 26) + le16(d, local + 28);
                if (method == 8 && at < d.size()) stream(at, d.size() - at);
                if (method == 0 && at + size <= d.size()) content.insert(content.end(), d.begin() + at, d.begin() + at + size);
            }
            c += 46 + le16(d, c + 28) + le16(d, c + 30) + le16(d, c + 32);
        }
    } else if (d.size() >= 8 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G') {
        Buf idat;
        for (size_t at = 8; at + 12 <= d.size();) {
            const uint32_t n = be32(d, at);
            if (n > d.size() - at - 12) break;
            if (std::memcmp(d.data() + at + 4, "IDAT", 4) == 0)
                idat.insert(idat.end(), d.begin() + at + 8, d.begin() + at + 8 + n);
            at += 12 + n;
        }
        if (idat.size() > 2) {
            auto used = inflate_raw(idat.data() + 2, idat.size() - 2, content);
            if (used) ++g.streams, g.stream_bytes += *used;
        }
    }
}

// A raw deflate stream as the single member of a gzip file, so that the
// opening finds it.
Buf as_gzip(const Buf& stream) {
    Buf content;
    if (!inflate_raw(stream.data(), stream.size(), content)) return {};
    Buf out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
    out.insert(out.end(), stream.begin(), stream.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size())));
    for (uint32_t v : {crc, static_cast<uint32_t>(content.size())})
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return out;
}

// The streams the opening records and their side info: each recorded
// stream's bytes are what its segment re-creates, less a PNG record's
// header, check value and chunk framing.
void count_records(const Buf& d, Group& g) {
    auto parts = zarn::deflate::open_parts(d.data(), d.size(), 0, false);
    if (!parts) return;
    auto segs = zarn::deflate::segments_with(zarn::deflate::View(parts->records), zarn::deflate::View(parts->plain),
                                             zarn::deflate::View(parts->raw), parts->count, {});
    if (!segs) return;
    namespace seg = zarn::deflate::seg;
    for (const auto& sg : *segs) {
        uint64_t side = 0, framing = 0;
        bool stream = true, kovrin = true;
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, seg::Kovrin> || std::is_same_v<T, seg::KovrinJpeg> ||
                              std::is_same_v<T, seg::KovrinNested>) {
                    side = x.corrections.size();
                } else if constexpr (std::is_same_v<T, seg::Reflate> || std::is_same_v<T, seg::ReflateNested> ||
                                     std::is_same_v<T, seg::ReflateJpeg>) {
                    side = x.side.size();
                    kovrin = false;
                } else if constexpr (std::is_same_v<T, seg::KovrinChunked> ||
                                     std::is_same_v<T, seg::KovrinChunkedNested>) {
                    for (const auto& c : x.chunks) side += c.blob.size();
                } else if constexpr (std::is_same_v<T, seg::PngReflate> || std::is_same_v<T, seg::PngKovrin>) {
                    if constexpr (std::is_same_v<T, seg::PngReflate>) side = x.side.size(), kovrin = false;
                    else side = x.corrections.size();
                    framing = x.header.size() + x.adler.size() + 12 * x.chunks.size();
                } else {
                    stream = false;
                }
            },
            sg);
        if (!stream) continue;
        auto made = zarn::deflate::produce(sg);
        if (!made) continue;
        ++g.accepted;
        g.by_kovrin += kovrin;
        g.side += side;
        g.accepted_bytes += made->bytes().size() - std::min<uint64_t>(framing, made->bytes().size());
    }
}

// One file through the public calls at max and ultra, on the one core the
// caller pinned the process to.
void measure(const Buf& f, Group& g) {
    ++g.files;
    g.file_bytes += f.size();
    Buf content;
    count_streams(f, g, content);
    g.content_zstd += zarn::bench::zstd19(content);
    g.content_ultra += zarn_size(content, 4);
    count_records(f, g);
    for (int lvl : {3, 4}) {
        uint8_t* out = nullptr;
        size_t n = 0;
        int32_t rc = -1;
        const double in_s = zarn::bench::cpu_seconds([&] { rc = zarn_compress2(f.data(), f.size(), lvl, 0, 0, &out, &n); });
        if (rc != 0) {
            g.restores = false;
            continue;
        }
        uint8_t* back = nullptr;
        size_t m = 0;
        const double out_s = zarn::bench::cpu_seconds([&] { rc = zarn_decompress2(out, n, &back, &m); });
        g.restores = g.restores && rc == 0 && m == f.size() && std::equal(f.begin(), f.end(), back);
        zarn_free(back, m);
        zarn_free(out, n);
        (lvl == 3 ? g.max : g.ultra) += n;
        (lvl == 3 ? g.max_in : g.ultra_in) += in_s;
        (lvl == 3 ? g.max_out : g.ultra_out) += out_s;
    }
}

double ratio(uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

void print_group(const std::string& name, const Group& g) {
    std::printf("%-18s %5zu %4zu/%-4zu %4zu %5.1f%% %9llu %6.3f %6.3f %6.3f %6.3f %6.2f %7.2f %6.2f %7.2f%s\n",
                name.c_str(), g.files, g.accepted, g.streams, g.by_kovrin, 100.0 * ratio(g.side, g.accepted_bytes),
                static_cast<unsigned long long>(g.file_bytes), ratio(g.file_bytes, g.max), ratio(g.file_bytes, g.ultra),
                ratio(g.file_bytes, g.content_zstd), ratio(g.file_bytes, g.content_ultra), zarn::bench::mbs(g.file_bytes, g.max_in),
                zarn::bench::mbs(g.file_bytes, g.max_out), zarn::bench::mbs(g.file_bytes, g.ultra_in),
                zarn::bench::mbs(g.file_bytes, g.ultra_out), g.restores ? "" : "  DOES NOT RESTORE");
}

void add_to(Group& into, const Group& g) {
    into.files += g.files;
    into.streams += g.streams;
    into.accepted += g.accepted;
    into.by_kovrin += g.by_kovrin;
    into.file_bytes += g.file_bytes;
    into.stream_bytes += g.stream_bytes;
    into.accepted_bytes += g.accepted_bytes;
    into.side += g.side;
    into.content_zstd += g.content_zstd;
    into.content_ultra += g.content_ultra;
    into.max += g.max;
    into.ultra += g.ultra;
    into.max_in += g.max_in;
    into.max_out += g.max_out;
    into.ultra_in += g.ultra_in;
    into.ultra_out += g.ultra_out;
    into.restores = into.restores && g.restores;
}

// The producer and its level from a fixture's name ("7z-gzip-9.man.gz",
// "go3.text.deflate", "zopfli.man.gz"): what precedes the first dot.
std::string group_of(const std::string& file) { return file.substr(0, file.find('.')); }

// The producer alone: the group less its level.
std::string producer_of(std::string group) {
    while (!group.empty() && (std::isdigit(static_cast<unsigned char>(group.back())) || group.back() == '-'))
        group.pop_back();
    return group;
}

// Every file of the deflate fixtures' producers family and of the reflate
// corpus's producers (tools, Pillow PNGs, Python zip files, gzipped manual
// pages and jars), grouped by producer and level: the streams zlib finds and
// those the opening records (and how many by the kovrin engine) with their
// side info as a share of their bytes, the files' ratio (file bytes over
// output bytes) at max and ultra beside zstd -19 and the ultra level of each
// file's inflated content, and compress and restore speeds in MB/s of file
// bytes on one core (CPU time). Raw streams (Go, fflate) are wrapped as gzip
// members.
int producer_groups(const std::string& fx, const std::string& reflate_fx) {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    if (!set_cpus(all, 1)) {
        std::fprintf(stderr, "cannot pin to one processor\n");
        return 2;
    }
    struct Family {
        std::string dir;
        std::string prefix;  // before the group name, where the files do not tell their producer
    };
    const std::vector<Family> families = {{fx + "/producers", "fx:"},         {fx + "/producers/bench", "4MB:"},
                                          {reflate_fx + "/tools", ""},       {reflate_fx + "/pillow", ""},
                                          {reflate_fx + "/pyzip", ""},       {reflate_fx + "/man", "man"},
                                          {reflate_fx + "/jar", "jar"}};
    std::printf("%-18s %5s %9s %4s %6s %9s %6s %6s %6s %6s %6s %7s %6s %7s\n", "group", "files", "accepted", "kov",
                "side", "bytes", "max", "ultra", "zstd19", "c-ult", "max c", "max d", "ult c", "ult d");
    std::map<std::string, Group> producers;
    bool ok = true;
    for (const Family& fam : families) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fam.dir, ec))
            if (e.is_regular_file() && e.path().filename() != "text") files.push_back(e.path());
        if (files.empty()) {
            std::fprintf(stderr, "%s: no fixtures (run tests/deflate/fixtures.sh and tests/reflate/fixtures.sh)\n",
                         fam.dir.c_str());
            ok = false;
            continue;
        }
        std::sort(files.begin(), files.end());
        std::map<std::string, Group> groups;
        std::vector<std::string> order;
        for (const auto& f : files) {
            Buf d = read_file(f.string());
            if (f.extension() == ".deflate") d = as_gzip(d);
            if (d.empty()) continue;
            const std::string name = fam.prefix + (fam.prefix == "man" || fam.prefix == "jar" ? "" : group_of(f.filename().string()));
            if (!groups.count(name)) order.push_back(name);
            measure(d, groups[name]);
        }
        for (const auto& name : order) {
            print_group(name, groups[name]);
            add_to(producers[fam.prefix == "4MB:" ? name : producer_of(name)], groups[name]);
            ok = ok && groups[name].restores;
        }
    }
    std::printf("\nby producer, all levels:\n");
    for (const auto& [name, g] : producers) print_group(name, g);
    std::printf("accepted: streams recorded / found, kov: of them by the kovrin engine; side: their side info over\n"
                "their bytes; max, ultra, zstd19, c-ult: file bytes over output (zstd19, c-ult: zstd -19 and the ultra\n"
                "level of each file's inflated content); c, d: compress, restore in MB/s of file bytes on one core\n");
    sched_setaffinity(0, sizeof all, &all);
    return ok ? 0 : 1;
}

// About 4 MB of manual pages as text, gzipped by libdeflate -6 and by 7-Zip
// at -mx=9 (tests/deflate/fixtures.d/producers.sh): at max and ultra beside
// zstd -19 and xz -9 of the same files, with the time to open and to restore
// on this machine's processors; then every producer group (producer_groups).
int producer_rows(const std::string& fx, const std::string& reflate_fx, bool bench_only) {
    const std::string dir = fx + "/producers/bench/";
    const Buf text = read_file(dir + "text");
    if (text.empty()) {
        std::fprintf(stderr, "%s: run tests/deflate/fixtures.sh\n", dir.c_str());
        return 2;
    }
    std::printf("%-24s %9s %9s %8s %9s %8s %9s %8s %9s %8s\n", "file", "bytes", "max", "", "ultra", "",
                "zstd -19", "", "xz -9", "");
    std::vector<RowCost> costs;
    for (const char* name : {"libdeflate-6.text.gz", "7z-gzip-9.text.gz"}) {
        const Buf f = read_file(dir + name);
        if (f.empty()) continue;
        costs.push_back(row_cost(name, f));
        const size_t max = costs.back().max.every[0].size(), ultra = costs.back().ultra.every[0].size();
        const size_t z = zstd19(f), x = xz9(f);
        std::printf("%-24s %9zu %9zu %+7.1f%% %9zu %+7.1f%% %9zu %+7.1f%% %9zu %+7.1f%%%s\n", name, f.size(), max,
                    pct(max, f.size()), ultra, pct(ultra, f.size()), z, pct(z, f.size()), x, pct(x, f.size()),
                    cost_ok(costs.back()) ? "" : " DOES NOT RESTORE");
    }
    std::printf("the content (%zu bytes): max %zu, xz -9 %zu\n", text.size(), level(text, 3, 0).size(), xz9(text));
    std::printf("goal: max at least 20%% under the file\n");
    print_cost_header();
    bool ok = true;
    for (const RowCost& c : costs) {
        print_cost(c);
        ok = ok && cost_ok(c);
    }
    std::printf("\n");
    if (bench_only) return ok ? 0 : 1;
    return producer_groups(fx, reflate_fx) == 0 && ok ? 0 : 1;
}

// ---- any files (--files)

// Each PATH a row at max and ultra with its speeds: a file alone, or the
// regular files below a directory as one set.
int file_rows(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_main_deflate --files PATH...\n");
        return 2;
    }
    print_cost_header();
    bool ok = true;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        std::vector<std::filesystem::path> names;
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec)) names.push_back(it->path());
            std::sort(names.begin(), names.end());
        } else if (std::filesystem::is_regular_file(path, ec)) {
            names.push_back(path);
        }
        if (names.empty()) {
            std::fprintf(stderr, "%s: no regular file\n", path.c_str());
            return 2;
        }
        std::vector<Buf> files;
        for (const auto& n : names) files.push_back(read_file(n.string()));
        std::vector<const Buf*> set;
        for (const Buf& f : files) set.push_back(&f);
        const RowCost c = row_cost(path.filename().string(), set);
        print_cost(c);
        std::fflush(stdout);
        ok = ok && cost_ok(c);
    }
    return ok ? 0 : 1;
}

// ---- a zip of photos (--jpeg-zip)

// A zip of photo-like JPEG images (cjpeg -quality 90, deflated by zip) at
// the max level, beside zstd -19 and xz -9 of the same zip; the goal is at
// least 15% below the zip.
int jpeg_zip_rows(const std::string& path) {
    const Buf zip = read_file(path);
    if (zip.empty()) {
        std::fprintf(stderr, "%s: run tests/deflate/fixtures.sh\n", path.c_str());
        return 2;
    }
    const RowCost cost = row_cost("zip of cjpeg -quality 90 photos", zip);
    const Buf& packed = cost.max.every[0];
    const Buf& ultra = cost.ultra.every[0];
    const bool ok = cost_ok(cost);
    const auto envelope = [](const Buf& b) {
        return b.size() >= 8 && std::memcmp(b.data(), "ZARNDEF3", 8) == 0 ? "deflate envelope" : "no envelope";
    };
    std::printf("%-36s %11s %8s\n", "zip of cjpeg -quality 90 photos", "bytes", "vs zip");
    std::printf("%-36s %11zu\n", "the zip", zip.size());
    std::printf("%-36s %11zu %+7.1f%%  (%s%s)\n", "max level", packed.size(), pct(packed.size(), zip.size()),
                envelope(packed), ok ? "" : ", DIFFERS");
    std::printf("%-36s %11zu %+7.1f%%  (%s)\n", "ultra level", ultra.size(), pct(ultra.size(), zip.size()),
                envelope(ultra));
    std::printf("%-36s %11zu %+7.1f%%\n", "zstd -19", zstd19(zip), pct(zstd19(zip), zip.size()));
    std::printf("%-36s %11zu %+7.1f%%\n", "xz -9", xz9(zip), pct(xz9(zip), zip.size()));
    std::printf("max level below the zip: %.1f%% (goal at least 15%%)\n", -pct(packed.size(), zip.size()));
    print_cost_header();
    print_cost(cost);
    return ok ? 0 : 1;
}

// ---- speed and ratio per producer group (--groups)

// The files of DIR/GROUP (bench/deflate_groups.sh builds them), the N
// largest of each group (3 by default, 0 for all), each compressed at max
// and restored on one processor: its size, ratio, and the process's CPU time
// to compress and to restore as MB/s of file bytes (the fastest of R
// rounds), with the group's totals. The process is pinned to one processor first, so that the
// library's worker count is 1 and CPU time is the one core's time.

int group_rows(int argc, char** argv, const cpu_set_t& all) {
    std::string dir;
    size_t top = 3;
    int rounds = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--top" && i + 1 < argc) top = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
        else dir = a;
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: bench_main_deflate --groups DIR [--top N] [--rounds R] (bench/deflate_groups.sh DIR)\n");
        return 2;
    }
    if (!set_cpus(all, 1)) {
        std::fprintf(stderr, "cannot pin the process to one processor\n");
        return 2;
    }
    std::vector<std::filesystem::path> groups;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_directory()) groups.push_back(e.path());
    std::sort(groups.begin(), groups.end());
    if (groups.empty()) {
        std::fprintf(stderr, "%s: no group directories (bench/deflate_groups.sh builds them)\n", dir.c_str());
        return 2;
    }
    std::printf("one processor, CPU time, level max; MB/s of file bytes\n");
    std::printf("%-12s %-34s %10s %10s %7s %9s %9s\n", "group", "file", "bytes", "max", "ratio", "comp MB/s",
                "rest MB/s");
    bool all_restore = true;
    for (const auto& g : groups) {
        std::vector<std::pair<size_t, std::filesystem::path>> files;
        for (const auto& e : std::filesystem::directory_iterator(g, ec))
            if (e.is_regular_file()) files.emplace_back(static_cast<size_t>(e.file_size()), e.path());
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        if (top != 0 && files.size() > top) files.resize(top);
        size_t in_total = 0, out_total = 0;
        double comp_total = 0, rest_total = 0;
        double slowest_comp = 0, slowest_rest = 0;
        const std::string group = g.filename().string();
        for (const auto& [size, path] : files) {
            const Buf f = read_file(path.string());
            // The fastest of the rounds, which a loaded machine disturbs least;
            // every round gives the same bytes.
            double comp = 0, rest = 0;
            size_t n = 0;
            bool same = true;
            for (int r = 0; r < rounds; ++r) {
                uint8_t* out = nullptr;
                double t0 = process_cpu_seconds();
                const bool packed = zarn_compress2(f.data(), f.size(), 3, 0, 0, &out, &n) == 0;
                const double c = process_cpu_seconds() - t0;
                uint8_t* back = nullptr;
                size_t back_n = 0;
                t0 = process_cpu_seconds();
                const bool unpacked = packed && zarn_decompress2(out, n, &back, &back_n) == 0;
                const double d = process_cpu_seconds() - t0;
                same = same && unpacked && back_n == f.size() && std::equal(f.begin(), f.end(), back);
                zarn_free(back, back_n);
                zarn_free(out, n);
                comp = r == 0 ? c : std::min(comp, c);
                rest = r == 0 ? d : std::min(rest, d);
            }
            all_restore = all_restore && same;
            in_total += f.size();
            out_total += n;
            comp_total += comp;
            rest_total += rest;
            const double c = zarn::bench::mbs(f.size(), comp), r = zarn::bench::mbs(f.size(), rest);
            slowest_comp = slowest_comp == 0 ? c : std::min(slowest_comp, c);
            slowest_rest = slowest_rest == 0 ? r : std::min(slowest_rest, r);
            std::printf("%-12s %-34s %10zu %10zu %7.4f %9.2f %9.2f%s\n", group.c_str(),
                        path.filename().string().substr(0, 34).c_str(), f.size(), n,
                        n ? static_cast<double>(f.size()) / static_cast<double>(n) : 0.0, c, r,
                        same ? "" : "  DOES NOT RESTORE");
            std::fflush(stdout);
        }
        if (files.empty()) continue;
        std::printf("%-12s %-34s %10zu %10zu %7.4f %9.2f %9.2f  (slowest %.2f / %.2f)\n", group.c_str(), "= group",
                    in_total, out_total, out_total ? static_cast<double>(in_total) / static_cast<double>(out_total) : 0.0,
                    zarn::bench::mbs(in_total, comp_total), zarn::bench::mbs(in_total, rest_total), slowest_comp,
                    slowest_rest);
    }
    std::printf("goal: every file compresses at 1 MB/s or more and restores at 5 MB/s or more\n");
    return all_restore ? 0 : 1;
}

}  // namespace

// ---- the older envelopes, read only

void put_varint(Buf& out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
}

void put_field(Buf& out, const Buf& b) {
    put_varint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

// The magic, the original length, the side as stored and the plain stream
// as a block stream of the codec.
Buf legacy_envelope(const char* magic, uint64_t original, const Buf& stored_side, const Buf& plain) {
    Buf out(magic, magic + 8);
    put_varint(out, original);
    put_field(out, stored_side);
    Buf body(zarn_max_compressed_len(plain.size()));
    const int64_t n = zarn_compress(plain.data(), plain.size(), body.data(), body.size());
    if (n <= 0) return {};
    out.insert(out.end(), body.begin(), body.begin() + n);
    return out;
}

int legacy_rows(int argc, char** argv, const cpu_set_t& all) {
    size_t members = 64, kib = 256;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--members") members = std::stoul(argv[i + 1]);
        else if (a == "--kib") kib = std::stoul(argv[i + 1]);
    }
    const Buf text = corpus({"/usr/share/doc", "/usr/include"}, members * kib * 1024);
    if (text.size() < members * kib * 1024) {
        std::fprintf(stderr, "too little text below /usr/share/doc and /usr/include\n");
        return 2;
    }
    const auto tmp = std::filesystem::temp_directory_path() / ("zarn-bench-legacy-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp);
    const std::string in_path = (tmp / "member").string(), gz_path = (tmp / "all.gz").string();
    // Each member made by gzip -9 -n and split as the older writer kept it:
    // the 10-byte header, the engine's corrections for the deflate stream,
    // the content length and the 8-byte trailer.
    Buf gz, plain, gzip_side, defl_records, engine_in;
    std::vector<std::pair<Buf, Buf>> work;  // content, corrections
    put_varint(gzip_side, members);
    for (size_t m = 0; m < members; ++m) {
        const Buf content(text.begin() + static_cast<long>(m * kib * 1024),
                          text.begin() + static_cast<long>((m + 1) * kib * 1024));
        std::ofstream(in_path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                       static_cast<std::streamsize>(content.size()));
        if (std::system(("gzip -9 -n -c " + in_path + " > " + in_path + ".gz").c_str()) != 0) return 1;
        const Buf member = read_file(in_path + ".gz");
        if (member.size() < 18 || member[3] != 0) return 1;
        const zarn::deflate::kovrin::View deflate(member.data() + 10, member.size() - 18);
        auto whole = zarn::deflate::kovrin::analyse_whole(deflate, {uint64_t{1} << 30, 4096, true});
        if (!whole || whole->consumed != deflate.size() || whole->plain != content) {
            std::fprintf(stderr, "member %zu: the engine refused it\n", m);
            return 1;
        }
        const Buf header(member.begin(), member.begin() + 10), trailer(member.end() - 8, member.end());
        put_field(gzip_side, header);
        put_field(gzip_side, whole->corrections);
        put_varint(gzip_side, content.size());
        gzip_side.insert(gzip_side.end(), trailer.begin(), trailer.end());
        // The same member as "ZARNDEFL" records: the header, the stream, the trailer.
        defl_records.push_back(0);
        put_field(defl_records, header);
        defl_records.push_back(1);
        put_field(defl_records, whole->corrections);
        put_varint(defl_records, content.size());
        defl_records.push_back(0);
        put_field(defl_records, trailer);
        plain.insert(plain.end(), content.begin(), content.end());
        gz.insert(gz.end(), member.begin(), member.end());
        work.emplace_back(content, whole->corrections);
    }
    put_field(gzip_side, {});  // no tail
    Buf defl_side;
    put_varint(defl_side, members * 3);
    defl_side.insert(defl_side.end(), defl_records.begin(), defl_records.end());
    Buf defl_stored(zarn_max_compressed_len(defl_side.size()));
    defl_stored.resize(static_cast<size_t>(
        zarn_compress(defl_side.data(), defl_side.size(), defl_stored.data(), defl_stored.size())));
    const Buf gzip_env = legacy_envelope("ZARNGZIP", gz.size(), gzip_side, plain);
    const Buf defl_env = legacy_envelope("ZARNDEFL", gz.size(), defl_stored, plain);
    std::ofstream(gz_path, std::ios::binary).write(reinterpret_cast<const char*>(gz.data()),
                                                   static_cast<std::streamsize>(gz.size()));

    if (!set_cpus(all, 1)) return 1;
    double gunzip_s = 1e30, engine_s = 1e30, v012_s = 1e30, v013_s = 1e30, gzip_c_s = 1e30, defl_c_s = 1e30;
    Buf out(gz.size() + 1);
    for (int r = 0; r < 3; ++r) {
        gunzip_s = std::min(gunzip_s, zarn::bench::seconds([&] {
                                if (std::system(("gzip -d -c " + gz_path + " > /dev/null").c_str()) != 0)
                                    std::fprintf(stderr, "gzip -d failed\n");
                            }));
        engine_s = std::min(engine_s, zarn::bench::cpu_seconds([&] {
                                for (const auto& [content, corrections] : work)
                                    if (!zarn::deflate::kovrin::recreate_whole(content, corrections))
                                        std::fprintf(stderr, "engine: a member did not re-create\n");
                            }));
        v012_s = std::min(v012_s, zarn::bench::cpu_seconds([&] {
                              auto o = zarn::deflate::legacy::close_v012(gzip_side, plain);
                              if (!o || *o != gz) std::fprintf(stderr, "close_v012 DIFFERS\n");
                          }));
        v013_s = std::min(v013_s, zarn::bench::cpu_seconds([&] {
                              auto o = zarn::deflate::legacy::close_v013(defl_side, plain, gz.size());
                              if (!o || *o != gz) std::fprintf(stderr, "close_v013 DIFFERS\n");
                          }));
        // A plain pair, not a structured binding: clang 14 cannot capture those.
        for (auto envs : {std::pair{&gzip_env, &gzip_c_s}, std::pair{&defl_env, &defl_c_s}})
            *envs.second = std::min(*envs.second, zarn::bench::cpu_seconds([&, env = envs.first] {
                                 const int64_t n = zarn_decompress(env->data(), env->size(), out.data(), out.size());
                                 if (n != static_cast<int64_t>(gz.size()) ||
                                     !std::equal(gz.begin(), gz.end(), out.begin()))
                                     std::fprintf(stderr, "zarn_decompress DIFFERS\n");
                             }));
    }
    sched_setaffinity(0, sizeof all, &all);
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);

    const double mb = static_cast<double>(gz.size()) / 1e6;
    std::printf("%zu gzip -9 members of %zu KiB of text: %.1f MB of gzip, %.1f MB of content; side info "
                "%.2f MB (ZARNGZIP), %.2f MB (ZARNDEFL, stored %.2f MB)\n",
                members, kib, mb, static_cast<double>(plain.size()) / 1e6,
                static_cast<double>(gzip_side.size()) / 1e6, static_cast<double>(defl_side.size()) / 1e6,
                static_cast<double>(defl_stored.size()) / 1e6);
    std::printf("%-48s %10s %10s %9s\n", "restoring on 1 core (MB/s of the gzip file)", "seconds", "MB/s", "engine+");
    const auto row = [&](const char* what, double s, bool over_engine) {
        if (over_engine)
            std::printf("%-48s %10.3f %10.1f %+8.1f%%\n", what, s, mb / s, (s / engine_s - 1) * 100);
        else
            std::printf("%-48s %10.3f %10.1f %9s\n", what, s, mb / s, "");
    };
    row("gzip -d of the file (reference, wall)", gunzip_s, false);
    row("engine re-creating each member alone", engine_s, false);
    row("close_v012 (ZARNGZIP side and plain)", v012_s, true);
    row("close_v013 (ZARNDEFL side and plain)", v013_s, true);
    row("zarn_decompress of the ZARNGZIP object", gzip_c_s, true);
    row("zarn_decompress of the ZARNDEFL object", defl_c_s, true);
    std::printf("goal: the readers add at most 2%% to the engine's own time (close_v012, close_v013 rows)\n");
    return 0;
}

// ---- a chunked kovrin stream
//
//   bench_main_deflate --chunked [FIXTURES [ROUNDS]]
//
// The 64 MiB text gzip'd by libdeflate-gzip -6 (FIXTURES/kovrin-chunked,
// default build-fixtures/deflate), which zlib's re-simulation does not take:
// opening it kovrin-only (zarn::deflate::open_with, the chunked kovrin path;
// the default walk gives it to the reflate engine) and restoring that
// description's envelope (zarn_decompress_parallel) on 1 and 8 processors
// (wall time, best of R rounds), beside zlib inflating it on one core, and
// the peak memory of both on 8 processors against the inflated size.
int chunked_rows(const std::string& fx, const cpu_set_t& all, int rounds) {
    const Buf gz = read_file(fx + "/kovrin-chunked/text-64m.gz");
    if (gz.empty()) {
        std::fprintf(stderr, "%s/kovrin-chunked/text-64m.gz is missing: run tests/deflate/fixtures.sh\n", fx.c_str());
        return 2;
    }
    const Buf content = gunzip(gz);
    const double mb = static_cast<double>(content.size()) / 1e6;
    const double inflate_s = zarn::bench::cpu_seconds([&] { (void)gunzip(gz); });
    Buf packed;
    if (auto o = zarn::deflate::open_with(gz.data(), gz.size(), true)) {
        zarn::deflate::envelope(gz.size(), o->side, packed);
        zarn::PartScope part;
        zarn::compress_max_from(o->data.data(), o->data.size(), 0, false, false, packed);
    }
    const bool enveloped = !packed.empty();
    // A digest of the envelope, so that speed work shows it changed no byte.
    uint64_t digest = 0xcbf29ce484222325ull;
    for (uint8_t b : packed) digest = (digest ^ b) * 0x100000001b3ull;
    std::printf("libdeflate-gzip -6 of %.1f MB of text: %zu bytes; kovrin-only envelope %zu bytes (%+.1f%%, FNV-1a %016llx)\n",
                mb, gz.size(), packed.size(), pct(packed.size(), gz.size()), static_cast<unsigned long long>(digest));
    std::printf("  %-44s %8.2f s %8.1f MB/s\n", "zlib inflate, one core (CPU time)", inflate_s, mb / inflate_s);
    double open_t[2], restore_t[2];
    bool ok = enveloped;
    const size_t counts[2] = {1, std::min<size_t>(8, static_cast<size_t>(CPU_COUNT(&all)))};
    // Only the library's work is timed: the description is dropped, and the
    // restored bytes checked, outside the clock, and the output buffer is
    // the caller's, made (and its pages taken) once before.
    std::optional<zarn::deflate::Opened> opened;
    Buf out(gz.size());
    // The rounds alternate between the two counts, so that both see the same
    // phases of a host whose speed drifts by a third from minute to minute.
    open_t[0] = open_t[1] = restore_t[0] = restore_t[1] = 1e30;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            if (!set_cpus(all, counts[k])) {
                std::fprintf(stderr, "cannot run on %zu processors\n", counts[k]);
                return 1;
            }
            open_t[k] = std::min(open_t[k], zarn::bench::seconds([&] {
                                     opened = zarn::deflate::open_with(gz.data(), gz.size(), true);
                                 }));
            ok = ok && opened;
            opened.reset();
            int64_t n = 0;
            restore_t[k] = std::min(restore_t[k], zarn::bench::seconds([&] {
                                        n = zarn_decompress_parallel(packed.data(), packed.size(), out.data(), out.size());
                                    }));
            ok = ok && n == static_cast<int64_t>(gz.size()) && std::equal(out.begin(), out.end(), gz.begin());
            std::fill(out.begin(), out.end(), uint8_t{0});
        }
    }
    sched_setaffinity(0, sizeof all, &all);
    for (int k = 0; k < 2; ++k) {
        std::printf("  %-44s %8.2f s %8.1f MB/s\n", ("open, " + std::to_string(counts[k]) + " processors").c_str(),
                    open_t[k], mb / open_t[k]);
        std::printf("  %-44s %8.2f s %8.1f MB/s\n", ("restore, " + std::to_string(counts[k]) + " processors").c_str(),
                    restore_t[k], mb / restore_t[k]);
    }
    std::printf("  %zu processors against 1: open %.2fx, restore %.2fx faster (goal 5x on 8)%s\n", counts[1],
                open_t[0] / open_t[1], restore_t[0] / restore_t[1], ok ? "" : " FAILED");
    const double open_peak =
        peak_growth(all, counts[1], [&] { return zarn::deflate::open_with(gz.data(), gz.size(), true).has_value(); });
    const double restore_peak = peak_growth(all, counts[1], [&] { return restores(packed, gz, true); });
    const double inflated = static_cast<double>(content.size());
    std::printf("  peak memory on %zu processors: open %.1f MB = %.2fx, restore %.1f MB = %.2fx the inflated size (goal 3x)\n",
                counts[1], open_peak / 1e6, open_peak / inflated, restore_peak / 1e6, restore_peak / inflated);
    return ok ? 0 : 1;
}

Peak closing_peak(const zarn::deflate::Reader& view, const cpu_set_t& all, size_t cpus) {
    return heap_peak(all, cpus, [&] { return zarn::deflate::close_inner_with(view, true, {}).has_value(); });
}

// Where the closing's peak comes from: production alone (the pieces held
// for the join, the engines' state on every worker), and one segment of
// the largest size produced alone on one worker (one worker's engine state
// and its piece).
void closing_peak_owners(const zarn::deflate::Reader& view, const cpu_set_t& all, size_t cpus, size_t output) {
    const auto mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
    const auto row = [&](const char* what, const Peak& p) {
        std::printf("  %-40s %7.1f MB = %.2fx resident, %7.1f MB = %.2fx in the heap\n", what, mb(p.grew_kib),
                    mb(p.grew_kib) * 1e6 / static_cast<double>(output), mb(p.in_use_kib),
                    mb(p.in_use_kib) * 1e6 / static_cast<double>(output));
    };
    row("production without the join",
        heap_peak(all, cpus, [&] { return zarn::deflate::produce_all(view, true, {}).has_value(); }));
    if (cpus != 1) return;
    auto segs = zarn::deflate::segments_with(view, {});
    if (!segs) return;
    size_t largest = 0;
    for (size_t i = 0; i < segs->size(); ++i)
        if (zarn::deflate::segment_size((*segs)[i]) > zarn::deflate::segment_size((*segs)[largest])) largest = i;
    row("the largest segment alone, 1 worker",
        heap_peak(all, 1, [&] { return zarn::deflate::produce((*segs)[largest]).has_value(); }));
}

// The goal's figure: how far the resident peak of the closing rose over
// where it started (the streams' plain bytes and side info are already
// there), against the output it gives (the container: the streams with
// their small headers).
void print_closing_peak(const Peak& p, size_t output, size_t cpus) {
    if (p.grew_kib < 0) return;
    const auto mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
    const double out = static_cast<double>(output);
    std::printf("peak memory of a closing over the streams, %zu processor%s: %.1f MB = %.2fx the output (goal at most 2x)\n",
                cpus, cpus == 1 ? "" : "s", mb(p.grew_kib), mb(p.grew_kib) * 1e6 / out);
    if (p.in_use_kib >= 0)
        std::printf("  heap peaks: %.1f MB in use = %.2fx, %.1f MB taken from the system = %.2fx\n", mb(p.in_use_kib),
                    mb(p.in_use_kib) * 1e6 / out, mb(p.system_kib), mb(p.system_kib) * 1e6 / out);
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "zip") return bench_zip(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--sizes") return container_rows(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--files") return file_rows(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--producers") {
        bool bench_only = false;
        std::vector<std::string> dirs;
        for (int i = 2; i < argc; ++i) {
            if (std::string(argv[i]) == "--bench-only") bench_only = true;
            else dirs.push_back(argv[i]);
        }
        return producer_rows(dirs.size() > 0 ? dirs[0] : "build-fixtures/deflate",
                             dirs.size() > 1 ? dirs[1] : "build-fixtures/reflate", bench_only);
    }
    if (argc > 1 && std::string(argv[1]) == "--jpeg-zip")
        return jpeg_zip_rows(argc > 2 ? argv[2] : "build-fixtures/deflate/jpeg/bench/photos.zip");
    if (argc > 1 && std::string(argv[1]) == "--chunked") {
        cpu_set_t all;
        CPU_ZERO(&all);
        sched_getaffinity(0, sizeof all, &all);
        return chunked_rows(argc > 2 ? argv[2] : "build-fixtures/deflate", all, argc > 3 ? std::atoi(argv[3]) : 3);
    }
    size_t n_streams = 64, mib = 1;
    int rounds = 2;
    bool peak_only = false;
    std::vector<std::string> dirs;
    std::string containers_dir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--streams" && i + 1 < argc) n_streams = std::stoul(argv[++i]);
        else if (a == "--mib" && i + 1 < argc) mib = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else if (a == "--peak-only") peak_only = true;
        else if (a == "--containers") containers_dir = i + 1 < argc ? argv[++i] : "build-fixtures/deflate";
        else dirs.push_back(a);
    }
    if (dirs.empty()) dirs = {"/usr/share/doc", "/usr/include"};
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const size_t procs = static_cast<size_t>(CPU_COUNT(&all));
    if (!containers_dir.empty()) return containers(containers_dir, all);
    if (argc > 1 && std::string(argv[1]) == "--legacy") return legacy_rows(argc, argv, all);
    if (argc > 1 && std::string(argv[1]) == "--groups") return group_rows(argc, argv, all);

    const size_t unit = mib << 20;
    Buf text = corpus(dirs, 64 * unit);
    if (text.size() < unit) {
        std::fprintf(stderr, "too little content below the given directories\n");
        return 2;
    }
    std::vector<Buf> contents;
    size_t at = 0, total_plain = 0;
    for (size_t i = 0; i < n_streams; ++i) {
        const size_t n = (i % 8 + 1) * unit;
        Buf c;
        c.reserve(n);
        while (c.size() < n) {
            const size_t take = std::min(n - c.size(), text.size() - at);
            c.insert(c.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + take));
            at = (at + take) % text.size();
        }
        total_plain += n;
        contents.push_back(std::move(c));
    }

    // The peer: zlib -6 on one core, which also makes the streams.
    std::vector<Buf> streams(n_streams);
    double zlib_s = zarn::bench::cpu_seconds([&] {
        for (size_t i = 0; i < n_streams; ++i) streams[i] = deflate_raw(contents[i].data(), contents[i].size(), 6);
    });

    // The container: the streams with a small header before each, opened.
    Buf container;
    std::vector<zarn::reflate::Opened> opened;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (size_t i = 0; i < n_streams; ++i) {
        const char head[] = "member\n";
        container.insert(container.end(), head, head + 7);
        auto o = zarn::reflate::open_in(streams[i].data(), streams[i].size(), size_t{1} << 20);
        if (!o || o->consumed != streams[i].size()) {
            std::fprintf(stderr, "stream %zu: reflate refused it\n", i);
            return 1;
        }
        ranges.emplace_back(container.size(), container.size() + streams[i].size());
        container.insert(container.end(), streams[i].begin(), streams[i].end());
        opened.push_back(std::move(*o));
    }
    zarn::deflate::Builder b(0, 0, false);
    for (size_t i = 0; i < n_streams; ++i) {
        b.segment(container, zarn::deflate::RecordKind::Reflate, ranges[i].first);
        b.put(opened[i].side.size());
        zarn::append(b.raw, opened[i].side.data(), opened[i].side.size());
        b.put(opened[i].plain.size());
        zarn::append(b.plain, opened[i].plain.data(), opened[i].plain.size());
        b.end_piece(ranges[i].second);
    }
    opened.clear();
    const zarn::deflate::Parts parts = *b.into_parts(container, container.size());
    const zarn::deflate::Reader view{parts.records, parts.plain, parts.raw, parts.count};
    const size_t side_total = parts.raw.size() - 7 * n_streams;  // the raw stream less the headers

    // Peak memory of one closing on 1 and 8 processors, each in a child
    // whose peak is reset first, before any timing run has left freed
    // memory behind.
    const size_t peak_cpus[2] = {1, std::min<size_t>(8, procs)};
    Peak peaks[2];
    for (size_t k = 0; k < 2; ++k) peaks[k] = closing_peak(view, all, peak_cpus[k]);
    if (peak_only) {
        for (size_t k = 0; k < 2; ++k) {
            print_closing_peak(peaks[k], container.size(), peak_cpus[k]);
            closing_peak_owners(view, all, peak_cpus[k], container.size());
        }
        return 0;
    }

    // The engine alone, stream by stream on one core.
    double engine_s = 1e30, one_s = 1e30, many_s = 1e30;
    for (int r = 0; r < rounds; ++r) {
        double e = 0;
        auto segs = zarn::deflate::segments_with(view, {});
        if (!segs) return 1;
        for (const auto& s : *segs) {
            const auto* rf = std::get_if<zarn::deflate::seg::Reflate>(&s);
            if (!rf) continue;
            e += zarn::bench::cpu_seconds([&] {
                auto out = zarn::reflate::close(rf->plain.data(), rf->plain.size(), rf->side.data(), rf->side.size(), 1);
                if (!out) std::fprintf(stderr, "engine: a stream did not close\n");
            });
        }
        engine_s = std::min(engine_s, e);

        if (!set_cpus(all, 1)) return 1;
        // On one processor everything runs on this thread: its CPU time is
        // what a busy machine disturbs least, as for the engine alone.
        one_s = std::min(one_s, zarn::bench::cpu_seconds([&] {
                              auto out = zarn::deflate::close_inner_with(view, true, {});
                              if (!out || *out != container) std::fprintf(stderr, "1 processor: DIFFERS\n");
                          }));
        const size_t many = std::min<size_t>(8, procs);
        if (!set_cpus(all, many)) return 1;
        many_s = std::min(many_s, zarn::bench::seconds([&] {
                               auto out = zarn::deflate::close_inner_with(view, true, {});
                               if (!out || *out != container) std::fprintf(stderr, "%zu processors: DIFFERS\n", many);
                           }));
        sched_setaffinity(0, sizeof all, &all);
    }

    const double mb = static_cast<double>(total_plain) / 1e6;
    std::printf("%zu zlib -6 streams, %.1f MB of content, %.1f MB of streams, %.1f MB of side info; %zu processors\n",
                n_streams, mb, static_cast<double>(container.size()) / 1e6, static_cast<double>(side_total) / 1e6,
                procs);
    std::printf("%-48s %10s %10s\n", "closing (MB/s of content)", "seconds", "MB/s");
    std::printf("%-48s %10.2f %10.1f\n", "zlib -6 compressing the content, 1 core", zlib_s, mb / zlib_s);
    std::printf("%-48s %10.2f %10.1f\n", "reflate::close per stream, 1 core", engine_s, mb / engine_s);
    std::printf("%-48s %10.2f %10.1f\n", "close_inner_with, 1 processor", one_s, mb / one_s);
    std::printf("%-48s %10.2f %10.1f\n", "close_inner_with, 8 processors", many_s, mb / many_s);
    std::printf("production and join over the engine: %+.1f%% (goal at most +5%%)\n", (one_s / engine_s - 1) * 100);
    std::printf("speed-up on 8 processors: %.2fx (goal at least 6x)\n", one_s / many_s);
    for (size_t k = 0; k < 2; ++k) print_closing_peak(peaks[k], container.size(), peak_cpus[k]);
    return 0;
}
