// Families of versions through the store, side by side with git (every
// version committed, then gc --aggressive), zstd -19 --long --patch-from the
// previous version (every 6th version alone, the store's chain limit) and
// every version compressed alone: put and get throughput and stored bytes.
//
// Then the peak resident memory of one put and one get of a large object
// (mem_mib, 300 by default; 0 skips it), each in a process of its own:
// a put stored alone, a put stored as a delta against an earlier version of
// the same size, and gets of both from a freshly opened store, beside the
// goals (a put at most 3 x (object + base), a get at most 2 x the object).
// A get's row also shows what its process held before the get (program,
// libraries, the opened store) and what the get added, as a multiple of
// the object.
//
//   bench_main_store [text_versions=200] [binary_versions=30] [binary_file=/usr/bin/git] [peers=1] [mem_mib=300]
//
// peers=0 measures the store alone (the peers take half an hour on 200
// text versions).
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/max_dense.h"
#include "lib/records.h"
#include "zarn.h"
#include "zarn_store.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// "prefix" followed by n; spelled out to keep GCC 12's -Wrestrict quiet.
std::string num(const char* prefix, uint64_t n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void spit(const std::string& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Real text: this repository's sources in path order.
Bytes source_text(size_t n) {
    std::vector<std::string> paths;
    for (const char* sub : {"src", "include", "tests", "store"}) {
        for (auto& e : fs::recursive_directory_iterator(std::string(ZARN_SOURCE_ROOT) + "/" + sub)) {
            auto ext = e.path().extension();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) paths.push_back(e.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    Bytes out;
    for (const auto& p : paths) {
        std::string t = slurp(p);
        out.insert(out.end(), t.begin(), t.end());
        if (out.size() >= n) break;
    }
    out.resize(std::min(out.size(), n));
    return out;
}

// A few small edits: three short replacements, an insertion, a deletion.
Bytes edited(const Bytes& prev, uint64_t seed) {
    Bytes b = prev;
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int k = 0; k < 3; ++k) {
        std::string patch = num(" edit ", seed) + num(".", static_cast<uint64_t>(k)) + " ";
        size_t at = next() % (b.size() - patch.size());
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<ptrdiff_t>(at));
    }
    size_t at = next() % b.size();
    std::string ins = num("inserted ", seed) + "\n";
    b.insert(b.begin() + static_cast<ptrdiff_t>(at), ins.begin(), ins.end());
    at = next() % (b.size() - 40);
    b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + 17));
    return b;
}

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

uint64_t dir_bytes(const std::string& dir) {
    uint64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) n += e.file_size();
    }
    return n;
}

int run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    return rc;
}

