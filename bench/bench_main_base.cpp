// Delta size and speed of base-delta compression next to zstd --patch-from
// and xdelta3, on pairs of versions of the same data. Every zarn delta is
// verified by decoding it; peers are run through their command-line tools
// when installed (their times include process start and file I/O).
//
//   bench_main_base [--no-ultra] [--no-peers] [--only NAME-PART] [BASE SOURCE]...
//
// Without pairs on the command line it builds them from files of this
// machine: man-page text of 300 KB to 12 MB with 2 and with 50 small edits,
// an insert that shifts everything after it, identical pairs, a binary with
// patched ranges, random bytes with sparse edits, an unrelated pair, a tar
// of /usr/include/linux with edited files and a log against its grown
// successor. Every zarn row is the best of three runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "bench_util.h"
#include "zarn.h"

namespace {

namespace fs = std::filesystem;
using zarn::bench::Buf;
using zarn::bench::read_file;
using zarn::bench::seconds_since;
using zarn::bench::tar_of;

void write_file(const fs::path& path, const Buf& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Regular files below `dir`, sorted, up to `limit` bytes in all.
std::vector<std::pair<std::string, Buf>> files_below(const std::string& dir, size_t limit) {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) paths.push_back(it->path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::pair<std::string, Buf>> files;
    size_t total = 0;
    for (const auto& p : paths) {
        if (total >= limit) break;
        Buf b = read_file(p);
        total += b.size();
        files.push_back({fs::relative(p, fs::path(dir).parent_path()).string(), std::move(b)});
    }
    return files;
}

struct Pair {
    std::string name;
    Buf base, src;
};

// The first `n` bytes of the output of a shell command (empty when it fails).
Buf command_output(const std::string& cmd, size_t n) {
    Buf out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const size_t r = std::fread(out.data() + got, 1, n - got, f);
        if (r == 0) break;
        got += r;
    }
    ::pclose(f);
    out.resize(got);
    return out;
}

// Man pages of this machine, decompressed and joined in path order.
Buf man_text(size_t n) {
    return command_output("find /usr/share/man -name '*.gz' -print0 2>/dev/null | sort -z | "
                          "xargs -0 zcat 2>/dev/null",
                          n);
}

struct Rng {
    uint64_t x;
    uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// `count` small edits spread over the buffer: overwrites, inserts and
// deletes of a few bytes, as a text editor leaves them.
Buf edited(const Buf& base, size_t count, uint64_t seed) {
    Buf b = base;
    Rng r{seed};
    for (size_t k = 0; k < count; ++k) {
        const size_t at = b.size() * (2 * k + 1) / (2 * count);
        char word_buf[16];
        const int word_len = std::snprintf(word_buf, sizeof word_buf, "EDIT%zu", r.below(100000));
        const std::string_view word(word_buf, static_cast<size_t>(word_len));
        switch (count <= 2 ? 0 : r.below(3)) {
            case 0: std::memcpy(b.data() + at, "0123456789", std::min<size_t>(10, b.size() - at)); break;
            case 1: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), word.begin(), word.end()); break;
            default: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                             b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 1 + r.below(20))));
        }
    }
    return b;
}

Buf random_buf(size_t n, uint64_t seed) {
    Rng r{seed};
    Buf b(n);
    for (auto& c : b) c = static_cast<uint8_t>(r.next() >> 29);
    return b;
}

