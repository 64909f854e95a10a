// zstd frame re-creation speed: the recipe search and the re-creation of a frame next to libzstd compressing the same content at the same level.
//
//   bench_main_rezstd_frames [--rounds N] FILE...
//
// Each file is compressed by libzstd at levels 1 and 3, once in one call
// (one-shot) and once with two workers (the job layout the command line
// gives); the search finds each frame's recipe and the recipe re-creates it.
// The sides take turns round after round; the best round of each is reported
// in MB/s of content. Re-creation runs on one thread, so its peer is libzstd's
// single-threaded one-shot compression.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "rezstd/mod.h"

#if ZARN_HAVE_ZSTD
#include <zstd.h>
#endif

namespace {

using zarn::bench::Buf;
using zarn::bench::read_file;
using zarn::bench::seconds;
using zarn::bench::mbs;

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: bench_main_rezstd_frames [--rounds N] FILE...\n");
        return 2;
    }
#if ZARN_HAVE_ZSTD
    // "x reused" and "x new": re-creation time over libzstd's into a reused
    // buffer and into a new one; "search" is the recipe search in MB/s.
    std::printf("%-16s %5s %-9s %9s %6s %12s %12s %12s %8s %8s %8s\n", "file", "level", "frame", "size", "recipe",
                "zstd reused", "zstd new", "re-make", "x reused", "x new", "search");
    for (const auto& path : files) {
        const Buf in = read_file(path);
        if (in.empty()) continue;
        const std::string name = path.substr(path.find_last_of('/') + 1);
        for (int level : {1, 3}) {
            for (int workers : {0, 2}) {
                ZSTD_CCtx* c = ZSTD_createCCtx();
                ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
                ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers);
                Buf frame(ZSTD_compressBound(in.size()));
                size_t len = ZSTD_compress2(c, frame.data(), frame.size(), in.data(), in.size());
                ZSTD_freeCCtx(c);
                if (ZSTD_isError(len)) return 1;
                frame.resize(len);
                auto found = zarn::rezstd::reproduce(frame.data(), frame.size(), in.size());
                if (!found) {
                    std::fprintf(stderr, "%s: level %d, %d workers: no recipe\n", path.c_str(), level, workers);
                    return 1;
                }
                const zarn::rezstd::Build b = found->build;
                if (zarn::rezstd::compress(in.data(), in.size(), b) != frame) return 1;
                Buf scratch(ZSTD_compressBound(in.size()));
                double own = 1e30, peer = 1e30, fresh = 1e30, search = 1e30;
                for (int r = 0; r < rounds; ++r) {
                    own = std::min(own, seconds([&] {
                                       auto f = zarn::rezstd::compress(in.data(), in.size(), b);
                                       if (f.size() != frame.size()) std::abort();
                                   }));
                    peer = std::min(peer, seconds([&] {
                                        if (ZSTD_isError(ZSTD_compress(scratch.data(), scratch.size(), in.data(),
                                                                       in.size(), level)))
                                            std::abort();
                                    }));
                    // The same interface as ours: a new output buffer each time.
                    fresh = std::min(fresh, seconds([&] {
                                         std::unique_ptr<uint8_t[]> dst(new uint8_t[scratch.size()]);
                                         if (ZSTD_isError(ZSTD_compress(dst.get(), scratch.size(), in.data(),
                                                                        in.size(), level)))
                                             std::abort();
                                     }));
                    search = std::min(search, seconds([&] {
                                          if (!zarn::rezstd::reproduce(frame.data(), frame.size(), in.size()))
                                              std::abort();
                                      }));
                }
                std::printf("%-16s %5d %-9s %9zu %6u %12.0f %12.0f %12.0f %8.2f %8.2f %8.0f\n", name.c_str(), level,
                            workers ? "2 workers" : "one-shot", in.size(),
                            unsigned{*zarn::deflate::zstd_build_byte(b)}, mbs(in.size(), peer), mbs(in.size(), fresh),
                            mbs(in.size(), own), own / peer, own / fresh, mbs(in.size(), search));
            }
        }
    }
    return 0;
#else
    std::fprintf(stderr, "bench_main_rezstd_frames: built without libzstd, nothing to compare\n");
    return 1;
#endif
}
