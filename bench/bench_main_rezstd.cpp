// Stream re-creation speed: the own zstd frame decoder next to libzstd's on the same frames, the own zstd block compressor next to libzstd compressing, and snappy re-creation next to libsnappy's compressor.
//
//   bench_main_rezstd [--rounds N] FILE...
//
// Each file is compressed by libzstd at levels 1, 3 and 19 and by libsnappy;
// the two sides take turns round after round and the best round of each is
// reported in MB/s of content. Every result is checked once. Rows "run1" and
// "run3" re-make the blocks of the level 1 and 3 frames (one job over the
// whole content, generation 1) next to libzstd compressing the same content
// with a reused context; both in thread CPU time, which a machine shared with
// other work disturbs less than the wall clock.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "resnappy.h"
#include "rezstd/decode.h"
#include "rezstd/run.h"

#if ZARN_HAVE_ZSTD
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#endif
#if ZARN_HAVE_SNAPPY
#include <snappy-c.h>
#endif

namespace {

using zarn::bench::Buf;
using zarn::bench::read_file;
using zarn::bench::seconds;
using zarn::bench::mbs;
using zarn::bench::cpu_seconds;

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: bench_main_rezstd [--rounds N] FILE...\n");
        return 2;
    }
    std::printf("%-28s %6s %10s %12s %12s %7s\n", "file", "codec", "size", "zarn MB/s", "peer MB/s", "ratio");
    for (const auto& path : files) {
        const Buf in = read_file(path);
        if (in.empty()) continue;
        std::string name = path.substr(path.find_last_of('/') + 1);
#if ZARN_HAVE_ZSTD
        for (int level : {1, 3, 19}) {
            Buf frame(ZSTD_compressBound(in.size()));
            frame.resize(ZSTD_compress(frame.data(), frame.size(), in.data(), in.size(), level));
            auto check = zarn::rezstd::decode::decompress_blocks(frame.data(), frame.size(), in.size());
            if (!check || check->content != in) {
                std::fprintf(stderr, "%s: level %d does not decode\n", path.c_str(), level);
                return 1;
            }
            // The own decoder returns a new byte vector; the peer decodes into
            // a new vector too (the same interface: allocation, clearing and
            // first-touch page faults, which on this VM cost as much as the
            // decoding of well-compressed data), and once more into a reused,
            // already touched buffer (the decoder alone).
            Buf out(in.size());
            double own = 1e30, peer = 1e30, reused = 1e30;
            for (int r = 0; r < rounds; ++r) {
                own = std::min(own, seconds([&] {
                                   auto f = zarn::rezstd::decode::decompress_blocks(frame.data(), frame.size(),
                                                                                    in.size());
                                   if (!f) std::abort();
                               }));
                peer = std::min(peer, seconds([&] {
                                    Buf fresh(in.size());
                                    if (ZSTD_decompress(fresh.data(), fresh.size(), frame.data(), frame.size()) !=
                                        in.size())
                                        std::abort();
                                }));
                reused = std::min(reused, seconds([&] {
                                      if (ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()) !=
                                          in.size())
                                          std::abort();
                                  }));
            }
            std::printf("%-28s %6s %10zu %12.0f %12.0f %7.2f   (peer into a reused buffer %.0f MB/s, ratio %.2f)\n",
                        name.c_str(), ("zstd" + std::to_string(level)).c_str(), in.size(), mbs(in.size(), own),
                        mbs(in.size(), peer), peer / own, mbs(in.size(), reused), reused / own);
        }
        for (int level : {1, 3}) {
            Buf frame(ZSTD_compressBound(in.size()));
            frame.resize(ZSTD_compress(frame.data(), frame.size(), in.data(), in.size(), level));
            const uint8_t fhd = frame[4];
            const size_t fcs[4] = {size_t((fhd & 0x20) ? 1 : 0), 2, 4, 8};
            const size_t header = 5 + ((fhd & 0x20) ? 0 : 1) + fcs[fhd >> 6];
            // The library's own parameters for this level and size.
            const ZSTD_compressionParameters cp = ZSTD_getCParams(level, in.size(), 0);
            const zarn::rezstd::Parameters p{cp.windowLog,    cp.chainLog,     cp.hashLog,
                                             cp.searchLog,    cp.minMatch,     cp.targetLength,
                                             static_cast<uint32_t>(cp.strategy)};
            const uint64_t n = in.size();
            zarn::rezstd::Job job;
            job.end = n;
            job.chunk = n;
            job.capacity = static_cast<int64_t>(n + (n >> 8) + (n < 131072 ? (131072 - n) >> 11 : 0) - header);
            job.header_length = header;
            Buf blocks;
            zarn::rezstd::run(in.data(), in.size(), 1, p, job, blocks);
            if (!std::equal(blocks.begin(), blocks.end(), frame.begin() + static_cast<std::ptrdiff_t>(header),
                            frame.end()) ||
                blocks.size() + header != frame.size()) {
                std::fprintf(stderr, "%s: level %d blocks not re-made\n", path.c_str(), level);
                return 1;
            }
            ZSTD_CCtx* cctx = ZSTD_createCCtx();
            Buf scratch(ZSTD_compressBound(in.size()));
            double own = 1e30, peer = 1e30;
            for (int r = 0; r < rounds; ++r) {
                own = std::min(own, cpu_seconds([&] {
                                   Buf out;
                                   out.reserve(in.size() / 2 + 64);
                                   zarn::rezstd::run(in.data(), in.size(), 1, p, job, out);
                                   if (out.size() != blocks.size()) std::abort();
                               }));
                peer = std::min(peer, cpu_seconds([&] {
                                    if (ZSTD_isError(ZSTD_compressCCtx(cctx, scratch.data(), scratch.size(),
                                                                       in.data(), in.size(), level)))
                                        std::abort();
                                }));
            }
            ZSTD_freeCCtx(cctx);
            std::printf("%-28s %6s %10zu %12.0f %12.0f %7.2f\n", name.c_str(), ("run" + std::to_string(level)).c_str(),
                        in.size(), mbs(in.size(), own), mbs(in.size(), peer), peer / own);
        }
