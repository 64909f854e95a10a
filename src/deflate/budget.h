// What one opening may inflate in all: the embedded streams of a container,
// nested ones included, share one budget in proportion to the container, so
// that a small input cannot make the walk hold or work through gigabytes.
//
// The budget of the opening running on a thread is found through
// Budget::current(); a walk that opens its pieces on the worker pool carries
// it onto the workers (BudgetScope) and marks it shared for as long
// (Sharing). Every amount taken from it depends on the input alone, so the
// description does not depend on which worker ran first: while the budget is
// shared, running out spoils the whole opening instead of refusing the
// stream that happened to come last.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "records.h"

namespace zarn::deflate {

// The budget of an opening of `len` bytes: what deflate can make of as many
// bytes, within what one stream of them may yield (inflated_limit: 1,032
// times them below 254 KiB, 256 MiB up to 1.28 MiB, then 200 times them, at
// most 8 GiB). It holds all the deflate streams of a container that holds
// no other; what nesting (or a zstd frame) makes beyond it is not opened.
// A test may set the budget of every opening (0 puts it back).
uint64_t opening_budget(uint64_t len);
void set_opening_budget_for_tests(uint64_t bytes);

class Budget {
public:
    // `weighed` when the opening also re-creates each stream only where
    // its work pays for itself (deflate/payoff.h).
    explicit Budget(uint64_t bytes, bool weighed = false) : left_(bytes), weighed_(weighed) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    uint64_t left() const { return left_.load(std::memory_order_relaxed); }
    // True once the budget ran out while shared: the opening gives nothing.
    bool spoiled() const { return spoiled_.load(std::memory_order_relaxed); }
    // Whether each stream's re-creation is weighed against what it saves.
    bool weighed() const { return weighed_; }

    // Takes n bytes; when fewer are left, takes all of them (the work was
    // done) and returns false.
    bool take(uint64_t n);
    // Takes all that is left: a stream stopped at the budget.
    void exhaust();

    // The budget of the opening running on this thread; null outside one.
    static Budget* current();

private:
    friend class Sharing;
    void ran_out();

    std::atomic<uint64_t> left_;
    const bool weighed_;
    std::atomic<bool> spoiled_{false};
    std::atomic<unsigned> shared_{0};
};

// Makes `budget` the current one on this thread for a scope.
class BudgetScope {
public:
    explicit BudgetScope(Budget* budget);
    ~BudgetScope();
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    Budget* previous_;
};

// Marks a budget (when there is one) shared for a scope: the walk's items
// take from it in an order that timing decides.
class Sharing {
public:
    explicit Sharing(Budget* budget);
    ~Sharing();
    Sharing(const Sharing&) = delete;
    Sharing& operator=(const Sharing&) = delete;

private:
    Budget* budget_;
};

// open() run as an opening of `len` bytes with a budget of its own, made
// current on this thread (`weighed` as for Budget); nothing when the budget
// was spoiled.
template <class Open>
std::optional<Parts> within_budget(uint64_t len, Open&& open, bool weighed = false) {
    Budget budget(opening_budget(len), weighed);
    BudgetScope scope(&budget);
    std::optional<Parts> parts = open();
    if (budget.spoiled()) return std::nullopt;
    return parts;
}

// Whether the current opening affords the raw deflate stream at the start
// of `stream`, whose engines may inflate `limit` bytes: it is inflated
// without being kept (reflate::skim) within that limit and the budget left,
// and the plain bytes made are taken from the budget whatever comes of
// them. False for a stream that is damaged, has more blocks than
// reflate::blocks_allowed (which the engines would hold at a few hundred
// bytes each) or inflates past either bound: no engine could record it
// within them, so none is run. Always true outside a budget, where the
// walks open as they always have.
bool affords(View stream, uint64_t limit);
// The same for a stream found in `stream`'s bytes, whose limit they set.
inline bool affords(View stream) { return affords(stream, plain_text_limit(stream.size())); }

}  // namespace zarn::deflate
