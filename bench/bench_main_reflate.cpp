// Inflate speed of the token-capturing deflate parser next to zlib's inflate
// on the same raw deflate streams (zlib levels 1, 6 and 9 of each file, or
// the gzip files given), taking turns round after round; the best round of
// each is reported in MB/s of inflated bytes. Then the zlib simulation's
// speed, predicting and committing every token of those zlib streams at
// their parameters, next to zlib compressing the same bytes at that level. zlib is timed twice: into a
// buffer allocated before the clock starts, and into a new buffer as a
// caller that does not keep one (Python's zlib.decompress) does, which is
// what the parser does too. Last, reflate streams on one worker: open_in
// and close in MB/s of plain bytes, and the side info against the stream.
// --producers runs instead over the corpus of tests/reflate/fixtures.sh and
// gives each producer's acceptance rate and side size; --open instead times
// open_in beside zlib compressing the same bytes at the stream's level.
//
// Freed memory is kept in the heap for reuse (glibc): on virtual machines
// whose first-touch page faults are slow, the faults otherwise decide the
// figures and vary from round to round. --fresh-pages turns this off.
//
//   bench_main_reflate [--rounds N] [--fresh-pages] [--open] FILE...
//   bench_main_reflate --producers FIXTURES-DIR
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
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bench_zlib.h"
#include "../tests/reflate/walk.h"
#include "reflate/mod.h"
#include "reflate/zlib.h"