#endif
#if ZARN_HAVE_SNAPPY
        {
            size_t n = snappy_max_compressed_length(in.size());
            Buf block(n);
            snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(block.data()),
                            &n);
            block.resize(n);
            auto r = zarn::resnappy::reproduce(block.data(), block.size());
            if (!r) {
                std::fprintf(stderr, "%s: snappy block not reproduced\n", path.c_str());
                return 1;
            }
            const auto& row = zarn::resnappy::RECIPES[r->recipe];
            Buf scratch(snappy_max_compressed_length(in.size()));
            double own = 1e30, peer = 1e30, search = 1e30;
            for (int k = 0; k < rounds; ++k) {
                own = std::min(own, seconds([&] {
                                   auto b = zarn::resnappy::compress(in.data(), in.size(), row.table_bits, row.hash);
                                   if (b.size() != block.size()) std::abort();
                               }));
                peer = std::min(peer, seconds([&] {
                                    size_t m = scratch.size();
                                    snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(),
                                                    reinterpret_cast<char*>(scratch.data()), &m);
                                }));
                search = std::min(search, seconds([&] {
                                      if (!zarn::resnappy::reproduce(block.data(), block.size())) std::abort();
                                  }));
            }
            std::printf("%-28s %6s %10zu %12.0f %12.0f %7.2f   (recipe %d; search %.0f MB/s)\n", name.c_str(),
                        "snappy", in.size(), mbs(in.size(), own), mbs(in.size(), peer), peer / own, r->recipe,
                        mbs(in.size(), search));
        }
#endif
    }
    return 0;
}
