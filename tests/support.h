// Fixtures shared by the tests: real files from the machine, random bytes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace zarn::test {

// Sanitizer builds run the big cases on less data or not at all. Asked of
// the running program, not of the compiler: the sanitized run links test
// objects compiled for the Release run (cmake/testing.cmake).
extern "C" int __asan_address_is_poisoned(void const volatile* addr) __attribute__((weak));
inline const bool kSanitized = &__asan_address_is_poisoned != nullptr;

// True when the long set runs (scripts/test --long sets ZARN_TEST_LONG=1):
// a case that samples a matrix or a size in CI takes all of it then. Inline,
// so the engines' suites, which link nothing of the codec, can ask too.
inline bool long_run() {
    static const bool on = [] {
        const char* v = std::getenv("ZARN_TEST_LONG");
        return v != nullptr && *v != '\0' && std::string(v) != "0";
    }();
    return on;
}

using Buf = std::vector<uint8_t>;

Buf read_file(const std::string& path);
// Deterministic pseudo-random bytes.
Buf random_bytes(size_t n, uint64_t seed);
Buf from_string(const std::string& s);
// Concatenated regular files below `dir` up to `limit` bytes (sorted, so
// reproducible); empty when the directory does not exist.
Buf corpus(const std::string& dir, size_t limit);
Buf from_hex(const std::string& hex);
Buf concat(std::initializer_list<Buf> parts);
// One stored block of `s`; a unit starts there unless `start` is 0.
Buf stored_block(const std::string& s, bool start = true);

// Re-runs this test binary on one (disabled) test in a child process whose
// ZARN_WINDOW and ZARN_DENSE are as given (null: unset), for switches that
// the library reads once per process. Returns the "@@ " report lines the
// child printed, or nothing when it could not run here.
std::vector<std::string> run_child_report(const std::string& test, const char* window, const char* dense);

// Runs `body` in a forked child and returns how far the child's peak
// resident memory rose above what it started with, in bytes: a bound on
// memory that timing cannot give. Fails the calling test (and returns
// UINT64_MAX) when the child cannot run or `body` fails an expectation.
uint64_t peak_rss_growth(const std::function<void()>& body);

}  // namespace zarn::test
