// The opening's budget: taking from it, carrying it across threads, and the
// test a deflate stream passes before any engine holds it.
#include "budget.h"

#include <algorithm>

#include "../reflate/mod.h"

namespace zarn::deflate {

namespace {

thread_local Budget* t_current = nullptr;
std::atomic<uint64_t> test_budget{0};

}  // namespace

uint64_t opening_budget(uint64_t len) {
    const uint64_t set = test_budget.load(std::memory_order_relaxed);
    return set ? set : inflated_limit(len);
}

void set_opening_budget_for_tests(uint64_t bytes) { test_budget.store(bytes, std::memory_order_relaxed); }

Budget* Budget::current() { return t_current; }

bool Budget::take(uint64_t n) {
    uint64_t left = left_.load(std::memory_order_relaxed);
    while (n <= left)
        if (left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed)) return true;
    ran_out();
    return false;
}

void Budget::exhaust() { ran_out(); }

void Budget::ran_out() {
    left_.store(0, std::memory_order_relaxed);
    // Serially the stream that ran out is simply refused, and the next ones
    // find nothing left. Shared, it is whichever came last: the amounts
    // taken depend on the input alone, so their sum passes the budget
    // whatever the order, and the whole opening is given up.
    if (shared_.load(std::memory_order_relaxed) != 0) spoiled_.store(true, std::memory_order_relaxed);
}

BudgetScope::BudgetScope(Budget* budget) : previous_(t_current) { t_current = budget; }
BudgetScope::~BudgetScope() { t_current = previous_; }

Sharing::Sharing(Budget* budget) : budget_(budget) {
    if (budget_) budget_->shared_.fetch_add(1, std::memory_order_relaxed);
}
Sharing::~Sharing() {
    if (budget_) budget_->shared_.fetch_sub(1, std::memory_order_relaxed);
}

bool affords(View stream, uint64_t own) {
    Budget* budget = Budget::current();
    if (!budget) return true;
    if (budget->spoiled()) return false;
    const uint64_t limit = std::min(own, budget->left());
    const reflate::Skim k = reflate::skim(stream.data(), stream.size(), limit);
    const bool taken = budget->take(k.plain);
    // Stopped by the budget rather than by its own limit: nothing is left
    // for any stream after it.
    if (k.end == reflate::Skim::End::PastLimit && limit < own) budget->exhaust();
    return taken && k.end == reflate::Skim::End::Whole;
}

}  // namespace zarn::deflate