void family(const char* title, const std::vector<Bytes>& v, const std::string& tmp, bool peers) {
    uint64_t raw = 0;
    for (const auto& b : v) raw += b.size();
    std::printf("\n%s: %zu versions, %.1f MB raw\n", title, v.size(), raw / 1e6);
    std::printf("%-34s %12s %9s %10s %10s\n", "", "stored B", "raw/x", "put MB/s", "get MB/s");
    auto row = [&](const char* name, uint64_t stored, double put_s, double get_s) {
        std::printf("%-34s %12llu %9.1f", name, static_cast<unsigned long long>(stored), double(raw) / stored);
        if (put_s > 0) std::printf(" %10.1f", raw / put_s / 1e6); else std::printf(" %10s", "-");
        if (get_s > 0) std::printf(" %10.1f\n", raw / get_s / 1e6); else std::printf(" %10s\n", "-");
        std::fflush(stdout);
    };

    // The store.
    const std::string sdir = tmp + "/store";
    auto t = Clock::now();
    zarn_store_t* s = zarn_store_open(sdir.c_str(), nullptr);
    for (size_t i = 0; i < v.size(); ++i) zarn_store_put(s, num("v", i).c_str(), v[i].data(), v[i].size());
    zarn_store_flush(s);
    zarn_store_close(s);
    double put_s = secs(t);
    s = zarn_store_open(sdir.c_str(), nullptr);
    t = Clock::now();
    bool exact = true;
    for (size_t i = 0; i < v.size(); ++i) {
        uint8_t* out = nullptr;
        size_t len = 0;
        exact &= zarn_store_get(s, static_cast<uint32_t>(i), &out, &len) == 0 && len == v[i].size() &&
                 std::equal(out, out + len, v[i].begin());
        zarn_free(out, len);
    }
    double get_s = secs(t);
    zarn_store_close(s);
    uint64_t objects = 0;
    for (auto& e : fs::directory_iterator(sdir + "/objects")) {
        if (e.path().extension() != ".index") objects += e.file_size();
    }
    row(exact ? "zarn store (level 3)" : "zarn store (level 3) NOT EXACT", objects, put_s, get_s);
    if (!peers) return;

    // git: every version committed, then gc --aggressive.
    const std::string g = tmp + "/git";
    fs::create_directories(g);
    t = Clock::now();
    run("git -C " + g + " init -q && git -C " + g + " config user.email b@x && git -C " + g + " config user.name b");
    for (size_t i = 0; i < v.size(); ++i) {
        spit(g + "/file", v[i]);
        run("git -C " + g + " add file && git -C " + g + " commit -q -m " + num("v", i));
    }
    run("git -C " + g + " gc -q --aggressive");
    double git_s = secs(t);
    row("git commit + gc --aggressive", dir_bytes(g + "/.git/objects/pack"), git_s, 0);

    // zstd -19 --long --patch-from the previous version, every 6th alone.
    const std::string z = tmp + "/zstd";
    fs::create_directories(z);
    uint64_t chain = 0, alone = 0;
    t = Clock::now();
    for (size_t i = 0; i < v.size(); ++i) {
        std::string in = z + num("/v", i);
        spit(in, v[i]);
        std::string cmd = "zstd -q -f -19 --long=27 ";
        if (i % 6 != 0) cmd += "--patch-from=" + z + num("/v", i - 1) + " ";
        run(cmd + in + " -o " + in + ".zst");
        chain += fs::file_size(in + ".zst");
    }
    double zstd_s = secs(t);
    row("zstd -19 --long --patch-from, /6", chain, zstd_s, 0);
    t = Clock::now();
    for (size_t i = 0; i < v.size(); ++i) {
        std::string in = z + num("/v", i);
        run("zstd -q -f -19 --long=27 " + in + " -o " + in + ".alone.zst");
        alone += fs::file_size(in + ".alone.zst");
    }
    row("zstd -19 each alone", alone, secs(t), 0);

    uint64_t zarn_alone = 0;
    t = Clock::now();
    for (const auto& b : v) {
        zarn::Bytes out;
        zarn::compress_records_into_max_dense(b.data(), b.size(), out);
        zarn_alone += out.size();
    }
    row("zarn max_dense each alone", zarn_alone, secs(t), 0);
}

// Version k of a large object of n bytes: 1 MiB of real text repeated, each
// copy numbered, with a few edits per version spread over the whole object.
Bytes large_version(size_t n, uint64_t k) {
    static const Bytes text = source_text(1 << 20);
    Bytes b;
    // Room for the last copy that resize() cuts: a vector that had to grow
    // would double and make the object's own peak look like the store's.
    b.reserve(n + text.size() + 64);
    for (uint64_t copy = 0; b.size() < n; ++copy) {
        std::string mark = num("\n[copy ", copy) + "]\n";
        b.insert(b.end(), mark.begin(), mark.end());
        b.insert(b.end(), text.begin(), text.end());
    }
    b.resize(n);
    for (uint64_t v = 1; v <= k; ++v) {
        for (uint64_t e = 0; e < 64; ++e) {
            std::string patch = num("<v", v) + num(".", e) + ">";
            size_t at = ((v * 64 + e) * 0x9E3779B97F4A7C15ull >> 11) % (n - patch.size());
            std::copy(patch.begin(), patch.end(), b.begin() + static_cast<ptrdiff_t>(at));
        }
    }
    return b;
}