namespace {

using zarn::bench::Buf;
using zarn::bench::read_file;
using zarn::bench::seconds_since;

using zarn::bench::deflate_raw;
using zarn::bench::inflate_raw;

// Acceptance and side size per producer over the corpus that
// tests/reflate/fixtures.sh builds: every gzip and zip file of its tools,
// the manual pages and every deflated jar entry.
int producers(const std::string& root) {
    namespace fs = std::filesystem;
    struct Tally {
        size_t streams = 0, accepted = 0, pays = 0;  // pays: side at most a quarter of the stream
        uint64_t stream = 0, side = 0;                // of the accepted streams
    };
    std::map<std::string, Tally> by;
    auto run = [&](const std::string& who, const uint8_t* d, size_t n) -> size_t {
        auto p = zarn::reflate::parse(d, n);
        if (!p) return 0;
        Tally& t = by[who];
        ++t.streams;
        if (auto o = zarn::reflate::open_in(d, n, size_t{1} << 20)) {
            ++t.accepted;
            t.pays += o->consumed >= 4 * o->side.size();
            t.stream += o->consumed;
            t.side += o->side.size();
        }
        return p->consumed;
    };
    auto files = [](const std::string& dir) {
        std::vector<fs::path> out;
        if (fs::is_directory(dir))
            for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const auto& path : files(root + "/tools")) {
        const std::string name = path.filename().string();
        std::string who = name.substr(0, name.find('.'));
        if (who.rfind("gzip-", 0) != 0) who = who.substr(0, who.find('-'));
        const Buf f = read_file(path.string());
        const auto body = path.extension() == ".zip" ? zarn::reflate::test::zip_body(f) : zarn::reflate::test::gzip_body(f);
        if (body) run(who, f.data() + *body, f.size() - *body);
    }
    for (const auto& path : files(root + "/pillow")) {
        const auto png = zarn::reflate::test::png_stream(read_file(path.string()));
        if (png) run("pillow", png->deflate.data(), png->deflate.size());
    }
    for (const auto& path : files(root + "/pyzip")) {
        const Buf f = read_file(path.string());
        if (const auto body = zarn::reflate::test::zip_body(f)) run("python zipfile", f.data() + *body, f.size() - *body);
    }
    for (const auto& path : files(root + "/man")) {
        const Buf f = read_file(path.string());
        if (const auto body = zarn::reflate::test::gzip_body(f)) run("man pages (gzip -9)", f.data() + *body, f.size() - *body);
    }
    for (const auto& path : files(root + "/jar"))
        zarn::reflate::test::for_each_jar_entry(read_file(path.string()), 100000,
                                                [&](const uint8_t* d, size_t n) { return run("jar entries", d, n); });
    if (by.empty()) {
        std::fprintf(stderr, "%s: no corpus (run tests/reflate/fixtures.sh)\n", root.c_str());
        return 1;
    }
    std::printf("%-22s %8s %9s %6s %10s %12s %12s\n", "producer", "streams", "accepted", "pays", "accepted %",
                "side bytes", "side % of stream");
    for (const auto& [who, t] : by)
        std::printf("%-22s %8zu %9zu %6zu %10.1f %12llu %12.3f\n", who.c_str(), t.streams, t.accepted, t.pays,
                    100.0 * static_cast<double>(t.accepted) / static_cast<double>(t.streams),
                    static_cast<unsigned long long>(t.side),
                    t.stream ? 100.0 * static_cast<double>(t.side) / static_cast<double>(t.stream) : 0.0);
    return 0;
}

// open_in beside zlib compressing the same plain bytes at the stream's
// level: prefixes of each file from 1 KB to 1 MB deflated by zlib at
// levels 1, 6 and 9, and each .gz file's stream at the level detected for
// it. Both run on one core, in turns, best round of each; detection is
// timed alone as well (as open_in runs it, leaving a flawless candidate to
// be proven by the correction coding).
int beside_zlib(const std::vector<std::string>& files, int rounds) {
    struct Row {
        std::string name;
        Buf plain, stream;
        int level = 6;
        double zlib = 1e30, open = 1e30, detect = 1e30;
        size_t side = 0;
    };
    std::vector<Row> rows;
    for (const auto& f : files) {
        const Buf in = read_file(f);
        if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) {
            const size_t body = zarn::reflate::test::gzip_body(in).value_or(0);
            auto o = body ? zarn::reflate::open_in(in.data() + body, in.size() - body, size_t{1} << 20, 1)
                          : std::nullopt;
            if (!o) {
                std::fprintf(stderr, "%s: not a gzip stream that reflate opens\n", f.c_str());
                return 1;
            }
            Row r{f, o->plain, Buf(in.begin() + static_cast<long>(body), in.begin() + static_cast<long>(body + o->consumed)),
                  o->side[0] & 15};
            rows.push_back(std::move(r));
            continue;
        }
        for (size_t n : {size_t{1000}, size_t{3500}, size_t{65536}, size_t{262144}, size_t{1} << 20}) {
            if (n > in.size()) continue;
            for (int level : {1, 6, 9}) {
                Row r{f + " " + std::to_string(n) + " -" + std::to_string(level), Buf(in.begin(), in.begin() + static_cast<long>(n)),
                      {}, level};
                r.stream = deflate_raw(r.plain, level);
                rows.push_back(std::move(r));
            }
        }
    }
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        for (auto& r : rows) {
            auto t = std::chrono::steady_clock::now();
            const Buf again = deflate_raw(r.plain, r.level);
            r.zlib = std::min(r.zlib, seconds_since(t));
            t = std::chrono::steady_clock::now();
            auto o = zarn::reflate::open_in(r.stream.data(), r.stream.size(), size_t{1} << 20, 1);
            r.open = std::min(r.open, seconds_since(t));
            if (!o || o->plain != r.plain) {
                ++failures;
                continue;
            }
            r.side = o->side.size();
            auto p = zarn::reflate::parse(r.stream.data(), r.stream.size());
            const zarn::Bytes padded = zarn::reflate::zlib::pad(p->plain);
            t = std::chrono::steady_clock::now();
            bool unproven = false;
            (void)zarn::reflate::zlib::detect_unproven(padded.data(), padded.size(), p->blocks, 0, &unproven);
            r.detect = std::min(r.detect, seconds_since(t));
        }
    }
    std::printf("%-40s %5s %9s %7s %10s %10s %9s %9s %9s\n", "open_in beside zlib (1 core)", "level", "plain", "side",
                "zlib MB/s", "open MB/s", "x zlib", "open us", "detect us");
    for (const auto& r : rows) {
        const std::string name = r.name.size() > 40 ? "..." + r.name.substr(r.name.size() - 37) : r.name;
        const double mb = static_cast<double>(r.plain.size()) / 1e6;
        std::printf("%-40s %5d %9zu %7zu %10.1f %10.1f %9.2f %9.0f %9.0f\n", name.c_str(), r.level, r.plain.size(), r.side,
                    mb / r.zlib, mb / r.open, r.zlib / r.open, r.open * 1e6, r.detect * 1e6);
    }
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    bool fresh_pages = false, open_beside = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
        else if (a == "--fresh-pages") fresh_pages = true;
        else if (a == "--producers" && i + 1 < argc) return producers(argv[++i]);
        else if (a == "--open") open_beside = true;
        else files.push_back(a);
    }
