// Inflate speed of the token-capturing deflate parser next to zlib's inflate
// on the same raw deflate streams (zlib levels 1, 6 and 9 of each file, or
// the gzip files given), taking turns round after round; the best round of
// each is reported in MB/s of inflated bytes. Then the zlib simulation's
// speed, predicting and committing every token of those zlib streams at
// their parameters, next to zlib compressing the same bytes at that level. zlib is timed twice: into a
// buffer allocated before the clock starts, and into a new buffer as a
// caller that does not keep one (Python's zlib.decompress) does, which is
// what the parser does too.
//
// Freed memory is kept in the heap for reuse (glibc): on virtual machines
// whose first-touch page faults are slow, the faults otherwise decide the
// figures and vary from round to round. --fresh-pages turns this off.
//
//   bench_main_reflate [--rounds N] [--fresh-pages] FILE...
//
// A FILE ending in .gz is taken as a gzip member whose deflate stream is
// measured as it is; any other file is deflated by zlib first.
#include <zlib.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reflate/mod.h"
#include "reflate/zlib.h"

namespace {

using Buf = std::vector<uint8_t>;

Buf read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Buf deflate_raw(const Buf& in, int level) {
    z_stream s{};
    deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Buf out(deflateBound(&s, in.size()));
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// zlib's raw inflate into a buffer of the known size.
bool inflate_raw(const uint8_t* p, size_t n, Buf& out) {
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = const_cast<Bytef*>(p);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&s, Z_FINISH);
    inflateEnd(&s);
    return rc == Z_STREAM_END && s.total_out == out.size();
}

size_t gzip_body(const Buf& f) {
    if (f.size() < 18 || f[0] != 0x1F || f[1] != 0x8B) return 0;
    size_t p = 10;
    if (f[3] & 4) p += 2 + (f[10] | f[11] << 8);
    for (int bit : {8, 16})
        if (f[3] & bit) {
            while (p < f.size() && f[p]) ++p;
            ++p;
        }
    if (f[3] & 2) p += 2;
    return p;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    bool fresh_pages = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else if (a == "--fresh-pages") fresh_pages = true;
        else files.push_back(a);
    }
#if defined(__GLIBC__)
    if (!fresh_pages) {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
#endif
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--fresh-pages] FILE...\n", argv[0]);
        return 2;
    }
    struct Case {
        std::string name;
        Buf stream;
        size_t plain = 0;
        double zlib = 1e30, zlib_new = 1e30, reflate = 1e30;
    };
    std::vector<Case> cases;
    for (const auto& f : files) {
        Buf in = read_file(f);
        if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) {
            size_t body = gzip_body(in);
            auto p = zarn::reflate::parse(in.data() + body, in.size() - body);
            if (!body || !p) {
                std::fprintf(stderr, "%s: not a gzip stream\n", f.c_str());
                return 1;
            }
            cases.push_back({f, Buf(in.begin() + static_cast<long>(body), in.end()), p->plain.size()});
            continue;
        }
        for (int level : {1, 6, 9}) cases.push_back({f + " -" + std::to_string(level), deflate_raw(in, level), in.size()});
    }
    int failures = 0;
    for (auto& c : cases) {
        Buf out(c.plain);
        auto p = zarn::reflate::parse(c.stream.data(), c.stream.size());
        if (!inflate_raw(c.stream.data(), c.stream.size(), out) || !p || p->plain != out) {
            std::printf("%s: INFLATED DIFFERENTLY\n", c.name.c_str());
            ++failures;
        }
    }
    for (int r = 0; r < rounds; ++r) {
        for (auto& c : cases) {
            auto t = std::chrono::steady_clock::now();
            {
                Buf fresh(c.plain);
                inflate_raw(c.stream.data(), c.stream.size(), fresh);
            }
            c.zlib_new = std::min(c.zlib_new, seconds_since(t));
            Buf out(c.plain);
            t = std::chrono::steady_clock::now();
            inflate_raw(c.stream.data(), c.stream.size(), out);
            c.zlib = std::min(c.zlib, seconds_since(t));
            t = std::chrono::steady_clock::now();
            auto p = zarn::reflate::parse(c.stream.data(), c.stream.size());
            c.reflate = std::min(c.reflate, seconds_since(t));
            if (!p) ++failures;
        }
    }
    std::printf("%-44s %9s %9s %10s %10s %10s %7s %7s\n", "stream", "plain", "deflated", "zlib", "zlib+new", "reflate",
                "x zlib", "x new");
    double zt = 0, nt = 0, rt = 0;
    size_t total = 0;
    for (const auto& c : cases) {
        std::string name = c.name.size() > 44 ? "..." + c.name.substr(c.name.size() - 41) : c.name;
        const double mb = static_cast<double>(c.plain) / 1e6;
        std::printf("%-44s %9zu %9zu %10.1f %10.1f %10.1f %7.2f %7.2f\n", name.c_str(), c.plain, c.stream.size(),
                    mb / c.zlib, mb / c.zlib_new, mb / c.reflate, c.reflate / c.zlib, c.reflate / c.zlib_new);
        zt += c.zlib;
        nt += c.zlib_new;
        rt += c.reflate;
        total += c.plain;
    }
    const double mb = static_cast<double>(total) / 1e6;
    std::printf("%-44s %9zu %9s %10.1f %10.1f %10.1f %7.2f %7.2f\n", "total (MB/s of inflated bytes)", total, "",
                mb / zt, mb / nt, mb / rt, rt / zt, rt / nt);

    // The simulation against zlib's compressor, per zlib stream.
    struct Sim {
        std::string name;
        Buf plain;
        Buf stream;
        int level;
        double zlib = 1e30, sim = 1e30;
        uint64_t wrong = 0;
    };
    std::vector<Sim> sims;
    for (const auto& c : cases) {
        if (c.name.size() < 3 || c.name[c.name.size() - 3] != ' ') continue;
        Sim m{c.name, {}, c.stream, c.name.back() - '0'};
        auto p = zarn::reflate::parse(c.stream.data(), c.stream.size());
        if (!p) continue;
        m.plain = p->plain;
        sims.push_back(std::move(m));
    }
    for (int r = 0; r < rounds; ++r) {
        for (auto& m : sims) {
            auto t = std::chrono::steady_clock::now();
            Buf again = deflate_raw(m.plain, m.level);
            m.zlib = std::min(m.zlib, seconds_since(t));
            if (again != m.stream) ++failures;
            t = std::chrono::steady_clock::now();
            auto p = zarn::reflate::parse(m.stream.data(), m.stream.size());
            const double parse_time = seconds_since(t);
            t = std::chrono::steady_clock::now();
            zarn::reflate::zlib::Params params;
            params.level = static_cast<uint8_t>(m.level);
            const zarn::Bytes padded = zarn::reflate::zlib::pad(p->plain);
            auto z = zarn::reflate::zlib::Zlib::new_at(padded.data(), padded.size(), params, 0);
            uint32_t pos = 0;
            uint64_t wrong = 0;
            for (const auto& b : p->blocks) {
                if (b.kind == zarn::reflate::BlockKind::Stored) {
                    pos = z.stored_walk(pos, pos + static_cast<uint32_t>(b.stored.size()));
                    continue;
                }
                for (const auto& k : b.tokens) {
                    wrong += !(z.predict(pos) == k);
                    pos = z.commit(pos, k);
                }
            }
            m.sim = std::min(m.sim, seconds_since(t));
            m.wrong = wrong;
            (void)parse_time;
        }
    }
    std::printf("\n%-44s %9s %12s %12s %7s %8s\n", "zlib stream", "plain", "zlib comp", "simulation", "x zlib",
                "wrong");
    double zc = 0, sc = 0;
    size_t stotal = 0;
    for (const auto& m : sims) {
        std::string name = m.name.size() > 44 ? "..." + m.name.substr(m.name.size() - 41) : m.name;
        const double pmb = static_cast<double>(m.plain.size()) / 1e6;
        std::printf("%-44s %9zu %12.1f %12.1f %7.2f %8llu\n", name.c_str(), m.plain.size(), pmb / m.zlib, pmb / m.sim,
                    m.sim / m.zlib, static_cast<unsigned long long>(m.wrong));
        zc += m.zlib;
        sc += m.sim;
        stotal += m.plain.size();
        if (m.wrong) ++failures;
    }
    const double smb = static_cast<double>(stotal) / 1e6;
    std::printf("%-44s %9zu %12.1f %12.1f %7.2f\n", "total (MB/s of plain bytes)", stotal, smb / zc, smb / sc, sc / zc);
    return failures ? 1 : 0;
}
