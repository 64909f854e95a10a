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
//   bench_main_deflate --containers [--png DIR] [--parquet DIR]...
//
// With --containers it measures sizes instead: a tar of manual pages as a
// zstd -1 and -3 file, PNG images (the system's icons and, with --png, the
// subdirectories of the deflate fixtures' png/ family) and Parquet files
// with SNAPPY or ZSTD pages, at the max and ultra levels beside zstd -19 and
// xz -9 of the same files.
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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "deflate/produce.h"
#include "parquet/meta.h"
#include "reflate/mod.h"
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

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}


// ---- container sizes (--containers)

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

size_t xz_size(const Buf& in) {
#if defined(ZARN_HAVE_LZMA)
    Buf out(lzma_stream_buffer_bound(in.size()));
    size_t pos = 0;
    if (lzma_easy_buffer_encode(9, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos, out.size()) != LZMA_OK)
        return 0;
    return pos;
#else
    (void)in;
    return 0;
#endif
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

void add(Sizes& s, const Buf& f, bool pixels) {
    ++s.files;
    s.bytes += f.size();
    const size_t m = zarn_size(f, 3);
    s.max += m;
    s.larger_at_max += m > f.size();
    s.ultra += zarn_size(f, 4);
    s.zstd19 += zstd_file(f, 19).size();
    s.xz9 += xz_size(f);
    if (pixels) s.pixels_zstd19 += zstd_file(png_pixels(f), 19).size();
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
    for (int level : {1, 3}) {
        const Buf z = zstd_file(tar, level);
        Sizes s;
        add(s, z, false);
        print_row("man-page tar, zstd -" + std::to_string(level) + " file", s);
    }
    Sizes icons;
    const auto all_icons = files_below("/usr/share/icons", ".png");
    for (size_t i = 0; i < all_icons.size(); i += 12) add(icons, read_file(all_icons[i].string()), true);
    print_row("system icons (every 12th)", icons);
    if (!png_dir.empty()) {
        for (const char* family : {"pil", "imagemagick", "optipng"}) {
            Sizes s;
            for (const auto& f : files_below(png_dir + "/" + family, ".png")) add(s, read_file(f.string()), true);
            print_row(std::string("png ") + family, s);
        }
    }
    for (const auto& dir : parquet_dirs) {
        for (const auto& f : files_below(dir, ".parquet")) {
            const Buf b = read_file(f.string());
            auto meta = zarn::parquet::chunks(b.data(), b.size());
            if (!meta || std::none_of(meta->chunks.begin(), meta->chunks.end(),
                                      [](const zarn::parquet::Chunk& c) { return c.codec == 1 || c.codec == 6; }))
                continue;  // only files with SNAPPY or ZSTD pages
            Sizes s;
            add(s, b, false);
            print_row(f.filename().string(), s);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--containers") return container_rows(argc, argv);
    size_t n_streams = 64, mib = 1;
    int rounds = 2;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--streams" && i + 1 < argc) n_streams = std::stoul(argv[++i]);
        else if (a == "--mib" && i + 1 < argc) mib = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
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

    // Peak memory of one closing on 8 processors, in a child whose peak is
    // reset first, before any timing run has left freed memory behind.
    long peak_kib = -1;
    {
        int fd[2];
        if (pipe(fd) == 0) {
            const pid_t pid = fork();
            if (pid == 0) {
                set_cpus(all, std::min<size_t>(8, procs));
#if defined(__GLIBC__)
                malloc_trim(0);  // what earlier work freed must not be reused unseen
#endif
                std::ofstream("/proc/self/clear_refs") << "5";
                const long before = status_kib("VmRSS:");
                auto out = zarn::deflate::close_inner_with(view, true, {});
                const long grew = status_kib("VmHWM:") - before;
                if (write(fd[1], &grew, sizeof grew) != sizeof grew) _exit(1);
                _exit(out ? 0 : 1);
            }
            close(fd[1]);
            if (read(fd[0], &peak_kib, sizeof peak_kib) != sizeof peak_kib) peak_kib = -1;
            close(fd[0]);
            int st = 0;
            waitpid(pid, &st, 0);
        }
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
    if (peak_kib >= 0) {
        const double peak = static_cast<double>(peak_kib) * 1024;
        std::printf("peak memory of a closing over the streams: %.1f MB = %.2fx the output (goal at most 2x)\n",
                    peak / 1e6, peak / static_cast<double>(container.size()));
    }
    return 0;
}
