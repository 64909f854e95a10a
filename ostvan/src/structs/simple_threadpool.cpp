#include "structs/simple_threadpool.h"

#include <algorithm>
#include <mutex>

namespace ostvan {

namespace {

// The jobs not yet taken; the lock is held just for taking one.
struct JobQueue {
    std::mutex mutex;
    std::deque<PartitionJob> jobs;

    PartitionJob take() {
        std::lock_guard lock(mutex);
        if (jobs.empty()) return {};
        PartitionJob job = std::move(jobs.front());
        jobs.pop_front();
        return job;
    }
};

}  // namespace

Status spawn_processor_threads(OstvanThreadPool& pool, uint32_t max_threads, std::deque<PartitionJob> jobs,
                               Location where) {
    if (jobs.empty()) return {};
    // No worker at all would leave the reader waiting for ever.
    const size_t workers = std::clamp<size_t>(max_threads, 1, jobs.size());
    auto queue = std::make_shared<JobQueue>();
    queue->jobs = std::move(jobs);
    for (size_t w = 0; w < workers; ++w) {
        OstvanError e = pool.run([queue]() noexcept {
            // Nothing may unwind into the pool's thread. A job reports its
            // own faults; one that escaped it anyway has ended it, and its
            // channels closed as it unwound, so the reader sees it fail.
            for (;;) {
                PartitionJob job;
                try {
                    job = queue->take();
                } catch (...) {
                    return;
                }
                if (!job) return;
                try {
                    job();
                } catch (...) {
                }
            }
        });
        // Workers already started take every job; the reader fails and
        // drops its channels, so the jobs end by themselves.
        if (e) return context(std::move(e), where);
    }
    return {};
}

}  // namespace ostvan
