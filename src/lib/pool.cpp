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

struct Shared {
    DecodeContext context;  // the calling thread's, adopted by every worker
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

void worker_loop(Shared& s, Outcome& out) {
    const DecodeContext saved = std::exchange(decode_context(), s.context);
    struct Restore {
        DecodeContext saved;
        ~Restore() { decode_context() = saved; }
    } restore{saved};
    try {
        for (size_t i = s.next.fetch_add(1, std::memory_order_relaxed); i < s.n;
             i = s.next.fetch_add(1, std::memory_order_relaxed)) {
            if (s.stop.load(std::memory_order_relaxed)) return;
            Result<void> r = s.unit.call(s.unit.ctx, i);
            if (!r.ok()) {
                s.stop.store(true, std::memory_order_relaxed);
                out.error = r.error();
                return;
            }
        }
    } catch (...) {
        // Stop the others and re-raise after joining: a worker's failed
        // allocation is the caller's to report, as on the calling thread.
        s.stop.store(true, std::memory_order_relaxed);
        out.fault = std::current_exception();
    }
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

}  // namespace

Result<void> run(size_t n, UnitRef unit, size_t workers) {
    const size_t w = workers < n ? workers : n;
    if (w < 2) {
        for (size_t i = 0; i < n; ++i) {
            Result<void> r = unit.call(unit.ctx, i);
            if (!r.ok()) return r;
        }
        return {};
    }

    Shared shared;
    shared.context = decode_context();
    shared.n = n;
    shared.unit = unit;
    std::vector<Outcome> outcomes(w);  // [0] is the calling thread
    std::vector<std::thread> started;
    started.reserve(w - 1);
    for (size_t k = 1; k < w; ++k) {
        try {
            started.emplace_back(worker_loop, std::ref(shared), std::ref(outcomes[k]));
        } catch (...) {
            // No room for another thread (its stack is memory too): the
            // threads already running and this one take every unit.
            break;
        }
    }
    worker_loop(shared, outcomes[0]);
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

}  // namespace pool_detail

}  // namespace zarn
