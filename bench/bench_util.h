// Helpers the benchmark programs share: reading a file whole and timing a call.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "../tests/tar_writer.h"

namespace zarn::bench {

using Buf = std::vector<uint8_t>;

// The file's bytes; empty when it cannot be read.
inline Buf read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The regular files of `dir` in name order, joined and cut at `limit` bytes.
inline Buf concatenated_files(const std::string& dir, size_t limit) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    Buf out;
    for (const auto& f : files) {
        const Buf b = read_file(f.string());
        out.insert(out.end(), b.begin(), b.end());
        if (out.size() >= limit) break;
    }
    out.resize(std::min(out.size(), limit));
    return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Wall-clock seconds of one call of f.
template <class F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return seconds_since(t0);
}

// CPU seconds of the calling thread over one call of f, which other work on
// a shared machine disturbs less than the wall clock.
template <class F>
double cpu_seconds(F&& f) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
}

inline double mbs(size_t n, double s) { return static_cast<double>(n) / 1e6 / s; }

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:"), -1 when absent.
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Command-line inputs of a bench that takes "[--rounds N] [FILE...]": each
// FILE as a named input, or, with none, `limit` bytes of each directory in
// `dirs`. `rounds` keeps its default unless --rounds sets it (at least 1).
inline std::vector<std::pair<std::string, Buf>> inputs_and_rounds(int argc, char** argv, int& rounds,
                                                                  const std::vector<std::string>& dirs, size_t limit) {
    std::vector<std::pair<std::string, Buf>> inputs;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            inputs.emplace_back(argv[i], read_file(argv[i]));
        }
    }
    if (inputs.empty())
        for (const std::string& d : dirs) inputs.emplace_back(d, concatenated_files(d, limit));
    return inputs;
}

using ::zarn::test::tar_of;

}  // namespace zarn::bench
