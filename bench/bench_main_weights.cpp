// What the weights envelope gives on weight files: per file the size as a
// share of the raw bytes and the speed both ways of the max and ultra
// levels (1 and 8 threads, set through the process's CPU affinity), next to
// zstd -19, xz -9 and zstd -19 after a byte-plane split of every tensor at
// its element (or quantisation block) width. Every output is checked to
// restore. Files: generated safetensors and GGUF of SIZE MiB, real float
// weights of gnubg (Debian's gnubg package) as BF16 safetensors and Q8_0
// GGUF when /usr/lib/gnubg/gnubg.wd is there, and any FILE given.
//
//   bench_main_weights [--mib SIZE] [FILE...]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/weights/weight_files.h"
#include "lib/max.h"
#include "lib/parallel.h"
#include "weights/parse.h"

#if ZARN_HAVE_ZSTD
#include <zstd.h>
#endif
#if ZARN_HAVE_LZMA
#include <lzma.h>
#endif

namespace {

using zarn::Bytes;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of a few runs (at least one, more for small inputs).
double best(size_t bytes, const std::function<void()>& f) {
    const int runs = bytes < (4u << 20) ? 5 : 2;
    double t = 1e30;
    for (int i = 0; i < runs; ++i) t = std::min(t, seconds(f));
    return t;
}

cpu_set_t g_all;

// The codec's worker count follows the CPU affinity of the calling thread.
void use_cpus(size_t n) {
    cpu_set_t s;
    CPU_ZERO(&s);
    size_t taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < n; ++c)
        if (CPU_ISSET(c, &g_all)) CPU_SET(c, &s), ++taken;
    sched_setaffinity(0, sizeof s, &s);
}

struct Row {
    std::string name;
    size_t size;
    double enc, dec;   // seconds; 0 when not measured
    double owned = 0;  // decoding into a buffer of the decoder's own
};

void print(const std::string& file, size_t raw, const Row& r) {
    const double mb = raw / 1e6;
    std::printf("  %-24s %10zu  %6.2f %%", r.name.c_str(), r.size, 100.0 * r.size / raw);
    if (r.enc > 0) std::printf("  enc %8.1f MB/s", mb / r.enc);
    if (r.dec > 0) std::printf("  dec %8.1f MB/s", mb / r.dec);
    if (r.owned > 0) std::printf("  (owned buffer %7.1f MB/s)", mb / r.owned);
    std::printf("\n");
    (void)file;
}

bool zarn_level(const char* name, zarn::LevelFn level, const Bytes& f, size_t threads, Row& row) {
    use_cpus(threads);
    Bytes e;
    row.name = std::string(name) + " t" + std::to_string(threads);
    row.enc = best(f.size(), [&] {
        e.clear();
        level(f.data(), f.size(), e);
    });
    row.size = e.size();
    Bytes out(f.size() + 128);
    bool ok = true;
    row.dec = best(f.size(), [&] {
        auto n = zarn::decompress_parallel_into(e.data(), e.size(), out.data(), out.size());
        ok = ok && n.ok() && *n == f.size();
    });
    ok = ok && std::memcmp(out.data(), f.data(), f.size()) == 0;
    const bool env = e.size() > 8 && std::memcmp(e.data(), "ZARNWGT1", 8) == 0;
    if (!env) row.name += " (plain)";
    // The decoder that returns a fresh buffer, as the store uses it.
    row.owned = best(f.size(), [&] {
        auto r = zarn::decompress_parallel(e.data(), e.size());
        ok = ok && r.ok() && r->size() == f.size();
    });
    use_cpus(CPU_COUNT(&g_all));
    return ok;
}

#if ZARN_HAVE_ZSTD
Row zstd_row(const char* name, const Bytes& in, const Bytes& check, int workers) {
    Row r{name, 0, 0, 0};
    Bytes out(ZSTD_compressBound(in.size()));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
    if (workers > 1) ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers);
    r.enc = best(in.size(), [&] { r.size = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size()); });
    ZSTD_freeCCtx(c);
    Bytes back(in.size());
    r.dec = best(in.size(), [&] { ZSTD_decompress(back.data(), back.size(), out.data(), r.size); });
    if (back != check) r.name += " (MISMATCH)";
    return r;
}
#endif

#if ZARN_HAVE_LZMA
Row xz_row(const Bytes& in) {
    Row r{"xz -9 t1", 0, 0, 0};
    Bytes out(lzma_stream_buffer_bound(in.size()));
    r.enc = best(in.size(), [&] {
        size_t pos = 0;
        const bool ok = lzma_easy_buffer_encode(9, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), out.data(), &pos,
                                                out.size()) == LZMA_OK;
        r.size = ok ? pos : 0;
    });
    Bytes back(in.size());
    r.dec = best(in.size(), [&] {
        uint64_t limit = UINT64_MAX;
        size_t ip = 0, op = 0;
        if (lzma_stream_buffer_decode(&limit, 0, nullptr, out.data(), &ip, r.size, back.data(), &op, back.size()) !=
            LZMA_OK)
            back.clear();
    });
    if (back != in) r.name += " (MISMATCH)";
    return r;
}
#endif

