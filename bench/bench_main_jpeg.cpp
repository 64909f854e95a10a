// The JPEG transform beside its peers, in one run: per group of the producer
// corpus that tests/jpeg/fixtures.sh builds (ZARN_JPEG_FIXTURES or
// build-fixtures/jpeg), for the baseline wallpapers this machine ships and for
// two files of more than 4 MiB made here with cjpeg: files, bytes, the ZJPG
// stream's saving (with the check of the file that the envelope keeps after
// it) next to jpegtran -optimize and -progressive, xz -9 and zstd -19 of the
// same file, and pack (verification included) and unpack (the check
// included) MB/s on one worker and on all this process may use. Then legacy
// containers (the independent writer's, build-fixtures/ostvan-writer)
// restored on one core, and the crafted ones kept beside the legacy reader's
// tests (ostvan/tests/data), each once in a child of its own for its CPU
// time and peak memory. Goals and floors are printed beside the figures.
//
//   bench_main_jpeg [--quick]     --quick: one timing pass instead of three
//   bench_main_jpeg --legacy      the legacy containers only
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "bench_util.h"
#include "jpeg/jpeg.h"
#include "jpeg/pack.h"


namespace {

namespace fs = std::filesystem;
using zarn::bench::Buf;
using zarn::bench::mbs;
using zarn::bench::read_file;
using zarn::bench::seconds;

struct File {
    std::string name;
    Buf bytes;
    Buf packed;  // empty: not packed
    size_t optimized = 0, progressive = 0, xz = 0, zstd = 0;
};

struct Group {
    std::string name;
    std::vector<const File*> files;
};

// Runs a shell command; false when it fails.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// jpegtran's output size for the file at `path`, 0 when it fails.
size_t jpegtran_size(const std::string& path, const char* option, const fs::path& tmp) {
    const fs::path out = tmp / "jpegtran.jpg";
    if (!run(std::string("jpegtran -copy all ") + option + " " + quoted(path) + " > " + quoted(out.string()) +
             " 2>/dev/null"))
        return 0;
    return fs::file_size(out);
}

// The worker count of the codec follows this process's CPU affinity: one
// processor of the mask, or the whole mask again.
cpu_set_t g_all;
void use_one_worker(bool one) {
    if (!one) {
        sched_setaffinity(0, sizeof g_all, &g_all);
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &g_all)) {
            CPU_SET(c, &set);
            break;
        }
    sched_setaffinity(0, sizeof set, &set);
}

struct Speeds {
    double pack = 0, unpack = 0;  // MB/s of JPEG bytes
};

// Best of `passes` timings of packing and unpacking every packed file. One
// worker runs everything on this thread, so its time is this thread's CPU
// time, which a busy machine disturbs least; on all workers it is wall time.
Speeds speeds(const std::vector<const File*>& files, int passes, bool one_worker) {
    size_t bytes = 0;
    for (const File* f : files)
        if (!f->packed.empty()) bytes += f->bytes.size();
    if (bytes == 0) return {};
    const auto timed = [&](auto&& body) {
        return one_worker ? zarn::bench::cpu_seconds(body) : seconds(body);
    };
    double pack_s = 1e300, unpack_s = 1e300;
    for (int p = 0; p < passes; ++p) {
        pack_s = std::min(pack_s, timed([&] {
            for (const File* f : files)
                if (!f->packed.empty() && !zarn::jpg::pack(f->bytes)) std::abort();
        }));
        unpack_s = std::min(unpack_s, timed([&] {
            for (const File* f : files)
                if (!f->packed.empty() && !zarn::jpeg::restore(f->packed, f->bytes.size())) std::abort();
        }));
    }
    return {mbs(bytes, pack_s), mbs(bytes, unpack_s)};
}

// CPU seconds of this process, all its threads.
double process_cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

