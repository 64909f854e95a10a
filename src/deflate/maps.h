// The largest-first maps: independent pieces of one container (segments,
// members, pages, chunks) run on the worker pool with the biggest started
// first, and their results come back by item, however they finished.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "../error.h"
#include "../lib/pool.h"
#include "../reflate/mod.h"

namespace zarn::deflate {

// Item indices by decreasing size, equal sizes in ascending index order.
template <class S>
std::vector<size_t> largest_first(size_t n, S&& size) {
    std::vector<uint64_t> sizes(n);
    for (size_t i = 0; i < n; ++i) sizes[i] = size(i);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    // Stable by the index as the second key (std::stable_sort would make the
    // shared library export its helpers).
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b; });
    return order;
}

// work(0) .. work(n - 1), started largest first by size(i) on min(workers, n)
// workers (the calling thread one of them; a single item or worker runs on
// the calling thread; inside another map's item only idle workers are
// borrowed). Result i is work(i). `work` may run on several threads at once
// and must only read shared data; it reports failure in its own result.
template <class S, class F>
auto each_sized(size_t n, S&& size, F&& work, size_t workers) {
    using R = std::invoke_result_t<F&, size_t>;
    if (n < 2) return reflate::each(n, work, workers);
    // The index-order map over positions of the order list, then each
    // result moved to its item.
    const std::vector<size_t> order = largest_first(n, size);
    std::vector<R> by_position = reflate::each(n, [&](size_t k) { return work(order[k]); }, workers);
    std::vector<std::optional<R>> slots(n);
    for (size_t k = 0; k < n; ++k) slots[order[k]].emplace(std::move(by_position[k]));
    std::vector<R> out;
    out.reserve(n);
    for (auto& s : slots) {
        if (!s) panic("every piece is made");
        out.push_back(std::move(*s));
    }
    return out;
}

// each_sized on every processor, which a single item never asks the system
// for.
template <class S, class F>
auto each_sized(size_t n, S&& size, F&& work) {
    return each_sized(n, std::forward<S>(size), std::forward<F>(work), n < 2 ? size_t{1} : threads());
}

// each_sized with one size for all, so items are handed out in index order.
template <class F>
auto each(size_t n, F&& work, size_t workers) {
    return each_sized(n, [](size_t) { return uint64_t{0}; }, std::forward<F>(work), workers);
}
template <class F>
auto each(size_t n, F&& work) {
    return each(n, std::forward<F>(work), n < 2 ? size_t{1} : threads());
}

}  // namespace zarn::deflate
