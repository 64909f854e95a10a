// Search answers printed by their debug form in test failures.
#pragma once

#include <ostream>

#include "hash_chain_holder.h"

namespace kovrin::hash_chain_holder {
inline void PrintTo(const MatchResult& r, std::ostream* os) { *os << r.debug_string(); }
}  // namespace kovrin::hash_chain_holder
