// Ratio and speed of every zarn level next to LZ4, zstd, xz and brotli on the
// same files, in one process, every round trip verified.
//
//   bench_main_levels [--threads N] [--slow] [--zarn-only] [--only A,B] [--cpu-time] [--rounds R] FILE...
//   bench_main_levels --memory [--only A,B] FILE...
//   bench_main_levels --windows W,W,... [--threads N] [--only A,B] [--cpu-time] [--rounds R] FILE...
//
// --threads N: zarn codes with N threads (1 by default; 0 means all cores).
// --slow: include the slow peers (xz -6 and -9, brotli -11, zstd -19 and -22 --long).
// --zarn-only: leave the peers out (for scaling runs under taskset).
// --cpu-time: time each run by the calling thread's processor time
//   (single-thread runs on a shared machine).
// --only A,B,...: run only the codecs whose names start with one of these
//   (e.g. --only "zarn-3,zarn-6,zstd -9,xz").
// --rounds R: each speed is the best of at least R runs (2 by default).
// With N other than 1, zstd also runs with N worker threads (0: all cores).
//
// --memory: what one call of each level costs, instead of speeds. Each
// call runs in a process of its own, forked from this small one, which
// reads the file, resets its resident peak (/proc/self/clear_refs) and
// makes one zarn_compress2 call; another such process reads that output
// and makes one zarn_decompress2 call. The figure is how far the call
// raised the process's resident peak (VmHWM) above what it held before,
// so it counts the output the call hands back and the library code it
// touches first, once on one processor (threads 1, the process pinned to
// one processor, which is also what zarn_decompress2 then uses) and once
// on every processor of this process's mask (threads 0).
//
// --windows W,...: the token levels (0-2) under each ZARN_WINDOW value in
// turn ("default" leaves it unset), each in a process of its own since the
// library reads the variable once; R rounds visit the windows in turn and
// each figure is the best over them, so drift of a shared machine falls on
// every window alike. Restoring decodes into one buffer made and touched
// before the clock starts; the last columns are each restore speed over the
// first window's, the best against the best and the range of the rounds.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "zarn.h"

#if ZARN_HAVE_LZ4
#include <lz4.h>
#endif
#if ZARN_HAVE_ZSTD
#include <zstd.h>
#endif
#if ZARN_HAVE_LZMA
#include <lzma.h>
#endif
#if ZARN_HAVE_BROTLIENC && ZARN_HAVE_BROTLIDEC
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

#include <fstream>
#include <iterator>

namespace {

using zarn::bench::Buf;
using zarn::bench::read_file;
using zarn::bench::status_kib;

struct Codec {
    std::string name;
    bool slow;
    // Each returns false when the codec cannot handle the input.
    std::function<bool(const Buf& in, Buf& out)> compress;
    std::function<bool(const Buf& in, size_t original, Buf& out)> decompress;
};

// With --cpu-time, runs are timed by the processor time of the calling
// thread: on a shared machine a run pinned to a busy core gets a fraction
// of it, and the clock on the wall would measure the other jobs.
bool g_cpu_time = false;
int g_min_runs = 2;

// Best time of repeated runs within a budget; at least two runs (or
// --rounds), so that a cold first run (page faults of fresh buffers) never
// stands alone.
template <class F>
double best_time(F&& f, double budget) {
    double best = 1e30, spent = 0;
    int runs = 0;
    while (runs < g_min_runs || (spent < budget && runs < 50)) {
        bool ok = false;
        auto run = [&] { ok = f(); };
        const double s = g_cpu_time ? zarn::bench::cpu_seconds(run) : zarn::bench::seconds(run);
        if (!ok) return -1;
        best = std::min(best, s);
        spent += s;
        ++runs;
    }
    return best;
}

std::vector<Codec> codecs(uint32_t threads) {
    std::vector<Codec> list;
    const char* names[] = {"zarn-0 default", "zarn-1 fast", "zarn-2 turbo", "zarn-3 max",
                           "zarn-4 ultra",   "zarn-5 cold", "zarn-6 max_long"};
    for (int level = 0; level <= 6; ++level) {
        list.push_back({names[level], level >= 3,
                        [level, threads](const Buf& in, Buf& out) {
                            uint8_t* p = nullptr;
                            size_t n = 0;
                            if (zarn_compress2(in.data(), in.size(), level, 0, threads, &p, &n) != 0) return false;
                            out.assign(p, p + n);
                            zarn_free(p, n);
                            return true;
                        },
                        [threads](const Buf& in, size_t original, Buf& out) {
                            out.resize(original);
                            auto decode = threads == 1 ? zarn_decompress : zarn_decompress_parallel;
                            return decode(in.data(), in.size(), out.data(), out.size()) ==
                                   static_cast<int64_t>(original);
                        }});
    }
#if ZARN_HAVE_LZ4
    list.push_back({"lz4", false,
                    [](const Buf& in, Buf& out) {
                        out.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
                        int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                     reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                                     static_cast<int>(out.size()));
                        out.resize(static_cast<size_t>(n));
                        return n > 0 || in.empty();
                    },
                    [](const Buf& in, size_t original, Buf& out) {
                        out.resize(original);
                        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                                    reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                                    static_cast<int>(original));
                        return n == static_cast<int>(original);
                    }});