// Wall and process CPU seconds of the fastest of `passes` unpacks of `f`.
std::pair<double, double> unpack_cost(const File& f, int passes) {
    double wall = 1e300, cpu = 0;
    for (int p = 0; p < passes; ++p) {
        const double c0 = process_cpu_seconds();
        const double w = seconds([&] {
            if (!zarn::jpeg::restore(f.packed, f.bytes.size())) std::abort();
        });
        if (w < wall) {
            wall = w;
            cpu = process_cpu_seconds() - c0;
        }
    }
    return {wall, cpu};
}

// The 2x decode of `src` beside its mirror image, as one baseline 4:4:4
// file twice as wide, of about 9 MiB: a larger input than the 4.4 MiB one.
bool make_wide(const fs::path& src, const fs::path& out, const fs::path& tmp) {
    const fs::path ppm = tmp / "wide-src.ppm", wide = tmp / "wide.ppm";
    if (!run("djpeg -scale 2/1 -pnm " + quoted(src.string()) + " > " + quoted(ppm.string()))) return false;
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    size_t w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || w == 0 || h == 0) return false;
    std::vector<char> row(w * 3), out_row(w * 6);
    std::ofstream o(wide, std::ios::binary);
    o << "P6\n" << 2 * w << " " << h << "\n255\n";
    for (size_t y = 0; y < h; ++y) {
        if (!in.read(row.data(), static_cast<std::streamsize>(row.size()))) return false;
        std::memcpy(out_row.data(), row.data(), row.size());
        for (size_t x = 0; x < w; ++x) std::memcpy(&out_row[3 * (2 * w - 1 - x)], &row[3 * x], 3);
        o.write(out_row.data(), static_cast<std::streamsize>(out_row.size()));
    }
    o.close();
    return run("cjpeg -quality 95 -sample 1x1 " + quoted(wide.string()) + " > " + quoted(out.string()));
}

double saving(size_t in, size_t out) { return in ? 100.0 * (static_cast<double>(in) - static_cast<double>(out)) / static_cast<double>(in) : 0; }

struct Totals {
    size_t files = 0, packed = 0, in = 0, zjpg = 0, optimized = 0, progressive = 0, xz = 0, zstd = 0;
};

// Byte totals over the files; a peer that failed on a file counts it unchanged.
Totals totals(const std::vector<const File*>& files) {
    Totals t;
    for (const File* f : files) {
        const size_t n = f->bytes.size();
        ++t.files;
        t.packed += !f->packed.empty();
        t.in += n;
        t.zjpg += f->packed.empty() ? n : f->packed.size();
        t.optimized += f->optimized ? f->optimized : n;
        t.progressive += f->progressive ? f->progressive : n;
        t.xz += f->xz ? std::min(f->xz, n) : n;
        t.zstd += f->zstd ? std::min(f->zstd, n) : n;
    }
    return t;
}

void print_group(const Group& g, int passes) {
    const Totals t = totals(g.files);
    use_one_worker(true);
    const Speeds one = speeds(g.files, passes, true);
    use_one_worker(false);
    const Speeds all = speeds(g.files, passes, false);
    std::printf("%-28s %5zu %5zu %11zu %7.2f %7.2f %7.2f %7.2f %7.2f %7.1f %7.1f %7.1f %7.1f\n", g.name.c_str(),
                t.files, t.packed, t.in, saving(t.in, t.zjpg), saving(t.in, t.optimized), saving(t.in, t.progressive),
                saving(t.in, t.xz), saving(t.in, t.zstd), one.pack, all.pack, one.unpack, all.unpack);
}

