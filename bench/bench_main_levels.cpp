// Ratio and speed of every zarn level next to LZ4, zstd, xz and brotli on the
// same files, in one process, every round trip verified.
//
//   bench_main_levels [--threads N] [--slow] [--zarn-only] [--only A,B] [--cpu-time] FILE...
//
// --threads N: zarn codes with N threads (1 by default; 0 means all cores).
// --slow: include the slow peers (xz -6 and -9, brotli -11, zstd -19 and -22 --long).
// --zarn-only: leave the peers out (for scaling runs under taskset).
// --cpu-time: time each run by the calling thread's processor time
//   (single-thread runs on a shared machine).
// --only A,B,...: run only the codecs whose names start with one of these
//   (e.g. --only "zarn-3,zarn-6,zstd -9,xz").
// With N other than 1, zstd also runs with N worker threads (0: all cores).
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

// Best time of repeated runs within a budget; at least two runs, so that a
// cold first run (page faults of fresh buffers) never stands alone.
template <class F>
double best_time(F&& f, double budget) {
    double best = 1e30, spent = 0;
    int runs = 0;
    while (runs < 2 || (spent < budget && runs < 50)) {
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

}  // namespace

static const char* const kUsage =
    "usage: %s [--threads N] [--slow] [--zarn-only] [--only NAME,...] [--cpu-time] FILE...\n"
    "  --threads N    zarn threads (1: the calling thread; other values: every processor)\n"
    "  --slow         also the slow peers (zstd -19, zstd -22 --long, xz -6 and -9, brotli -11)\n"
    "  --zarn-only    zarn's levels only\n"
    "  --only A,B     only codecs whose names start with A or B\n"
    "  --cpu-time     time runs by the calling thread's processor time, not the wall clock\n"
    "                 (for --threads 1 on a busy machine)\n";

int main(int argc, char** argv) {
    uint32_t threads = 1;
    bool slow = false, zarn_only = false;
    std::vector<std::string> files, only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) threads = static_cast<uint32_t>(std::stoul(argv[++i]));
        else if (a == "--slow") slow = true;
        else if (a == "--zarn-only") zarn_only = true;
        else if (a == "--cpu-time") g_cpu_time = true;
        else if (a == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            for (size_t s = 0; s <= list.size();) {
                size_t e = list.find(',', s);
                if (e == std::string::npos) e = list.size();
                if (e > s) only.push_back(list.substr(s, e - s));
                s = e + 1;
            }
        }
        else if (a == "--help" || a == "-h") {
            std::printf(kUsage, argv[0]);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "bench_main_levels: unknown option %s\n", a.c_str());
            std::fprintf(stderr, kUsage, argv[0]);
            return 2;
        } else files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, kUsage, argv[0]);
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
            Buf packed, restored;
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