#endif
#if ZARN_HAVE_ZSTD
    for (int lvl : {1, 3, 9, 19}) {
        list.push_back({"zstd -" + std::to_string(lvl), lvl == 19,
                        [lvl, threads](const Buf& in, Buf& out) {
                            out.resize(ZSTD_compressBound(in.size()));
                            ZSTD_CCtx* cx = ZSTD_createCCtx();
                            ZSTD_CCtx_setParameter(cx, ZSTD_c_compressionLevel, lvl);
                            if (threads != 1) {
                                const unsigned hw = std::thread::hardware_concurrency();
                                ZSTD_CCtx_setParameter(cx, ZSTD_c_nbWorkers, static_cast<int>(threads ? threads : hw));
                            }
                            size_t n = ZSTD_compress2(cx, out.data(), out.size(), in.data(), in.size());
                            ZSTD_freeCCtx(cx);
                            if (ZSTD_isError(n)) return false;
                            out.resize(n);
                            return true;
                        },
                        [](const Buf& in, size_t original, Buf& out) {
                            out.resize(original);
                            size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
                            return !ZSTD_isError(n) && n == original;
                        }});
    }
#endif
#if ZARN_HAVE_ZSTD
    list.push_back({"zstd -22 --long", true,
                    [](const Buf& in, Buf& out) {
                        out.resize(ZSTD_compressBound(in.size()));
                        ZSTD_CCtx* cx = ZSTD_createCCtx();
                        ZSTD_CCtx_setParameter(cx, ZSTD_c_compressionLevel, 22);
                        ZSTD_CCtx_setParameter(cx, ZSTD_c_enableLongDistanceMatching, 1);
                        ZSTD_CCtx_setParameter(cx, ZSTD_c_windowLog, 27);
                        size_t n = ZSTD_compress2(cx, out.data(), out.size(), in.data(), in.size());
                        ZSTD_freeCCtx(cx);
                        if (ZSTD_isError(n)) return false;
                        out.resize(n);
                        return true;
                    },
                    [](const Buf& in, size_t original, Buf& out) {
                        out.resize(original);
                        ZSTD_DCtx* dx = ZSTD_createDCtx();
                        ZSTD_DCtx_setParameter(dx, ZSTD_d_windowLogMax, 27);
                        size_t n = ZSTD_decompressDCtx(dx, out.data(), out.size(), in.data(), in.size());
                        ZSTD_freeDCtx(dx);
                        return !ZSTD_isError(n) && n == original;
                    }});
#endif
#if ZARN_HAVE_LZMA
    for (uint32_t preset : {6u, 9u}) {
    list.push_back({"xz -" + std::to_string(preset), true,
                    [preset](const Buf& in, Buf& out) {
                        out.resize(lzma_stream_buffer_bound(in.size()));
                        size_t pos = 0;
                        if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(),
                                                    &pos, out.size()) != LZMA_OK)
                            return false;
                        out.resize(pos);
                        return true;
                    },
                    [](const Buf& in, size_t original, Buf& out) {
                        out.resize(original);
                        uint64_t limit = UINT64_MAX;
                        size_t in_pos = 0, out_pos = 0;
                        return lzma_stream_buffer_decode(&limit, 0, nullptr, in.data(), &in_pos, in.size(),
                                                         out.data(), &out_pos, out.size()) == LZMA_OK &&
                               out_pos == original;
                    }});
    }