// Every tensor region's units transposed into byte planes (plane j: byte j
// of every unit); the bytes between regions as they are.
Bytes planes(const Bytes& f) {
    auto cands = zarn::weights::parse::candidates(f.data(), f.size());
    if (!cands) return f;
    Bytes out;
    out.reserve(f.size());
    uint64_t at = 0;
    for (const auto& c : *cands) {
        out.insert(out.end(), f.begin() + static_cast<ptrdiff_t>(at), f.begin() + static_cast<ptrdiff_t>(c.offset));
        const uint64_t w = c.spec.unit_bytes(), n = c.len / w;
        const size_t base = out.size();
        out.resize(base + n * w);
        for (uint64_t j = 0; j < w; ++j)
            for (uint64_t i = 0; i < n; ++i) out[base + j * n + i] = f[c.offset + i * w + j];
        at = c.offset + n * w;
    }
    out.insert(out.end(), f.begin() + static_cast<ptrdiff_t>(at), f.end());
    return out;
}

bool run(const std::string& name, const Bytes& f) {
    std::printf("%s: %zu bytes\n", name.c_str(), f.size());
    bool ok = true;
    for (size_t t : {size_t{1}, size_t{8}}) {
        const std::pair<const char*, zarn::LevelFn> levels[] = {{"zarn max", zarn::compress_into_max},
                                                                 {"zarn ultra", zarn::compress_into_ultra}};
        for (auto [lname, fn] : levels) {
            Row r;
            ok = zarn_level(lname, fn, f, t, r) && ok;
            print(name, f.size(), r);
        }
    }
#if ZARN_HAVE_ZSTD
    print(name, f.size(), zstd_row("zstd -19 t1", f, f, 1));
    print(name, f.size(), zstd_row("zstd -19 t8", f, f, 8));
    const Bytes p = planes(f);
    print(name, f.size(), zstd_row("planes + zstd -19 t1", p, p, 1));
#endif
#if ZARN_HAVE_LZMA
    print(name, f.size(), xz_row(f));
#endif
    if (!ok) std::printf("  RESTORE FAILED\n");
    return ok;
}

// gnubg's float32 weights as BF16 safetensors and as Q8_0 GGUF.
void real_files(std::vector<std::pair<std::string, Bytes>>& files) {
    const Bytes wd = read_file("/usr/lib/gnubg/gnubg.wd");
    if (wd.size() < 4096) {
        std::printf("(no /usr/lib/gnubg/gnubg.wd: apt-get install gnubg for the real-weight rows)\n");
        return;
    }
    std::vector<float> w;
    for (size_t i = 64; i + 4 <= wd.size(); i += 4) {
        float v;
        std::memcpy(&v, wd.data() + i, 4);
        if (std::isfinite(v)) w.push_back(v);
    }
    Bytes bf(2 * w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        const uint32_t b = std::bit_cast<uint32_t>(w[i]);
        zarn::store_u16le(bf.data() + 2 * i, static_cast<uint16_t>((b + 0x7FFF + ((b >> 16) & 1)) >> 16));
    }
    files.push_back({"gnubg weights BF16 safetensors", zarn::test::safetensors_of({{"w", "BF16", {w.size()}, bf}}, "{}")});
    zarn::test::Gguf g;
    const size_t n = w.size() / 32 * 32;
    g.tensor("w", {n}, 8, 0);
    Bytes q = g.build(0);
    for (size_t i = 0; i < n; i += 32) zarn::test::quant_q8_0(w.data() + i, q);
    files.push_back({"gnubg weights Q8_0 gguf", q});
}

}  // namespace

int main(int argc, char** argv) {
    sched_getaffinity(0, sizeof g_all, &g_all);
    double mib = 24;
    std::vector<std::pair<std::string, Bytes>> files;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--mib") == 0 && a + 1 < argc) {
            mib = std::atof(argv[++a]);
        } else {
            files.push_back({argv[a], read_file(argv[a])});
        }
    }
    std::printf("cpus available: %d\n", CPU_COUNT(&g_all));
    real_files(files);
    files.push_back({"generated safetensors", zarn::test::make_safetensors(mib, 1)});
    files.push_back({"generated gguf", zarn::test::make_gguf(mib, 2)});
    bool ok = true;
    for (const auto& [name, f] : files) ok = run(name, f) && ok;
    return ok ? 0 : 1;
}
