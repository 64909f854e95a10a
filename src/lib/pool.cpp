#include "pool.h"

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#include <unistd.h>

namespace zarn {

DecodeContext& decode_context() {
    thread_local DecodeContext context;
    return context;
}

size_t threads() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

namespace pool_detail {

namespace {

// The processors that the maps of one outermost map may still occupy: it
// starts at threads() less the outermost map's own workers (negative when an
// explicit worker count overshoots), inner maps take from it, and every
// counted thread gives its place back as it ends.
struct MapBudget {
    std::atomic<long long> idle{0};

    size_t borrow(size_t want) {
        long long have = idle.load(std::memory_order_relaxed);
        for (;;) {
            if (have <= 0 || want == 0) return 0;
            const long long take = have < static_cast<long long>(want) ? have : static_cast<long long>(want);
            if (idle.compare_exchange_weak(have, have - take, std::memory_order_relaxed)) return static_cast<size_t>(take);
        }
    }
};

// The budget of the map whose unit this thread is running, if any.
thread_local MapBudget* map_budget = nullptr;

struct Shared {
    DecodeContext context;  // the calling thread's, adopted by every worker
    MapBudget* budget;      // likewise
    bool counted;           // started threads hold a place in the budget
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    size_t n;
    UnitRef unit;
};

// One worker's outcome: success, the first error it met, or a fault.
struct Outcome {
    std::optional<CodecError> error;
    std::exception_ptr fault;
};

void worker_loop(Shared& s, Outcome& out, bool started) {
    const DecodeContext saved = std::exchange(decode_context(), s.context);
    MapBudget* const saved_budget = std::exchange(map_budget, s.budget);
    struct Restore {
        DecodeContext saved;
        MapBudget* budget;
        ~Restore() {
            decode_context() = saved;
            map_budget = budget;
        }
    } restore{saved, saved_budget};
    try {
        for (size_t i = s.next.fetch_add(1, std::memory_order_relaxed); i < s.n;
             i = s.next.fetch_add(1, std::memory_order_relaxed)) {
            if (s.stop.load(std::memory_order_relaxed)) break;
            Result<void> r = s.unit.call(s.unit.ctx, i);
            if (!r.ok()) {
                s.stop.store(true, std::memory_order_relaxed);
                out.error = r.error();
                break;
            }
        }
    } catch (...) {
        // Stop the others and re-raise after joining: a worker's failed
        // allocation is the caller's to report, as on the calling thread.
        s.stop.store(true, std::memory_order_relaxed);
        out.fault = std::current_exception();
    }
    // A started thread has nothing left to do: its place is free for the
    // maps that other units are still running.
    if (started && s.counted && s.budget) s.budget->idle.fetch_add(1, std::memory_order_relaxed);
}

bool is_allocation_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

Result<void> run_serial(size_t n, UnitRef unit) {
    for (size_t i = 0; i < n; ++i) {
        Result<void> r = unit.call(unit.ctx, i);
        if (!r.ok()) return r;
    }
    return {};
}

// Runs the units on the calling thread and w - 1 started ones.
Result<void> run_on(size_t n, UnitRef unit, size_t w, MapBudget* budget, bool counted) {
    Shared shared;
    shared.context = decode_context();
    shared.budget = budget;
    shared.counted = counted;
    shared.n = n;
    shared.unit = unit;
    std::vector<Outcome> outcomes(w);  // [0] is the calling thread
    std::vector<std::thread> started;
    started.reserve(w - 1);
    for (size_t k = 1; k < w; ++k) {
        try {
            started.emplace_back(worker_loop, std::ref(shared), std::ref(outcomes[k]), true);
        } catch (...) {
            // No room for another thread (its stack is memory too): the
            // threads already running and this one take every unit, and the
            // places never taken go back to the budget.
            if (counted && budget)
                budget->idle.fetch_add(static_cast<long long>(w - k), std::memory_order_relaxed);
            break;
        }
    }
    worker_loop(shared, outcomes[0], false);
    for (auto& t : started) t.join();

    // A failed allocation anywhere reaches the caller as it would have on
    // this thread; any other fault is a broken invariant.
    if (outcomes[0].fault) std::rethrow_exception(outcomes[0].fault);
    for (size_t k = 1; k < w; ++k)
        if (outcomes[k].fault && !is_allocation_failure(outcomes[k].fault)) panic("a worker panicked");
    for (size_t k = 1; k < w; ++k)
        if (outcomes[k].fault) std::rethrow_exception(outcomes[k].fault);
    for (const auto& o : outcomes)
        if (o.error) return *o.error;
    return {};
}

}  // namespace

Result<void> run(size_t n, UnitRef unit, size_t workers) {
    const size_t w = workers < n ? workers : n;
    if (w < 2) return run_serial(n, unit);
    return run_on(n, unit, w, map_budget, false);
}

void run_map(size_t n, UnitRef unit, size_t workers) {
    const size_t want = workers < n ? workers : n;
    if (want < 2) {
        (void)run_serial(n, unit);
        return;
    }
    if (map_budget == nullptr) {
        MapBudget outermost;
        outermost.idle.store(static_cast<long long>(threads()) - static_cast<long long>(want),
                             std::memory_order_relaxed);
        (void)run_on(n, unit, want, &outermost, true);
        return;
    }
    const size_t w = 1 + map_budget->borrow(want - 1);
    if (w < 2) {
        (void)run_serial(n, unit);
        return;
    }
    (void)run_on(n, unit, w, map_budget, true);
}

}  // namespace pool_detail

}  // namespace zarn