#endif
#if ZARN_HAVE_BROTLIENC && ZARN_HAVE_BROTLIDEC
    list.push_back({"brotli -11", true,
                    [](const Buf& in, Buf& out) {
                        size_t n = BrotliEncoderMaxCompressedSize(in.size());
                        out.resize(n ? n : 1024);
                        n = out.size();
                        if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &n, out.data()))
                            return false;
                        out.resize(n);
                        return true;
                    },
                    [](const Buf& in, size_t original, Buf& out) {
                        out.resize(original);
                        size_t n = original;
                        return BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) ==
                                   BROTLI_DECODER_RESULT_SUCCESS &&
                               n == original;
                    }});
#endif
    return list;
}

// Peers this bench was built without, with the package that brings them:
// their rows say so rather than disappear.
std::vector<std::pair<std::string, std::string>> missing_peers() {
    std::vector<std::pair<std::string, std::string>> m;
#if !ZARN_HAVE_LZ4
    m.push_back({"lz4", "liblz4-dev"});
#endif
#if !ZARN_HAVE_ZSTD
    m.push_back({"zstd", "libzstd-dev"});
#endif
#if !ZARN_HAVE_LZMA
    m.push_back({"xz", "liblzma-dev"});
#endif
#if !(ZARN_HAVE_BROTLIENC && ZARN_HAVE_BROTLIDEC)
    m.push_back({"brotli -11", "libbrotli-dev"});
#endif
    return m;
}

// ---- one call's memory (--memory)

// Sets the resident peak to what is resident now; false where the kernel
// does not let it (the growth is then over the peak before the call).
bool reset_peak() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

// The file's bytes in a buffer of exactly its size, so that reading it
// leaves no freed peak behind to hide part of the call's.
Buf read_exact(const std::string& path) {
    Buf b;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return b;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        b.resize(static_cast<size_t>(st.st_size));
        size_t at = 0;
        while (at < b.size()) {
            const ssize_t n = read(fd, b.data() + at, b.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        b.resize(at);
    }
    close(fd);
    return b;
}

// Keeps this process on one processor of `all`, or on all of it.
void pin(const cpu_set_t& all, bool one) {
    cpu_set_t set = all;
    if (one) {
        CPU_ZERO(&set);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &set);
                break;
            }
    }
    sched_setaffinity(0, sizeof set, &set);
}

struct CallPeak {
    long before_kib = -1;  // resident before the call (program and input)
    long grew_kib = -1;    // how far the call raised the peak
    bool reset = false;    // whether the peak was reset before the call
    bool ok = false;
};

// Runs `call` in a fresh child (pinned as `one` says) between `prepare`
// and `after` there, and measures the call alone.
template <class Prepare, class Call, class After>
CallPeak in_child(const cpu_set_t& all, bool one, Prepare&& prepare, Call&& call, After&& after) {
    CallPeak r;
    int fd[2];
    if (pipe(fd) != 0) return r;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        close(fd[0]);
        pin(all, one);
        CallPeak c;
        auto state = prepare();
        c.reset = reset_peak();
        c.before_kib = status_kib("VmRSS:");
        const long hwm0 = status_kib("VmHWM:");
        const bool called = call(state);
        const long hwm1 = status_kib("VmHWM:");
        c.grew_kib = hwm0 >= 0 && hwm1 >= 0 ? std::max(0L, hwm1 - hwm0) : -1;
        c.ok = called && after(state);
        _exit(write(fd[1], &c, sizeof c) == static_cast<ssize_t>(sizeof c) ? 0 : 1);
    }
    close(fd[1]);
    if (read(fd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = CallPeak{};
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) r.ok = false;
    return r;
}

const char* const kLevelNames[] = {"zarn-0 default", "zarn-1 fast", "zarn-2 turbo", "zarn-3 max",
                                   "zarn-4 ultra",   "zarn-5 cold", "zarn-6 max_long"};

bool wanted(const std::string& name, const std::vector<std::string>& only) {
    return only.empty() ||
           std::any_of(only.begin(), only.end(), [&](const std::string& o) { return name.rfind(o, 0) == 0; });
}

