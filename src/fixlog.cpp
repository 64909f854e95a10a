/*
 * Builds the FRAC and COST tables at compile time from log2_q16.
 */
#include "fixlog.h"

namespace zarn::fixlog {

namespace {

constexpr std::array<uint16_t, 256> make_frac() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) t[i] = static_cast<uint16_t>(log2_q16(256 + i) - (uint64_t{8} << 16));
    return t;
}

constexpr std::array<uint32_t, 1025> make_cost() {
    std::array<uint32_t, 1025> t{};
    // COST[1] = 655360 (ten bits) and COST[1024] = 0; COST[0] stays 0 because the loop starts at
    // 1.
    for (uint32_t n = 1; n <= 1024; ++n) t[n] = static_cast<uint32_t>((uint64_t{10} << 16) - log2_q16(n));
    return t;
}

}  // namespace

constexpr std::array<uint16_t, 256> FRAC = make_frac();
constexpr std::array<uint32_t, 1025> COST = make_cost();

}  // namespace zarn::fixlog
