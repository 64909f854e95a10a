// The caller's way to run independent pieces of one call at once: the
// engine starts no thread of its own.
#pragma once

#include <cstddef>
#include <functional>

namespace kovrin {

// Runs work(0) .. work(n - 1), in any order and on any threads, and returns
// once every one has run. Each item writes only its own results.
using ParallelFor = std::function<void(size_t n, const std::function<void(size_t)>& work)>;

}  // namespace kovrin
