// Memory bounds for the legacy reader's tests, which link nothing of the
// codec's test support: the body runs in a forked child, and the rise of its
// peak resident memory is the answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostvan::test {

// How far the child's peak resident memory rose above what it started with,
// in bytes. Fails the calling test (and returns UINT64_MAX) when the child
// cannot run, dies, or fails an expectation of `body`.
inline uint64_t peak_rss_growth(const std::function<void()>& body) {
    int fd[2];
    if (pipe(fd) != 0) {
        ADD_FAILURE() << "pipe";
        return UINT64_MAX;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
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
        const bool failed = ::testing::Test::HasFailure();
        const ssize_t w = write(fd[1], &grown, sizeof grown);
        _exit(w == static_cast<ssize_t>(sizeof grown) && !failed ? 0 : 1);
    }
    close(fd[1]);
    uint64_t grown = UINT64_MAX;
    const ssize_t r = read(fd[0], &grown, sizeof grown);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (r != static_cast<ssize_t>(sizeof grown) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the measured child failed (status " << status << ")";
        return UINT64_MAX;
    }
    return grown;
}

}  // namespace ostvan::test