#if defined(__GLIBC__)
    if (!fresh_pages) {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
#endif
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--rounds N] [--fresh-pages] [--open] FILE... | --producers FIXTURES-DIR\n",
                     argv[0]);
        return 2;
    }
    if (open_beside) return beside_zlib(files, rounds);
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
            const size_t body = zarn::reflate::test::gzip_body(in).value_or(0);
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

    // Reflate streams on one worker (per core): open (inflate, detect,
    // predict, verify by closing) and close, in MB/s of plain bytes, and the
    // side info against the stream.
    struct Stream {
        std::string name;
        double open = 1e30, close = 1e30;
        size_t plain = 0, side = 0, stream = 0;
    };
    std::vector<Stream> streams;
    const int open_rounds = std::max(1, std::min(rounds, 3));
    for (const auto& c : cases) {
        Stream st{c.name};
        st.stream = c.stream.size();
        std::optional<zarn::reflate::Opened> o;
        for (int r = 0; r < open_rounds; ++r) {
            auto t = std::chrono::steady_clock::now();
            o = zarn::reflate::open_in(c.stream.data(), c.stream.size(), size_t{1} << 20, 1);
            st.open = std::min(st.open, seconds_since(t));
        }
        if (!o) {
            std::printf("%s: REFUSED by open_in\n", c.name.c_str());
            ++failures;
            continue;
        }
        st.plain = o->plain.size();
        st.side = o->side.size();
        for (int r = 0; r < open_rounds; ++r) {
            auto t = std::chrono::steady_clock::now();
            auto back = zarn::reflate::close(o->plain.data(), o->plain.size(), o->side.data(), o->side.size(), 1);
            st.close = std::min(st.close, seconds_since(t));
            if (!back || *back != Buf(c.stream.begin(), c.stream.begin() + static_cast<long>(o->consumed))) ++failures;
        }
        streams.push_back(st);
    }
    std::printf("\n%-44s %9s %9s %7s %8s %10s %10s\n", "reflate stream (1 worker)", "plain", "stream", "side",
                "side %", "open MB/s", "close MB/s");
    double ot = 0, ct = 0;
    size_t ptotal = 0, sidetotal = 0, stotal2 = 0;
    for (const auto& st : streams) {
        std::string name = st.name.size() > 44 ? "..." + st.name.substr(st.name.size() - 41) : st.name;
        const double pmb = static_cast<double>(st.plain) / 1e6;
        std::printf("%-44s %9zu %9zu %7zu %8.3f %10.1f %10.1f\n", name.c_str(), st.plain, st.stream, st.side,
                    100.0 * static_cast<double>(st.side) / static_cast<double>(st.stream), pmb / st.open,
                    pmb / st.close);
        ot += st.open;
        ct += st.close;
        ptotal += st.plain;
        sidetotal += st.side;
        stotal2 += st.stream;
    }
    const double pmb = static_cast<double>(ptotal) / 1e6;
    std::printf("%-44s %9zu %9zu %7zu %8.3f %10.1f %10.1f\n", "total", ptotal, stotal2, sidetotal,
                100.0 * static_cast<double>(sidetotal) / static_cast<double>(std::max<size_t>(stotal2, 1)), pmb / ot,
                pmb / ct);
    return failures ? 1 : 0;
}