// The pairs the base-delta goals are measured on, built from this machine's
// man pages, /usr/include and /usr/bin.
std::vector<Pair> standard_pairs() {
    std::vector<Pair> pairs;
    const Buf man = man_text(size_t{24} << 20);
    const Buf headers = [] {
        Buf t;
        for (auto& [n, b] : files_below("/usr/include", 8u << 20)) t.insert(t.end(), b.begin(), b.end());
        return t;
    }();
    for (size_t size : {300000u, 1000000u, 4000000u, 12000000u}) {
        if (man.size() < size) break;
        const Buf base(man.begin(), man.begin() + static_cast<std::ptrdiff_t>(size));
        char mb[16];
        std::snprintf(mb, sizeof mb, size < 1000000 ? "%zu KB" : "%zu MB", size < 1000000 ? size / 1000 : size / 1000000);
        pairs.push_back({std::string("text ") + mb + ", 2 edits", base, edited(base, 2, size)});
        pairs.push_back({std::string("text ") + mb + ", 50 edits", base, edited(base, 50, size + 1)});
    }
    if (man.size() >= 4000000) {
        const Buf base(man.begin(), man.begin() + 4000000);
        Buf src = base;
        const Buf insert(man.end() - 8192, man.end());
        src.insert(src.begin() + 1000, insert.begin(), insert.end());
        pairs.push_back({"text 4 MB, 8 KiB inserted near the start", base, std::move(src)});
        pairs.push_back({"text 1 MB, identical", Buf(base.begin(), base.begin() + 1000000),
                         Buf(base.begin(), base.begin() + 1000000)});
        pairs.push_back({"text 4 MB, identical", base, base});
    }
    {
        Buf bin;
        for (auto& [n, b] : files_below("/usr/bin", 6u << 20)) bin.insert(bin.end(), b.begin(), b.end());
        if (bin.size() >= (4u << 20)) {
            bin.resize(4u << 20);
            Buf src = bin;
            Rng r{77};
            for (int k = 0; k < 40; ++k) {
                const size_t at = r.below(src.size() - 512), len = 8 + r.below(256);
                for (size_t i = 0; i < len; ++i) src[at + i] = static_cast<uint8_t>(r.next());
            }
            pairs.push_back({"binary 4 MiB /usr/bin, 40 patched ranges", std::move(bin), std::move(src)});
        }
    }
    {
        // One executable with three bytes flipped, as a rebuilt binary that
        // differs in a few constants.
        Buf git = read_file("/usr/bin/git");
        if (git.size() > 100000) {
            Buf src = git;
            for (size_t k = 1; k <= 3; ++k) src[src.size() * k / 4] ^= 0x55;
            pairs.push_back({"binary /usr/bin/git, 3 one-byte edits", std::move(git), std::move(src)});
        }
    }
    {
        Buf base = random_buf(8u << 20, 5);
        Buf src = base;
        Rng r{6};
        for (int k = 0; k < 16; ++k) {
            const size_t at = r.below(src.size() - 8);
            for (size_t i = 0; i < 8; ++i) src[at + i] = static_cast<uint8_t>(r.next());
        }
        pairs.push_back({"random 8 MiB, 16 sparse edits", std::move(base), std::move(src)});
    }
    if (man.size() >= 4000000 && headers.size() >= 4000000)
        pairs.push_back({"unrelated: man text 4 MB against /usr/include", Buf(headers.begin(), headers.begin() + 4000000),
                         Buf(man.end() - 4000000, man.end())});
    return pairs;
}


// Pairs of real files kept from the first version of this bench.
std::vector<Pair> file_pairs() {
    std::vector<Pair> pairs;
    auto headers = files_below("/usr/include/linux", 64u << 20);
    if (!headers.empty()) {
        Buf base = tar_of(headers);
        const std::string edit = "\n/* edited */\nstruct added_here { int a; long b; };\n";
        for (size_t k = 5; k < headers.size(); k += std::max<size_t>(headers.size() / 12, 1)) {
            Buf& b = headers[k].second;
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2), edit.begin(), edit.end());
        }
        headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(headers.size() / 3));
        pairs.push_back({"tar linux headers, edited", std::move(base), tar_of(headers)});
    }
    Buf text;
    for (auto& [n, b] : files_below("/usr/include", 16u << 20)) text.insert(text.end(), b.begin(), b.end());
    if (!text.empty()) {
        Buf src = text;
        for (size_t p = 4096; p + 16 < src.size(); p += src.size() / 97) std::memcpy(src.data() + p, "EDITED-EDITED-ED", 16);
        const std::string added = "/* a paragraph that the new version adds */\n";
        for (size_t k = 1; k < 8; ++k)
            src.insert(src.begin() + static_cast<std::ptrdiff_t>(src.size() * k / 8), added.begin(), added.end());
        pairs.push_back({"text /usr/include, edited", std::move(text), std::move(src)});
    }
    Buf log = read_file("/var/log/dpkg.log");
    if (log.size() > 10000) {
        Buf grown;
        for (int rep = 0; rep < 8; ++rep) grown.insert(grown.end(), log.begin(), log.end());
        Buf older(grown.begin(), grown.begin() + static_cast<std::ptrdiff_t>(grown.size() * 7 / 10));
        pairs.push_back({"log grown by 30%", std::move(older), std::move(grown)});
    }
    return pairs;
}

struct Row {
    std::string tool;
    long long size = -1;
    double enc = -1, dec = -1;
};

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `encode` then `decode` (shell commands), checking that the decoded
// file equals `src`.
Row run_cli(const std::string& tool, const std::string& encode, const std::string& decode, const fs::path& delta,
            const fs::path& restored, const Buf& src) {
    Row row{tool};
    auto t = std::chrono::steady_clock::now();
    if (std::system((encode + " 2>/dev/null").c_str()) != 0) return row;
    row.enc = seconds_since(t);
    row.size = static_cast<long long>(fs::file_size(delta));
    t = std::chrono::steady_clock::now();
    if (std::system((decode + " 2>/dev/null").c_str()) != 0) return row;
    row.dec = seconds_since(t);
    if (read_file(restored) != src) row.dec = -2;
    return row;
}