File load(const fs::path& path, const fs::path& tmp) {
    File f;
    f.name = path.filename().string();
    f.bytes = read_file(path.string());
    if (auto p = zarn::jpg::pack(f.bytes)) {
        f.packed = std::move(*p);
        zarn::jpeg::append_check(f.packed, f.bytes);
    }
    f.optimized = jpegtran_size(path.string(), "-optimize", tmp);
    f.progressive = jpegtran_size(path.string(), "-progressive", tmp);
    f.xz = zarn::bench::xz9(f.bytes);
    f.zstd = zarn::bench::zstd19(f.bytes);
    return f;
}

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The corpus's producer groups and the two that the goals name.
std::vector<Group> corpus_groups(const std::vector<File>& files) {
    std::map<std::string, Group> by_producer;
    Group photo420{"cjpeg q75-q95 4:2:0 photos", {}}, photographic{"all photographic", {}};
    for (const File& f : files) {
        const std::string producer = f.name.substr(0, f.name.find('-'));
        auto& g = by_producer[producer];
        g.name = producer;
        g.files.push_back(&f);
        // The synthetic gradients and noise (size*) are no photographs.
        if (f.name.find("size") == std::string::npos) photographic.files.push_back(&f);
        for (const char* q : {"75", "85", "90", "95"})
            if (starts(f.name, (std::string("cjpeg-q") + q + "-2x2-").c_str())) photo420.files.push_back(&f);
    }
    std::vector<Group> out;
    for (auto& [name, g] : by_producer) out.push_back(std::move(g));
    out.push_back(std::move(photo420));
    out.push_back(std::move(photographic));
    return out;
}

void legacy_rows(const fs::path& dir) {
    std::printf("\nlegacy containers restored on one core (JPEG output MB/s of CPU time, no floor), %s\n", dir.c_str());
    if (!fs::is_directory(dir)) {
        std::printf("  no containers: run ostvan/tests/writer/make_fixtures.sh\n");
        return;
    }
    struct Kind {
        const char* name;
        size_t files = 0, in = 0, out = 0;
        std::vector<std::pair<Buf, size_t>> payloads;
    };
    Kind kinds[2] = {{"baseline", 0, 0, 0, {}}, {"progressive / multi-scan", 0, 0, 0, {}}};
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".ostvan") paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        const Buf payload = read_file(p.string());
        fs::path jpg = p;
        const Buf want = read_file(jpg.replace_extension(".jpg").string());
        const auto got = zarn::jpeg::restore(payload, want.size());
        if (!got || *got != want) {
            std::printf("  %s does not restore\n", p.filename().c_str());
            continue;
        }
        // A file with a scan that is not baseline sequential has SOF2, or a second SOS.
        bool progressive = false;
        size_t sos = 0;
        for (size_t i = 0; i + 1 < want.size(); ++i) {
            if (want[i] != 0xFF) continue;
            progressive |= want[i + 1] == 0xC2;
            sos += want[i + 1] == 0xDA;
        }
        Kind& k = kinds[progressive || sos > 1 ? 1 : 0];
        ++k.files;
        k.in += payload.size();
        k.out += want.size();
        k.payloads.emplace_back(payload, want.size());
    }
    use_one_worker(true);
    std::printf("%-28s %5s %11s %11s %9s\n", "kind", "files", "container", "jpeg", "MB/s");
    for (Kind& k : kinds) {
        if (k.payloads.empty()) continue;
        // Enough rounds for a few tenths of a second.
        size_t rounds = std::max<size_t>(1, 20'000'000 / std::max<size_t>(k.out, 1));
        double best = 1e300;
        for (int pass = 0; pass < 3; ++pass)
            best = std::min(best, zarn::bench::cpu_seconds([&] {
                for (size_t r = 0; r < rounds; ++r)
                    for (const auto& [payload, len] : k.payloads)
                        if (!zarn::jpeg::restore(payload, len)) std::abort();
            }));
        std::printf("%-28s %5zu %11zu %11zu %9.1f\n", k.name, k.files, k.in, k.out, mbs(k.out * rounds, best));
    }
    use_one_worker(false);
}