// One compress and one restore call per level, each in a process of its
// own, on one processor and on all: how far each raised the peak.
int memory_rows(const std::vector<std::string>& files, const std::vector<std::string>& only) {
    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const std::string tmp = "/tmp/bench_main_levels." + std::to_string(getpid());
    int failures = 0;
    bool unreset = false;
    for (const auto& f : files) {
        std::printf("\n%s: %zu bytes; one call's growth of the resident peak, in a fresh process per call (MB; "
                    "1: threads 1 on one processor, %d: threads 0 on every processor of the mask)\n",
                    f.c_str(), read_exact(f).size(), CPU_COUNT(&all));
        std::printf("%-16s %12s %12s %12s %12s %12s %12s\n", "codec", "before call", "compress 1", "restore 1",
                    ("compress " + std::to_string(CPU_COUNT(&all))).c_str(),
                    ("restore " + std::to_string(CPU_COUNT(&all))).c_str(), "size 1");
        for (int level = 0; level <= 6; ++level) {
            if (!wanted(kLevelNames[level], only)) continue;
            CallPeak c[2], d[2];
            size_t size_one = 0;
            // What a call hands back, kept past the measurement.
            struct Held {
                Buf in;
                uint8_t* out = nullptr;
                size_t len = 0;
            };
            for (int k = 0; k < 2; ++k) {
                const bool one = k == 0;
                const std::string packed_path = tmp + ".packed";
                c[k] = in_child(
                    all, one, [&] { return Held{read_exact(f)}; },
                    [&](Held& h) {
                        return zarn_compress2(h.in.data(), h.in.size(), level, 0, one ? 1 : 0, &h.out, &h.len) == 0;
                    },
                    [&](Held& h) {
                        std::ofstream(packed_path, std::ios::binary)
                            .write(reinterpret_cast<const char*>(h.out), static_cast<std::streamsize>(h.len));
                        zarn_free(h.out, h.len);
                        return true;
                    });
                if (one) size_one = read_exact(packed_path).size();
                d[k] = in_child(
                    all, one, [&] { return Held{read_exact(packed_path)}; },
                    [&](Held& h) { return zarn_decompress2(h.in.data(), h.in.size(), &h.out, &h.len) == 0; },
                    [&](Held& h) {
                        const Buf want = read_exact(f);
                        const bool same = h.len == want.size() && std::equal(want.begin(), want.end(), h.out);
                        zarn_free(h.out, h.len);
                        return same;
                    });
                std::remove(packed_path.c_str());
            }
            const auto mb = [](const CallPeak& p) { return static_cast<double>(p.grew_kib) * 1024 / 1e6; };
            const bool ok = c[0].ok && c[1].ok && d[0].ok && d[1].ok;
            failures += !ok;
            unreset = unreset || !c[0].reset || !c[1].reset || !d[0].reset || !d[1].reset;
            std::printf("%-16s %12.1f %12.1f %12.1f %12.1f %12.1f %12zu%s\n", kLevelNames[level],
                        static_cast<double>(c[0].before_kib) * 1024 / 1e6, mb(c[0]), mb(d[0]), mb(c[1]), mb(d[1]),
                        size_one, ok ? "" : "  FAILED");
        }
    }
    std::printf("how: each call runs in a process forked for it alone, which reads its input into a buffer of "
                "exactly its size, resets its resident peak (/proc/self/clear_refs 5), makes the one call and "
                "reads VmHWM from /proc/self/status; the figure is VmHWM after the call less VmHWM before it. It "
                "counts what the call allocates and touches, the output it hands back included, and the library "
                "pages it touches first; not the program, nor the input the caller holds.\n");
    std::printf("before call: resident with the program and the input read, before the compress call on one "
                "processor (add it to a figure for the whole process's peak)\n");
    if (unreset)
        std::printf("the kernel did not let the resident peak be reset: figures are over the peak before the call\n");
    return failures ? 1 : 0;
}

// ---- ZARN_WINDOW (--windows)

struct WindowRow {
    size_t size = 0;
    double comp = 1e30, decomp = 1e30;  // best seconds
    double last_decomp = 0;             // the latest round's restore seconds
    bool ok = false;                    // every round trip of every round
};