// Best of three runs, so that first-touch costs of fresh buffers do not
// stand alone.
Row run_zarn(const Buf& base, const Buf& src, int32_t ultra) {
    Row row{ultra ? "zarn base-delta ultra" : "zarn base-delta"};
    for (int run = 0; run < 3; ++run) {
        uint8_t* p = nullptr;
        size_t n = 0;
        auto t = std::chrono::steady_clock::now();
        if (zarn_compress_with_base(base.data(), base.size(), src.data(), src.size(), ultra, &p, &n) != 0) return row;
        const double enc = seconds_since(t);
        row.enc = run == 0 ? enc : std::min(row.enc, enc);
        row.size = static_cast<long long>(n);
        uint8_t* q = nullptr;
        size_t m = 0;
        t = std::chrono::steady_clock::now();
        int32_t rc = zarn_decompress_with_base(base.data(), base.size(), p, n, &q, &m);
        const double dec = seconds_since(t);
        const bool same = rc == 0 && m == src.size() && (m == 0 || std::memcmp(q, src.data(), m) == 0);
        zarn_free(p, n);
        if (rc == 0) zarn_free(q, m);
        if (!same) {
            row.dec = -2;
            return row;
        }
        row.dec = run == 0 ? dec : std::min(row.dec, dec);
    }
    return row;
}

void print(const Pair& pair, const std::vector<Row>& rows) {
    std::printf("\n%s: base %.2f MiB, source %.2f MiB\n", pair.name.c_str(), pair.base.size() / 1048576.0,
                pair.src.size() / 1048576.0);
    std::printf("  %-28s %12s %9s %10s %10s\n", "tool", "delta bytes", "of src", "enc MB/s", "dec MB/s");
    for (const Row& r : rows) {
        if (r.size < 0) {
            std::printf("  %-28s %12s\n", r.tool.c_str(), "failed");
            continue;
        }
        const double mb = pair.src.size() / 1e6;
        std::printf("  %-28s %12lld %8.3f%% %10.1f %10s\n", r.tool.c_str(), r.size, 100.0 * r.size / pair.src.size(),
                    mb / r.enc,
                    r.dec == -2 ? "MISMATCH" : r.dec < 0 ? "failed" : std::to_string(static_cast<int>(mb / r.dec)).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool ultra = true, peers = true;
    std::string only;
    std::vector<Pair> pairs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-ultra") == 0) {
            ultra = false;
        } else if (std::strcmp(argv[i], "--no-peers") == 0) {
            peers = false;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (i + 1 < argc) {
            pairs.push_back({std::string(argv[i + 1]) + " against " + argv[i], read_file(argv[i]), read_file(argv[i + 1])});
            ++i;
        }
    }
    if (pairs.empty()) {
        pairs = standard_pairs();
        for (Pair& p : file_pairs()) pairs.push_back(std::move(p));
    }

    const fs::path dir = fs::temp_directory_path() / ("zarn_bench_base_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path base_f = dir / "base", src_f = dir / "src", delta_f = dir / "delta", out_f = dir / "out";
    const std::string q = "'";
    auto path = [&](const fs::path& p) { return q + p.string() + q; };
    const bool zstd = peers && have("zstd"), xdelta = peers && have("xdelta3");
    if (peers && !zstd) std::printf("zstd not installed: no zstd rows\n");
    if (peers && !xdelta) std::printf("xdelta3 not installed: no xdelta3 rows\n");

    for (const Pair& pair : pairs) {
        if (!only.empty() && pair.name.find(only) == std::string::npos) continue;
        write_file(base_f, pair.base);
        write_file(src_f, pair.src);
        std::vector<Row> rows;
        rows.push_back(run_zarn(pair.base, pair.src, 0));
        if (ultra) rows.push_back(run_zarn(pair.base, pair.src, 1));
        if (zstd) {
            for (int level : {3, 19}) {
                // --patch-from sizes the window to cover the base by itself;
                // one thread, as zarn codes one unit per 32 MiB.
                const std::string lv = "-" + std::to_string(level);
                rows.push_back(run_cli("zstd " + lv + " --patch-from",
                                       "zstd " + lv + " -q -f -T1 --patch-from=" + path(base_f) + " " + path(src_f) +
                                           " -o " + path(delta_f),
                                       "zstd -d -q -f --memory=2047MB --patch-from=" + path(base_f) + " " +
                                           path(delta_f) + " -o " + path(out_f),
                                       delta_f, out_f, pair.src));
            }
        }
        if (xdelta) {
            rows.push_back(run_cli("xdelta3", "xdelta3 -e -f -s " + path(base_f) + " " + path(src_f) + " " + path(delta_f),
                                   "xdelta3 -d -f -s " + path(base_f) + " " + path(delta_f) + " " + path(out_f), delta_f,
                                   out_f, pair.src));
        }
        print(pair, rows);
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
