// The worker pool: n independent units on scoped threads, the calling thread
// working as one of them. No thread outlives a call.
#pragma once

#include <cstddef>
#include <type_traits>

#include "../error.h"

namespace zarn {

// Processors available to this process (its CPU affinity respected), or 1
// when the system cannot tell. Computed on every call.
size_t threads();

// What a decode carries into the units it hands to the pool: how deeply the
// container being decoded is nested, and the gate that bounds the cold
// coder's models in flight for the whole outermost call. Workers adopt the
// caller's context for the units they run, so a nested container counts
// from where its parent stood, whichever thread decodes it.
class ModelGate;
struct DecodeContext {
    unsigned depth = 0;
    ModelGate* models = nullptr;
};
// This thread's context (zero when no decode is running here).
DecodeContext& decode_context();

namespace pool_detail {

// A borrowed callable: units are shared between threads, never copied.
struct UnitRef {
    void* ctx;
    Result<void> (*call)(void* ctx, size_t unit);
};

Result<void> run(size_t n, UnitRef unit, size_t workers);
// As run, for a map: the outermost map of a call tree has the workers it is
// given; a map started inside another map's unit borrows only threads that
// leave at most threads() busy for the whole tree, and with none to borrow
// runs on its caller.
void run_map(size_t n, UnitRef unit, size_t workers);

}  // namespace pool_detail

// Runs units 0..n-1, each at most once, on min(threads(), n) workers
// including the calling thread. `unit(i)` returns Result<void> (a failure
// stops units not yet started; the calling thread's error wins, then worker
// 1's, worker 2's, ...) or void (units that cannot fail). A unit that runs
// out of memory throws std::bad_alloc on the calling thread, whichever thread
// ran it; any other exception from a worker is a panic.
template <class F>
auto par_units(size_t n, F&& unit, size_t workers = threads()) {
    using R = std::invoke_result_t<F&, size_t>;
    if constexpr (std::is_void_v<R>) {
        auto wrapped = [&unit](size_t i) -> Result<void> {
            unit(i);
            return {};
        };
        pool_detail::UnitRef ref{&wrapped, [](void* c, size_t i) { return (*static_cast<decltype(wrapped)*>(c))(i); }};
        (void)pool_detail::run(n, ref, workers);
    } else {
        static_assert(std::is_same_v<R, Result<void>>, "a unit returns void or Result<void>");
        pool_detail::UnitRef ref{&unit, [](void* c, size_t i) { return (*static_cast<std::remove_reference_t<F>*>(c))(i); }};
        return pool_detail::run(n, ref, workers);
    }
}

// par_units for the parallel maps, whose units cannot fail. Maps nest (a
// stream re-created inside a segment that is produced on the pool), so only
// the outermost map starts threads freely: inner ones borrow what is idle.
// The units run the same whichever thread takes them, so results do not
// depend on how many were borrowed.
template <class F>
void par_map_units(size_t n, F&& unit, size_t workers = threads()) {
    auto wrapped = [&unit](size_t i) -> Result<void> {
        unit(i);
        return {};
    };
    pool_detail::UnitRef ref{&wrapped, [](void* c, size_t i) { return (*static_cast<decltype(wrapped)*>(c))(i); }};
    pool_detail::run_map(n, ref, workers);
}

}  // namespace zarn
