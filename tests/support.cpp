/*
 * Builds the inputs the test suites share: raw bytes from files, seeded pseudo-random bytes,
 * converted strings, concatenations, single stored blocks and sorted directory corpora. On Linux,
 * two helpers fork the test process. run_child_report re-executes the test binary through
 * /proc/self/exe on one test with chosen environment switches, and collects the marked lines the
 * child prints into a pipe. peak_rss_growth runs a callable in a forked child and gets back, over
 * a pipe, how far that child's peak resident size rose. On other platforms the first returns
 * nothing and the second fails the calling test.
 */
#include "support.h"

#include "lib/block_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zarn::test {

namespace fs = std::filesystem;

Buf read_file(const std::string& path) {
    // Binary mode keeps the bytes as stored; a file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return Buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Buf random_bytes(size_t n, uint64_t seed) {
    Buf out(n);
    // Seed 0 starts the state at 1 instead of 0, a state the shift-xor steps would never leave.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each output byte is bits 24 to 31 of the state after one step. The same seed therefore
        // gives the same bytes, and a longer n extends a shorter one's prefix.
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

Buf from_string(const std::string& s) { return Buf(s.begin(), s.end()); }

Buf corpus(const std::string& dir, size_t limit) {
    Buf out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    std::vector<fs::path> files;
    // The error-code overloads never throw; the first error ends the walk with the files found so
    // far.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // is_regular_file follows links, so the second test is what leaves symbolic links out.
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    // Sorting makes the byte order independent of the order the directory walk returns entries in.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        if (out.size() >= limit) break;
        Buf b = read_file(f.string());
        // The last file read is cut to fill the limit exactly: with limit 1048576 and 1000000
        // bytes collected, a 100000-byte file adds 48576.
        size_t take = std::min(b.size(), limit - out.size());
        out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

Buf from_hex(const std::string& hex) {
    Buf out;
    // hi holds the pending first digit of a pair, or -1. Non-hex characters are skipped and an
    // unpaired last digit is dropped, so "0b 1" gives one byte.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

Buf concat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Buf stored_block(const std::string& s, bool start) {
    Bytes out;
    write_stored_block(reinterpret_cast<const uint8_t*>(s.data()), s.size(), start ? format::FLAG_STREAM_START : 0,
                       out);
    return out;
}

#if defined(__linux__)
std::vector<std::string> run_child_report(const std::string& test, const char* window, const char* dense) {
    // With no runnable /proc/self/exe the result is empty, which callers read as not runnable
    // here.
    if (access("/proc/self/exe", X_OK) != 0) return {};
    int fd[2];
    if (pipe(fd) != 0) return {};
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        // Both pipe ends are closed in the child and the write end in the parent, so the parent's
        // read loop sees end of file when the child exits.
        close(fd[1]);
        window ? setenv("ZARN_WINDOW", window, 1) : unsetenv("ZARN_WINDOW");
        dense ? setenv("ZARN_DENSE", dense, 1) : unsetenv("ZARN_DENSE");
        std::string filter = "--gtest_filter=" + test;
        // Disabled tests must be allowed, since the named test is a disabled one.
        execl("/proc/self/exe", "zarn_tests", filter.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        // Reached only when exec fails; the non-zero status makes the parent return nothing.
        _exit(127);
    }
    close(fd[1]);
    std::string all;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(r));
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<std::string> report;
    // Each "@@ " marker starts a report item, taken up to the next '@' or newline: "@@ w=4\n"
    // yields "w=4".
    for (size_t at = all.find("@@ "); at != std::string::npos; at = all.find("@@ ", at + 3))
        report.push_back(all.substr(at + 3, all.find_first_of("@\n", at + 3) - at - 3));
    return report;
}

uint64_t peak_rss_growth(const std::function<void()>& body) {
    int fd[2];
    if (pipe(fd) != 0) {
        ADD_FAILURE() << "pipe";
        return UINT64_MAX;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return UINT64_MAX;
    }
    if (pid == 0) {
        close(fd[0]);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        body();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // ru_maxrss is in KiB on Linux.
        const uint64_t grown = after.ru_maxrss > before.ru_maxrss
                                   ? static_cast<uint64_t>(after.ru_maxrss - before.ru_maxrss) << 10
                                   : 0;
        // A failed expectation inside body shows only in the child's test state, so it is passed
        // on as exit status 1.
        const bool failed = ::testing::Test::HasFailure();
        ssize_t w = write(fd[1], &grown, sizeof grown);
        // _exit ends the child without running exit handlers or the test framework's teardown.
        _exit(w == static_cast<ssize_t>(sizeof grown) && !failed ? 0 : 1);
    }
    close(fd[1]);
    uint64_t grown = UINT64_MAX;
    ssize_t r = read(fd[0], &grown, sizeof grown);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A short read, a death by signal or a non-zero exit all fail the calling test.
    if (r != static_cast<ssize_t>(sizeof grown) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the measured child failed (status " << status << ")";
        return UINT64_MAX;
    }
    return grown;
}
#else
// Without fork and /proc, child reports are empty and memory cannot be measured.
std::vector<std::string> run_child_report(const std::string&, const char*, const char*) { return {}; }
uint64_t peak_rss_growth(const std::function<void()>&) {
    ADD_FAILURE() << "memory is measured on Linux only";
    return UINT64_MAX;
}
#endif

}  // namespace zarn::test
