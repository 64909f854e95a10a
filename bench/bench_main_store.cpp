// Families of versions through the store, side by side with git (every
// version committed, then gc --aggressive), zstd -19 --long --patch-from the
// previous version (every 6th version alone, the store's chain limit) and
// every version compressed alone: put and get throughput and stored bytes.
//
//   bench_main_store [text_versions=200] [binary_versions=30] [binary_file=/usr/bin/git] [peers=1]
//
// peers=0 measures the store alone (the peers take half an hour on 200
// text versions).
#include <sys/stat.h>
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

}  // namespace

int main(int argc, char** argv) {
    size_t text_n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    size_t bin_n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30;
    std::string bin_file = argc > 3 ? argv[3] : "/usr/bin/git";
    const bool peers = argc > 4 ? std::strtoul(argv[4], nullptr, 10) != 0 : true;
    char tmpl[] = "/tmp/zarn-bench-store-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string tmp = tmpl;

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