// The token levels in a child whose environment holds `window`.
bool window_child(const std::string& window, const Buf& in, uint32_t threads, const std::vector<int>& levels,
                  std::vector<WindowRow>& rows) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fd[0]);
        if (window == "default") unsetenv("ZARN_WINDOW");
        else setenv("ZARN_WINDOW", window.c_str(), 1);
        std::vector<WindowRow> out(levels.size());
        const auto list = codecs(threads);
        for (size_t i = 0; i < levels.size(); ++i) {
            const Codec& c = list[static_cast<size_t>(levels[i])];
            Buf packed, restored(in.size(), 0);
            if (!c.compress(in, packed)) continue;
            out[i].comp = best_time([&] { return c.compress(in, packed); }, 2.0);
            out[i].decomp = best_time([&] { return c.decompress(packed, in.size(), restored); }, 1.0);
            out[i].size = packed.size();
            out[i].ok = out[i].decomp >= 0 && restored == in;
        }
        const size_t bytes = out.size() * sizeof(WindowRow);
        _exit(write(fd[1], out.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 1);
    }
    close(fd[1]);
    std::vector<WindowRow> got(levels.size());
    const size_t bytes = got.size() * sizeof(WindowRow);
    const bool read_all = read(fd[0], got.data(), bytes) == static_cast<ssize_t>(bytes);
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!read_all || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const bool first = rows[i].comp == 1e30;
        rows[i].size = got[i].size;
        rows[i].ok = got[i].ok && (first || rows[i].ok);
        rows[i].comp = std::min(rows[i].comp, got[i].comp);
        rows[i].decomp = std::min(rows[i].decomp, got[i].decomp);
        rows[i].last_decomp = got[i].decomp;
    }
    return true;
}

int window_rows(const std::vector<std::string>& files, const std::vector<std::string>& windows, uint32_t threads,
                const std::vector<std::string>& only) {
    std::vector<int> levels;
    for (int level = 0; level <= 2; ++level)
        if (wanted(kLevelNames[level], only)) levels.push_back(level);
    int failures = 0;
    for (const auto& f : files) {
        const Buf in = read_file(f);
        std::vector<std::vector<WindowRow>> rows(windows.size(), std::vector<WindowRow>(levels.size()));
        // Each round's restore speed over the first window's in that round:
        // the spread says how far one round alone could mislead.
        std::vector<std::vector<std::pair<double, double>>> spread(
            windows.size(), std::vector<std::pair<double, double>>(levels.size(), {1e30, 0}));
        for (int r = 0; r < g_min_runs; ++r) {
            bool round_ok = true;
            for (size_t w = 0; w < windows.size(); ++w)
                if (!window_child(windows[w], in, threads, levels, rows[w])) ++failures, round_ok = false;
            if (!round_ok) continue;
            for (size_t w = 0; w < windows.size(); ++w)
                for (size_t i = 0; i < levels.size(); ++i) {
                    const double x = rows[0][i].last_decomp / rows[w][i].last_decomp;
                    spread[w][i] = {std::min(spread[w][i].first, x), std::max(spread[w][i].second, x)};
                }
        }
        const double mb = static_cast<double>(in.size()) / 1e6;
        std::printf("\n%s: %zu bytes; ZARN_WINDOW: %d rounds, each running every window in turn in a fresh process "
                    "(zarn threads %u; %s time; each speed the best of at least %d runs within a process, restored "
                    "into a buffer touched before the clock); speeds are the best over the rounds, the range is each "
                    "round's restore speed over the %s window's in the same round\n",
                    f.c_str(), in.size(), g_min_runs, threads, g_cpu_time ? "processor" : "wall-clock", g_min_runs,
                    windows[0].c_str());
        std::printf("%-9s %-16s %12s %8s %12s %12s %12s %14s\n", "window", "codec", "size", "ratio", "comp MB/s",
                    "decomp MB/s", ("decomp/" + windows[0]).c_str(), "rounds' range");
        for (size_t i = 0; i < levels.size(); ++i) {
            for (size_t w = 0; w < windows.size(); ++w) {
                const WindowRow& x = rows[w][i];
                failures += !x.ok;
                std::printf("%-9s %-16s %12zu %7.2f%% %12.1f %12.1f %11.2fx %6.2f-%.2fx%s\n", windows[w].c_str(),
                            kLevelNames[levels[i]], x.size,
                            in.empty() ? 0.0 : 100.0 * static_cast<double>(x.size) / static_cast<double>(in.size()),
                            mb / x.comp, mb / x.decomp, rows[0][i].decomp / x.decomp, spread[w][i].first,
                            spread[w][i].second, x.ok ? "" : "  ROUND TRIP FAILED");
            }
        }
    }
    return failures ? 1 : 0;
}

}  // namespace

