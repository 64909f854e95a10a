#include "pool.h"

#include <atomic>
#include <exception>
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
        // Faults are not errors: stop the others and re-raise after joining.
        s.stop.store(true, std::memory_order_relaxed);
        out.fault = std::current_exception();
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
            // Could not start a thread: the units started so far must not
            // outlive the shared state they reference.
            shared.stop.store(true, std::memory_order_relaxed);
            for (auto& t : started) t.join();
            panic("could not start a worker thread");
        }
    }
    worker_loop(shared, outcomes[0]);
    for (auto& t : started) t.join();

    if (outcomes[0].fault) std::rethrow_exception(outcomes[0].fault);
    for (size_t k = 1; k < w; ++k)
        if (outcomes[k].fault) panic("a worker panicked");
    for (const auto& o : outcomes)
        if (o.error) return *o.error;
    return {};
}

}  // namespace pool_detail

}  // namespace zarn
