// Parse speed of kovrin's deflate parser (tokens, plain text, headers and
// start bits captured) next to zlib's inflate on the same raw deflate
// streams: zlib levels 1, 6 and 9 of each file, or the gzip files given.
// They take turns round after round; the best round of each is reported in
// MB/s of inflated bytes. zlib is timed into a buffer allocated before the
// clock starts and into a new buffer per call, as the parser builds its
// plain text.
//
// Freed memory is kept in the heap for reuse (glibc), so that first-touch
// page faults on virtual machines do not decide the figures.
//
//   bench_main_kovrin [--rounds N] FILE...
#include <cstdio>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "../tests/reflate/walk.h"
#include "bench_util.h"
#include "bench_zlib.h"
#include "deflate/deflate_reader.h"

namespace {

using zarn::bench::Buf;

using zarn::bench::deflate_raw;
using zarn::bench::inflate_raw;

struct Case {
    std::string name;
    Buf stream;
    size_t plain;
};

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
        std::fprintf(stderr, "usage: %s [--rounds N] FILE...\n", argv[0]);
        return 2;
    }
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif

    std::vector<Case> cases;
    for (const auto& f : files) {
        Buf data = zarn::bench::read_file(f);
        std::string base = f.substr(f.find_last_of('/') + 1);
        if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) {
            const auto body = zarn::reflate::test::gzip_body(data);
            if (!body) {
                std::fprintf(stderr, "%s: not a gzip file, skipped\n", f.c_str());
                continue;
            }
            Buf s(data.begin() + static_cast<long>(*body), data.end());
            kovrin::deflate::DeflateParser probe(uint64_t{1} << 34);
            if (!probe.parse(s).ok()) {
                std::fprintf(stderr, "%s: refused by the parser, skipped\n", f.c_str());
                continue;
            }
            cases.push_back({base, std::move(s), probe.plain_text().text().size()});
        } else {
            for (int level : {1, 6, 9}) cases.push_back({base + " -" + std::to_string(level), deflate_raw(data, level), data.size()});
        }
    }

    std::printf("%-28s %10s %10s %12s %12s %8s\n", "stream", "plain", "kovrin", "zlib fresh", "zlib reused", "ratio");
    for (const Case& c : cases) {
        double best_k = 1e9, best_zf = 1e9, best_zr = 1e9;
        Buf reused(c.plain);
        for (int r = 0; r < rounds; ++r) {
            best_k = std::min(best_k, zarn::bench::cpu_seconds([&] {
                kovrin::deflate::DeflateParser parser(uint64_t{1} << 34);
                auto res = parser.parse(c.stream);
                if (!res.ok() || parser.plain_text().text().size() != c.plain) std::abort();
            }));
            best_zf = std::min(best_zf, zarn::bench::cpu_seconds([&] {
                Buf out(c.plain);
                if (!inflate_raw(c.stream.data(), c.stream.size(), out)) std::abort();
            }));
            best_zr = std::min(best_zr, zarn::bench::cpu_seconds([&] {
                if (!inflate_raw(c.stream.data(), c.stream.size(), reused)) std::abort();
            }));
        }
        const double k = zarn::bench::mbs(c.plain, best_k), zf = zarn::bench::mbs(c.plain, best_zf),
                     zr = zarn::bench::mbs(c.plain, best_zr);
        std::printf("%-28s %10zu %10.1f %12.1f %12.1f %8.2f\n", c.name.c_str(), c.plain, k, zf, zr, zf / k);
    }
    std::printf("MB/s of inflated bytes, best of %d rounds (thread CPU time); ratio = zlib fresh / kovrin\n", rounds);
    return 0;
}