uint64_t fnv(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The resident memory of this process now, in bytes.
uint64_t resident_now() {
    std::ifstream f("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child process; its peak resident memory (what it
// inherits included) and whether it succeeded. The parent holds no thread.
template <class F>
std::pair<uint64_t, bool> peak_of(F&& body) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    rusage u{};
    if (pid < 0 || ::wait4(pid, &status, 0, &u) != pid) return {0, false};
    return {static_cast<uint64_t>(u.ru_maxrss) * 1024, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

void peak_memory(size_t mib, const std::string& tmp) {
    const size_t n = mib << 20;
    const std::string dir = tmp + "/peak";
    std::printf("\npeak resident memory, objects of %zu MiB (each row a process of its own)\n", mib);
    // A get's child writes here what it held before the get (the process,
    // its libraries and the opened store), so that the row can show what
    // the get itself added.
    auto* before = static_cast<uint64_t*>(
        ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (before == MAP_FAILED) return;
    std::printf("%-34s %10s %9s %14s %10s %9s\n", "", "peak MB", "x", "goal", "before MB", "added x");
    auto row = [&](const char* name, std::pair<uint64_t, bool> peak, double per, const char* goal) {
        std::printf("%-34s %10.1f %9.2f %14s", name, peak.first / 1e6, peak.first / per, goal);
        if (*before > 0) std::printf(" %10.1f %9.2f", *before / 1e6, (peak.first - *before) / per);
        std::printf("%s\n", peak.second ? "" : "  FAILED");
        *before = 0;
        std::fflush(stdout);
    };
    auto put = [&](uint64_t k) {
        return peak_of([&] {
            Bytes b = large_version(n, k);
            zarn_store_t* s = zarn_store_open(dir.c_str(), nullptr);
            bool ok = s != nullptr && zarn_store_put(s, num("v", k).c_str(), b.data(), b.size()) == static_cast<int64_t>(k);
            ok = ok && zarn_store_flush(s) == 0;
            zarn_store_close(s);
            return ok;
        });
    };
    auto get = [&](uint64_t k) {
        return peak_of([&] {
            zarn_store_t* s = zarn_store_open(dir.c_str(), nullptr);
            *before = resident_now();
            uint8_t* out = nullptr;
            size_t len = 0;
            bool ok = s != nullptr && zarn_store_get(s, static_cast<uint32_t>(k), &out, &len) == 0 && len == n;
            const uint64_t h = ok ? fnv(out, len) : 0;
            if (ok) zarn_free(out, len);
            zarn_store_close(s);
            Bytes want = large_version(n, k);
            return ok && h == fnv(want.data(), want.size());
        });
    };
    const double obj = static_cast<double>(n);
    row("put stored alone", put(0), obj, "");
    auto delta = put(1);
    row("put as a delta (x object + base)", delta, 2 * obj, "<= 3 x");
    std::string base_line;
    {
        std::ifstream f(dir + "/index");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("1\t", 0) == 0) base_line = line;
        }
    }
    if (base_line.rfind("1\t0\t", 0) != 0) std::printf("  (object 1 was not stored as a delta against 0: %s)\n", base_line.c_str());
    row("get of the delta (fresh open)", get(1), obj, "<= 2 x");
    row("get of the object stored alone", get(0), obj, "<= 2 x");
    fs::remove_all(dir);
    ::munmap(before, sizeof(uint64_t));
}

}  // namespace

int main(int argc, char** argv) {
    size_t text_n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    size_t bin_n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30;
    std::string bin_file = argc > 3 ? argv[3] : "/usr/bin/git";
    const bool peers = argc > 4 ? std::strtoul(argv[4], nullptr, 10) != 0 : true;
    const size_t mem_mib = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 300;
    char tmpl[] = "/tmp/zarn-bench-store-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string tmp = tmpl;
    // First, while this process holds little that its children would inherit.
    if (mem_mib > 0) peak_memory(mem_mib, tmp);

    std::vector<Bytes> text{source_text(1 << 20)};
    while (text.size() < text_n) text.push_back(edited(text.back(), text.size()));
    family("text (~1 MiB of source, a few small edits per version)", text, tmp + "/text", peers);

    std::string b = slurp(bin_file);
    b.resize(std::min<size_t>(b.size(), 4 << 20));
    std::vector<Bytes> bin{Bytes(b.begin(), b.end())};
    while (bin.size() < bin_n) bin.push_back(edited(bin.back(), bin.size()));
    family(("binary (~4 MiB of " + bin_file + ", a few small edits per version)").c_str(), bin, tmp + "/bin", peers);
    fs::remove_all(tmp);
    return 0;
}
