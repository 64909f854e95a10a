// Decompression speed of the max levels next to zstd on the same files, with
// the codecs taking turns round after round so that a loaded machine slows
// them alike; the best round of each is reported. Every round trip is
// verified once.
//
//   bench_main_decode [--rounds N] [--levels 3,6] [--zarn-only] [--save] FILE...
//
// --save writes each zarn output next to the input as FILE.zarn-L; a FILE
// ending in .zarn-L is taken as zarn output and only decoded (for profiling).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "zarn.h"

#if ZARN_HAVE_ZSTD
#include <zstd.h>
#endif

namespace {

using zarn::bench::Buf;
using zarn::bench::read_file;

// One codec's packed form and its decoder. `best` holds the fastest decode in seconds and starts
// at 1e30, so the first timing replaces it.
struct Entry {
    std::string name;
    Buf packed;
    // The decoder returns true only when it fills `out` exactly, so `out` must already have the
    // input's length.
    std::function<bool(const Buf& packed, Buf& out)> decode;
    double best = 1e30;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    bool zarn_only = false, save = false;
    // `--levels` replaces this default rather than adding to it.
    std::vector<int> levels = {3};
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else if (a == "--zarn-only") zarn_only = true;
        else if (a == "--save") save = true;
        else if (a == "--levels" && i + 1 < argc) {
            levels.clear();
            std::string list = argv[++i];
            // The bound `s <= list.size()` lets the last piece after the final comma be read, and
            // empty pieces are skipped. Tracing "3,6": s=0 finds e=1 and takes 3, s=2 finds no
            // comma so e=3 and takes 6, then s=4 ends the loop. "3,,6" also gives 3 and 6.
            for (size_t s = 0; s <= list.size();) {
                size_t e = list.find(',', s);
                if (e == std::string::npos) e = list.size();
                if (e > s) levels.push_back(std::stoi(list.substr(s, e - s)));
                s = e + 1;
            }
        } else files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--levels 3,6] [--zarn-only] FILE...\n", argv[0]);
        return 2;
    }
    int failures = 0;
    for (const auto& f : files) {
        // Any name containing ".zarn-" is treated as packed output and only timed. A bad header or
        // a wrong decoded length returns 1 at once, skipping the remaining files.
        if (f.find(".zarn-") != std::string::npos) {
            const Buf packed = read_file(f);
            const int64_t n = zarn_decompressed_len(packed.data(), packed.size());
            if (n < 0) return 1;
            Buf out(static_cast<size_t>(n));
            double best = 1e30;
            for (int r = 0; r < rounds; ++r) {
                auto t = std::chrono::steady_clock::now();
                // With `--rounds 0` the loop never runs, `best` stays 1e30 and the printed speed
                // is near zero.
                if (zarn_decompress(packed.data(), packed.size(), out.data(), out.size()) != n) return 1;
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
            }
            std::printf("%s: %.1f MB/s\n", f.c_str(), static_cast<double>(n) / 1e6 / best);
            continue;
        }
        const Buf in = read_file(f);
        std::vector<Entry> list;
        for (int level : levels) {
            Entry e;
            e.name = "zarn-" + std::to_string(level);
            uint8_t* p = nullptr;
            size_t n = 0;
            // The argument before the output pointers is the thread count, here 1. A level that
            // fails to compress is silently left out of the table.
            if (zarn_compress2(in.data(), in.size(), level, 0, 1, &p, &n) != 0) continue;
            e.packed.assign(p, p + n);
            // The library's buffer is copied, then released through zarn_free with its size.
            zarn_free(p, n);
            if (save) {
                // Named FILE.zarn-L, which a later run recognises by ".zarn-" and only decodes.
                std::ofstream o(f + "." + e.name, std::ios::binary);
                o.write(reinterpret_cast<const char*>(e.packed.data()), static_cast<std::streamsize>(e.packed.size()));
            }
            e.decode = [](const Buf& packed, Buf& out) {
                return zarn_decompress(packed.data(), packed.size(), out.data(), out.size()) ==
                       static_cast<int64_t>(out.size());
            };
            list.push_back(std::move(e));
        }
#if ZARN_HAVE_ZSTD
        if (!zarn_only) {
            // These zstd levels are fixed and do not follow `--levels`.
            for (int lvl : {3, 9, 19}) {
                Entry e;
                e.name = "zstd -" + std::to_string(lvl);
                e.packed.resize(ZSTD_compressBound(in.size()));
                size_t n = ZSTD_compress(e.packed.data(), e.packed.size(), in.data(), in.size(), lvl);
                if (ZSTD_isError(n)) continue;
                e.packed.resize(n);
                e.decode = [](const Buf& packed, Buf& out) {
                    size_t got = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
                    return !ZSTD_isError(got) && got == out.size();
                };
                list.push_back(std::move(e));
            }
        }
#endif
        Buf out(in.size());
        for (auto& e : list) {
            // Zeroed before each check, so bytes left by the previous codec cannot make a short
            // decode look correct.
            std::fill(out.begin(), out.end(), 0);
            if (!e.decode(e.packed, out) || out != in) {
                std::printf("%s: %s ROUND TRIP FAILED\n", f.c_str(), e.name.c_str());
                ++failures;
            }
        }
        // Every round runs each codec once in turn, so a change in machine load during the run
        // falls on all of them alike. The timed decodes are not rechecked, since each was verified
        // above.
        for (int r = 0; r < rounds; ++r) {
            for (auto& e : list) {
                auto t = std::chrono::steady_clock::now();
                e.decode(e.packed, out);
                e.best = std::min(e.best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
            }
        }
        std::printf("\n%s: %zu bytes, best of %d rounds\n", f.c_str(), in.size(), rounds);
        std::printf("%-10s %12s %8s %12s\n", "codec", "size", "ratio", "decomp MB/s");
        for (const auto& e : list) {
            // Size is shown as a percentage of the input, for example 250000 packed of 1000000
            // gives 25.00%. Speed is input bytes / 1e6 over the best round.
            std::printf("%-10s %12zu %7.2f%% %12.1f\n", e.name.c_str(), e.packed.size(),
                        100.0 * static_cast<double>(e.packed.size()) / static_cast<double>(in.size()),
                        static_cast<double>(in.size()) / 1e6 / e.best);
        }
    }
    // Exit status 1 means at least one verification failed.
    return failures ? 1 : 0;
}