// Crafted containers cost what their data and declared size justify: each
// restored once, at the size it declares, in a forked child (peak memory is
// the child's own), on one worker.
void crafted_rows(const fs::path& dir) {
    std::printf("\ncrafted legacy containers, one restore each at the declared size (CPU s, peak RSS growth), %s\n",
                dir.c_str());
    std::vector<fs::path> paths;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".ostvan") paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::printf("%-28s %9s %9s %8s %9s\n", "container", "bytes", "declared", "CPU s", "peak MB");
    use_one_worker(true);
    for (const auto& p : paths) {
        const Buf c = read_file(p.string());
        if (c.size() < 28) continue;
        const uint64_t declared =
            uint64_t{c[20]} | uint64_t{c[21]} << 8 | uint64_t{c[22]} << 16 | uint64_t{c[23]} << 24;
        struct Report {
            double cpu = 0;
            uint64_t grown = 0;
            bool restored = false;
        } r;
        int fd[2];
        if (pipe(fd) != 0) return;
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fd[0]);
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            Report out;
            out.restored = zarn::jpeg::restore(c, declared).has_value();
            getrusage(RUSAGE_SELF, &after);
            const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
            out.cpu = s(after.ru_utime) + s(after.ru_stime) - s(before.ru_utime) - s(before.ru_stime);
            out.grown = static_cast<uint64_t>(std::max<long>(0, after.ru_maxrss - before.ru_maxrss)) << 10;
            _exit(write(fd[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1);
        }
        close(fd[1]);
        const bool got = pid > 0 && read(fd[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        close(fd[0]);
        if (pid > 0) waitpid(pid, nullptr, 0);
        if (!got) {
            std::printf("%-28s the child failed\n", p.filename().c_str());
            continue;
        }
        std::printf("%-28s %9zu %9llu %8.2f %9.1f %s\n", p.filename().c_str(), c.size(),
                    static_cast<unsigned long long>(declared), r.cpu, static_cast<double>(r.grown) / 1e6,
                    r.restored ? "restores" : "fails");
    }
    use_one_worker(false);
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 && std::string(argv[1]) == "--quick" ? 1 : 3;
    sched_getaffinity(0, sizeof g_all, &g_all);
    const fs::path top = fs::path(__FILE__).parent_path().parent_path();
    if (argc > 1 && std::string(argv[1]) == "--legacy") {
        legacy_rows(top / "build-fixtures" / "ostvan-writer");
        crafted_rows(top / "ostvan" / "tests" / "data");
        return 0;
    }
    const char* env = std::getenv("ZARN_JPEG_FIXTURES");
    const fs::path fixtures = env ? fs::path(env) : top / "build-fixtures" / "jpeg";
    const fs::path tmp = fs::temp_directory_path() / ("zarn-bench-jpeg-" + std::to_string(getpid()));
    fs::create_directories(tmp);
#if !defined(ZARN_HAVE_LZMA) || !defined(ZARN_HAVE_ZSTD)
    std::printf("xz or zstd is missing (scripts/deps installs them): its column shows 0\n");
#endif

    std::vector<fs::path> paths;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fixtures / "accept", ec)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    if (paths.empty()) {
        std::fprintf(stderr, "no JPEG corpus in %s: run tests/jpeg/fixtures.sh\n", fixtures.c_str());
        return 1;
    }
    std::vector<File> corpus;
    for (const auto& p : paths) corpus.push_back(load(p, tmp));

    // The baseline wallpapers that this machine's packages ship (the codec
    // does not take the progressive ones), and one large file made from one.
    std::vector<fs::path> wall_paths;
    for (const auto& e : fs::recursive_directory_iterator("/usr/share/backgrounds", ec))
        if (e.is_regular_file() && !e.is_symlink() && e.path().extension() == ".jpg") wall_paths.push_back(e.path());
    std::sort(wall_paths.begin(), wall_paths.end());
    std::vector<File> walls;
    size_t refused_walls = 0;
    for (const auto& p : wall_paths) {
        File f = load(p, tmp);
        if (f.packed.empty()) {
            ++refused_walls;  // progressive ones, which the codec does not take
            continue;
        }
        walls.push_back(std::move(f));
    }
    std::vector<File> large;
    const fs::path big = tmp / "large-q95-444.jpg";
    const fs::path big_src = "/usr/share/backgrounds/string.jpg";
    if (fs::exists(big_src) && run("djpeg -scale 2/1 -pnm " + quoted(big_src.string()) +
                                   " | cjpeg -quality 95 -sample 1x1 > " + quoted(big.string())))
        large.push_back(load(big, tmp));
    const fs::path wider = tmp / "large-wide-q95-444.jpg";
    if (fs::exists(big_src) && make_wide(big_src, wider, tmp)) large.push_back(load(wider, tmp));

    std::printf("load %s; all = %d processors of this process's mask; %d timing pass(es), the best counts; one "
                "worker: CPU time, all: wall time\n",
                [] {
                    static char b[64] = "?";
                    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                        if (!std::fgets(b, sizeof b, f)) b[0] = 0;
                        std::fclose(f);
                    }
                    b[std::strcspn(b, "\n")] = 0;
                    return b;
                }(),
                CPU_COUNT(&g_all), passes);
    std::printf("%-28s %5s %5s %11s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "", "", "", "", "saved", "saved",
                "saved", "saved", "saved", "pack", "pack", "unpack", "unpack");
    std::printf("%-28s %5s %5s %11s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "group", "files", "zjpg", "bytes",
                "zjpg %", "optim %", "progr %", "xz-9 %", "zstd19%", "MB/s 1", "MB/s N", "MB/s 1", "MB/s N");
    const auto groups = corpus_groups(corpus);
    for (const Group& g : groups) print_group(g, passes);
    std::printf("(%zu more wallpapers are progressive and not packed)\n", refused_walls);
    Group wall_group{"shipped wallpapers", {}};
    for (const File& f : walls) wall_group.files.push_back(&f);
    print_group(wall_group, passes);
    Group large_group{"files over 4 MiB", {}};
    for (const File& f : large) large_group.files.push_back(&f);
    if (!large.empty()) print_group(large_group, passes);

    // Goals, from published coefficient-model recompressors.
    const Totals p420 = totals(groups[groups.size() - 2].files), photo = totals(groups.back().files);
    std::vector<const File*> all_photos = groups.back().files;
    for (const File& f : walls) all_photos.push_back(&f);
    const Totals every = totals(all_photos);
    const double best_peer = std::max({saving(every.in, every.optimized), saving(every.in, every.progressive),
                                       saving(every.in, every.xz), saving(every.in, every.zstd)});
    std::printf("\ngoals:\n");
    std::printf("  saving on cjpeg q75-q95 4:2:0 photos %.2f %% (goal at least 22 %%)\n", saving(p420.in, p420.zjpg));
    std::printf("  saving over all photographic files with the wallpapers %.2f %% (goal at least 18 %%; corpus "
                "alone %.2f %%), best peer %.2f %% (goal: better than every peer)\n",
                saving(every.in, every.zjpg), saving(photo.in, photo.zjpg), best_peer);
    std::vector<const File*> speed_set;
    for (const File& f : walls) speed_set.push_back(&f);
    use_one_worker(true);
    const Speeds one = speeds(speed_set, passes, true);
    use_one_worker(false);
    std::printf("  one worker over the wallpapers (CPU time): pack %.1f MB/s (goal at least 5, verification "
                "included), unpack %.1f MB/s (goal at least 12)\n",
                one.pack, one.unpack);
    if (!large.empty()) {
        for (const File& f : large) {
            const std::vector<const File*> l{&f};
            // Wall time on both sides of the ratio.
            use_one_worker(true);
            const Speeds l1 = speeds(l, passes, false);
            const auto [w1, c1] = unpack_cost(f, passes);
            use_one_worker(false);
            const Speeds ln = speeds(l, passes, false);
            const auto [wn, cn] = unpack_cost(f, passes);
            std::printf("  %.1f MiB file, %d workers over one (wall): pack %.2fx, unpack %.2fx (goal at least 2.5x "
                        "with 8); unpack wall/CPU s: one %.3f/%.3f, all %.3f/%.3f\n",
                        static_cast<double>(f.bytes.size()) / (1 << 20), CPU_COUNT(&g_all), ln.pack / l1.pack,
                        ln.unpack / l1.unpack, w1, c1, wn, cn);
        }
    }

    legacy_rows(top / "build-fixtures" / "ostvan-writer");
    crafted_rows(top / "ostvan" / "tests" / "data");
    fs::remove_all(tmp, ec);
    return 0;
}
