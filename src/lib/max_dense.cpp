/*
 * Streams max_long-style coding over worker threads: the input is cut into parts, each part into
 * coding tasks, and every part also gets one long-match task. Tasks share each part's
 * long-distance matches through a once-only search and write their coded bytes into per-task
 * slots. A collector thread appends the slots in input order as they fill. Each worker keeps its
 * coding tables and scratch in thread-locals across tasks.
 */
#include "max_dense.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../format/block_header.h"
#include "../ldm.h"
#include "../v7_encode.h"
#include "coded.h"
#include "max.h"
#include "pool.h"

namespace zarn {

namespace {

// History a task enters into its tables before its start; long-distance
// matches reach further, anywhere earlier in the part.
constexpr size_t TASK_SEED = size_t{2} << 20;

// Scratch of the streamed tasks, apart from the driver's.
thread_local CodedWork WORK;
// Created on this thread's first task and reused by every later task it runs.
thread_local std::unique_ptr<v7_encode::DfastTables> DFAST;

struct Task {
    bool long_matches;  // the part's long-match task, else a coding task
    size_t part;
    size_t start = 0;   // within the part
    size_t end = 0;
    size_t slot = 0;
};

struct PartMatches {
    std::once_flag once;
    ldm::Matches matches;
};

struct Slot {
    std::mutex m;
    std::optional<Bytes> bytes;
};

}  // namespace

void compress_max_stream(const uint8_t* data, size_t len, Bytes& out, size_t workers) {
    const size_t parts = (len + DENSE_PART - 1) / DENSE_PART;
    auto part_len = [&](size_t q) { return std::min(DENSE_PART, len - q * DENSE_PART); };

    std::vector<Task> tasks;
    // Long-match tasks come first in the list. Whichever task of a part reaches matches_of first
    // runs the search, and the others wait in call_once. For len 300 MiB, parts of 128, 128 and 44
    // MiB give 8, 8 and 3 coding tasks: 19 slots and 22 tasks.
    for (size_t q = 0; q < parts; ++q) tasks.push_back({true, q});
    size_t slots_n = 0;
    for (size_t q = 0; q < parts; ++q) {
        for (size_t s = 0; s < part_len(q); s += DENSE_TASK)
            tasks.push_back({false, q, s, std::min(s + DENSE_TASK, part_len(q)), slots_n++});
    }
    std::vector<PartMatches> cells(parts);
    std::vector<Slot> slots(slots_n);
    std::mutex done_m;
    std::condition_variable done_cv;
    size_t done = 0;

    auto matches_of = [&](size_t q) -> const ldm::Matches& {
        PartMatches& c = cells[q];
        std::call_once(c.once, [&] {
            // Parts no longer than DENSE_MIN_STREAMED keep an empty match list.
            if (part_len(q) > DENSE_MIN_STREAMED)
                c.matches = ldm::Matches::find(data + q * DENSE_PART, part_len(q), true);
        });
        return c.matches;
    };

    auto run_task = [&](size_t i) {
        const Task& t = tasks[i];
        const ldm::Matches& far = matches_of(t.part);
        if (t.long_matches) return;
        const uint8_t* part = data + t.part * DENSE_PART;
        const size_t plen = part_len(t.part);
        Bytes buf;
        buf.reserve((t.end - t.start) / 2 + 1024);
        {
            // The scratch is moved out for the call and back after, so the thread keeps it for its
            // next task.
            CodedWork w = std::exchange(WORK, CodedWork{});
            if (!DFAST) DFAST = std::make_unique<v7_encode::DfastTables>();
            v7_encode::DfastTables& tables = *DFAST;
            tables.prepare(plen);
            // Enters up to TASK_SEED bytes before the task into the tables: start 16 MiB seeds 14
            // to 16 MiB. The first task seeds nothing and is flagged as its part's stream start.
            tables.seed_range(part, plen, t.start - std::min(t.start, TASK_SEED), t.start);
            code_dfast_range(part, plen, t.start, t.end, tables, far.list, w,
                             t.start == 0 ? format::FLAG_STREAM_START : uint16_t{0}, buf);
            WORK = std::move(w);
        }
        {
            std::lock_guard<std::mutex> lock(slots[t.slot].m);
            slots[t.slot].bytes = std::move(buf);
        }
        {
            std::lock_guard<std::mutex> lock(done_m);
            ++done;
        }
        done_cv.notify_all();
    };

    auto collect = [&] {
        for (size_t k = 0; k < slots_n; ++k) {
            Bytes b;
            {
                // The slot is looked at under done_m, so a task that fills it
                // and signals in between cannot be missed.
                std::unique_lock<std::mutex> lock(done_m);
                for (;;) {
                    {
                        std::lock_guard<std::mutex> slot_lock(slots[k].m);
                        if (slots[k].bytes) {
                            b = std::move(*slots[k].bytes);
                            slots[k].bytes.reset();
                            break;
                        }
                    }
                    done_cv.wait(lock);
                }
            }
            append(out, b.data(), b.size());
        }
    };

    std::optional<std::thread> collector;
    try {
        collector.emplace(collect);
    } catch (const std::system_error&) {
        // No thread to be had: the tasks run first and are collected after.
    }
    // Never more workers than tasks.
    par_units(tasks.size(), run_task, std::min(workers, tasks.size()));
    if (collector) {
        collector->join();
    } else {
        collect();
    }
}

void compress_into_max_dense(const uint8_t* data, size_t len, Bytes& out) {
    if (detector_chain(data, len, out, compress_into_max_dense)) return;
    const size_t workers = threads();
    // Small inputs, or a single worker, are coded as max_long under PartScope, so its own detector
    // chain does not run a second time.
    if (len <= DENSE_MIN_STREAMED || workers < 2) {
        PartScope part;
        compress_into_max_long(data, len, out);
        return;
    }
    compress_max_stream(data, len, out, workers);
}

}  // namespace zarn