static const char* const kUsage =
    "usage: %s [--threads N] [--slow] [--zarn-only] [--only NAME,...] [--cpu-time] [--rounds R] FILE...\n"
    "       %s --memory [--only NAME,...] FILE...\n"
    "       %s --windows W,W,... [--threads N] [--only NAME,...] [--cpu-time] [--rounds R] FILE...\n"
    "  --threads N    zarn threads (1: the calling thread; other values: every processor)\n"
    "  --slow         also the slow peers (zstd -19, zstd -22 --long, xz -6 and -9, brotli -11)\n"
    "  --zarn-only    zarn's levels only\n"
    "  --only A,B     only codecs whose names start with A or B\n"
    "  --cpu-time     time runs by the calling thread's processor time, not the wall clock\n"
    "                 (for --threads 1 on a busy machine)\n"
    "  --rounds R     each speed is the best of at least R runs (default 2); with --windows, R rounds\n"
    "  --memory       one compress and one restore call per level, each in a fresh process: how far\n"
    "                 the call raised the resident peak, on one processor and on all\n"
    "  --windows W,.. levels 0-2 under each ZARN_WINDOW value (\"default\": unset), a process per\n"
    "                 window and round, restore speeds beside the first window's\n";

int main(int argc, char** argv) {
    uint32_t threads = 1;
    bool slow = false, zarn_only = false, memory = false;
    std::vector<std::string> files, only, windows;
    const auto split = [](const std::string& list, std::vector<std::string>& to) {
        for (size_t s = 0; s <= list.size();) {
            size_t e = list.find(',', s);
            if (e == std::string::npos) e = list.size();
            if (e > s) to.push_back(list.substr(s, e - s));
            s = e + 1;
        }
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) threads = static_cast<uint32_t>(std::stoul(argv[++i]));
        else if (a == "--slow") slow = true;
        else if (a == "--zarn-only") zarn_only = true;
        else if (a == "--cpu-time") g_cpu_time = true;
        else if (a == "--only" && i + 1 < argc) split(argv[++i], only);
        else if (a == "--memory") memory = true;
        else if (a == "--windows" && i + 1 < argc) split(argv[++i], windows);
        else if (a == "--rounds" && i + 1 < argc) g_min_runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--help" || a == "-h") {
            std::printf(kUsage, argv[0], argv[0], argv[0]);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "bench_main_levels: unknown option %s\n", a.c_str());
            std::fprintf(stderr, kUsage, argv[0], argv[0], argv[0]);
            return 2;
        } else files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, kUsage, argv[0], argv[0], argv[0]);
        return 2;
    }
    // A missing file would otherwise read as empty input and show up as
    // round-trip failures of every codec.
    for (const auto& f : files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(f, ec)) {
            std::fprintf(stderr, "bench_main_levels: %s is not a readable file\n", f.c_str());
            return 2;
        }
    }
    if (memory) return memory_rows(files, only);
    if (!windows.empty()) return window_rows(files, windows, threads, only);
    int failures = 0;
    for (const auto& f : files) {
        Buf in = read_file(f);
        std::printf("\n%s: %zu bytes (zarn threads %u; %s time)\n", f.c_str(), in.size(), threads,
                    g_cpu_time ? "processor" : "wall-clock");
        std::printf("%-16s %12s %8s %12s %12s\n", "codec", "size", "ratio", "comp MB/s", "decomp MB/s");
        for (const auto& c : codecs(threads)) {
            const bool is_zarn = c.name.rfind("zarn", 0) == 0;
            if (zarn_only && !is_zarn) continue;
            if (c.slow && !slow && !is_zarn && only.empty()) continue;
            if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& o) {
                    return c.name.rfind(o, 0) == 0;
                }))
                continue;
            // The output buffer is made and touched before the clock starts.
            Buf packed, restored(in.size(), 0);
            if (!c.compress(in, packed)) continue;  // level not in this build
            double tc = best_time([&] { return c.compress(in, packed); }, 2.0);
            double td = best_time([&] { return c.decompress(packed, in.size(), restored); }, 1.0);
            bool ok = td >= 0 && restored == in;
            if (!ok) ++failures;
            double mb = static_cast<double>(in.size()) / 1e6;
            std::printf("%-16s %12zu %7.2f%% %12.1f %12.1f%s\n", c.name.c_str(), packed.size(),
                        in.empty() ? 0.0 : 100.0 * static_cast<double>(packed.size()) / static_cast<double>(in.size()),
                        tc > 0 ? mb / tc : 0.0, td > 0 ? mb / td : 0.0, ok ? "" : "  ROUND TRIP FAILED");
        }
        if (!zarn_only) {
            for (const auto& [name, package] : missing_peers())
                std::printf("%-16s not found when this bench was built (install %s and reconfigure)\n", name.c_str(),
                            package.c_str());
        }
    }
    return failures ? 1 : 0;
}
