// Where partition jobs run. The codec always hands the reader the
// single-thread pool, with which the reader runs the queued jobs itself, one
// after another, once every packet is in; a caller's parallel pool gets
// workers that share one queue of jobs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "ostvan_error.h"

namespace ostvan {

// A job: no arguments, no result; it reports through its result channel.
using PartitionJob = std::function<void()>;

// Parallelism 1: a reader that sees it never hands over a job.
class SingleThreadPool final : public OstvanThreadPool {
public:
    uint32_t max_parallelism() const override { return 1; }
    OstvanError run(PartitionJob) override {
        return err_exit_code(1, "SingleThreadPool does not support run; execute directly instead");
    }
};

// The pool as the reader holds it: borrowed (it outlives the reader) or owned.
class ThreadPoolHolder final : public OstvanThreadPool {
public:
    static ThreadPoolHolder borrowed(OstvanThreadPool& pool) { return ThreadPoolHolder(&pool, nullptr); }
    static ThreadPoolHolder owned(std::unique_ptr<OstvanThreadPool> pool) {
        OstvanThreadPool* p = pool.get();
        return ThreadPoolHolder(p, std::move(pool));
    }
    uint32_t max_parallelism() const override { return pool_->max_parallelism(); }
    OstvanError run(PartitionJob job) override { return pool_->run(std::move(job)); }

private:
    ThreadPoolHolder(OstvanThreadPool* pool, std::unique_ptr<OstvanThreadPool> owned)
        : pool_(pool), owned_(std::move(owned)) {}
    OstvanThreadPool* pool_;
    std::unique_ptr<OstvanThreadPool> owned_;
};

// Puts the jobs in one shared queue and hands the pool min(max_threads,
// jobs) workers (at least one), each taking the first job left until none
// is; returns without waiting for them.
Status spawn_processor_threads(OstvanThreadPool& pool, uint32_t max_threads, std::deque<PartitionJob> jobs,
                               Location where = Location::here());

}  // namespace ostvan
