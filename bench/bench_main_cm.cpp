// Ratio and speed of the context-mixing coder on text and on executables,
// next to xz -9 when liblzma is at hand. Every round trip is verified.
//
//   bench_main_cm [--mib N] [FILE...]
//
// Without files it gathers N MiB (8 by default) of man pages (through zcat)
// and N MiB of /usr/bin executables. Speeds are single-threaded, in wall time
// and in the thread's processor time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cm.h"

#if ZARN_HAVE_LZMA
#include <lzma.h>
#endif

namespace {

using zarn::bench::Buf;
using zarn::bench::read_file;

Buf from_command(const std::string& cmd, size_t limit) {
    Buf out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    uint8_t buf[1 << 16];
    size_t got;
    while (out.size() < limit && (got = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.insert(out.end(), buf, buf + std::min(got, limit - out.size()));
    ::pclose(p);
    return out;
}

// Collects every regular, non-symlink entry of /usr/bin, sorted by path so the sample is the same
// from run to run on one machine, and concatenates them until `limit`. Directory errors go to `ec`
// rather than throwing, so an unreadable directory just gives an empty buffer.
Buf executables(size_t limit) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/bin", ec))
        if (e.is_regular_file(ec) && !e.is_symlink(ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    Buf out;
    for (const auto& f : files) {
        // The last file is cut to fit. For example, with a limit of 8 MiB and 7.9 MiB already
        // gathered, only 0.1 MiB of the next file is taken, so the total equals the limit unless
        // the files run out.
        if (out.size() >= limit) break;
        Buf b = read_file(f.string());
        out.insert(out.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), limit - out.size())));
    }
    return out;
}

// Wall time, and the calling thread's processor time, which a busy machine
// disturbs less.
struct Clock {
    // Both fields are set when a Clock is constructed, so timing starts at its declaration.
    // Declare it just before the call to be timed.
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = thread_seconds();

    // The calling thread's processor time in seconds. The return of clock_gettime is not checked,
    // and a zeroed `t` then reads as 0.
    static double thread_seconds() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    struct Span {
        double wall, cpu;
    };
    Span elapsed() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(), thread_seconds() - cpu};
    }
};

// Columns are the packed size, the ratio in/packed, and MB/s (input bytes / 1e6 divided by
// seconds) for compression and decompression in wall time, then in CPU time. The ratio is guarded
// only for empty input.
void row(const char* name, size_t in, size_t packed, Clock::Span tc, Clock::Span td, bool ok) {
    const double mb = static_cast<double>(in) / 1e6;
    std::printf("%-10s %12zu %8.3f %10.2f %10.2f %10.2f %10.2f%s\n", name, packed,
                in ? static_cast<double>(in) / static_cast<double>(packed) : 0.0, mb / tc.wall, mb / td.wall,
                mb / tc.cpu, mb / td.cpu, ok ? "" : "  ROUND TRIP FAILED");
}

// Runs each codec through a timed encode, then a timed decode, and compares the result byte for
// byte. Returns false if any codec fails its round trip.
bool bench(const std::string& label, const Buf& in) {
    std::printf("\n%s: %zu bytes\n%-10s %12s %8s %10s %10s %10s %10s\n", label.c_str(), in.size(), "codec", "size",
                "ratio", "comp MB/s", "dec MB/s", "comp cpu", "dec cpu");
    bool all_ok = true;
    {
        zarn::Bytes packed;
        Clock c;
        zarn::cm::encode(in, packed);
        const Clock::Span tc = c.elapsed();
        // Allocated before the decode clock starts, so allocation time is not counted as decoding.
        Buf back(in.size());
        Clock d;
        zarn::cm::decode(packed, back);
        const Clock::Span td = d.elapsed();
        const bool ok = back == in;
        all_ok &= ok;
        row("zarn cm", in.size(), packed.size(), tc, td, ok);
    }
#if ZARN_HAVE_LZMA
    {
        // The bound guarantees room for the whole xz stream. `pos` receives the bytes written, and
        // the buffer is shrunk to that.
        Buf packed(lzma_stream_buffer_bound(in.size()));
        size_t pos = 0;
        Clock c;
        const bool enc = lzma_easy_buffer_encode(9, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), packed.data(),
                                                 &pos, packed.size()) == LZMA_OK;
        const Clock::Span tc = c.elapsed();
        packed.resize(pos);
        Buf back(in.size());
        // No memory limit for the decoder and no flags. The `back` buffer is exactly the input
        // length, so any longer output fails the call.
        uint64_t limit = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        Clock d;
        const bool dec = lzma_stream_buffer_decode(&limit, 0, nullptr, packed.data(), &in_pos, packed.size(),
                                                   back.data(), &out_pos, back.size()) == LZMA_OK;
        const Clock::Span td = d.elapsed();
        const bool ok = enc && dec && back == in;
        all_ok &= ok;
        row("xz -9", in.size(), packed.size(), tc, td, ok);
    }
#endif
    return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = 8;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        // A trailing `--mib` with no value is taken as a file name. std::stoul throws on a
        // non-numeric value.
        if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mib = std::stoul(argv[++i]);
        else files.push_back(argv[i]);
    }
    // Printed for the `--mib` size even when files are given.
    std::printf("model memory for a chunk of this size: %.1f MiB\n",
                static_cast<double>(zarn::cm::model_bytes(mib << 20)) / (1 << 20));
    bool ok = true;
    if (files.empty()) {
        const size_t limit = mib << 20;
        // zcat's errors are discarded. Without man pages the text buffer is empty, and its ratio
        // prints as 0.
        ok &= bench("text (man pages)", from_command("zcat /usr/share/man/man*/*.gz 2>/dev/null", limit));
        ok &= bench("binary (/usr/bin)", executables(limit));
    }
    for (const auto& f : files) ok &= bench(f, read_file(f));
    // The exit status is 1 when any codec failed any round trip.
    return ok ? 0 : 1;
}
