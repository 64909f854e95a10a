// Decoding statistics: counters per model component and the decoding time.
#include "metrics.h"

#include <utility>

namespace ostvan {

void Metrics::record(ModelComponent c, uint64_t bits, uint64_t compressed) {
    auto& s = map_[c];
    s.total_bits += bits;
    s.total_compressed += compressed;
}

// The nanosecond sum is taken in 64 bits and whole seconds are carried over: 700000000 + 500000000
// adds one second and leaves nanos_ at 200000000.
void Metrics::add_time(uint64_t seconds, uint32_t nanoseconds) {
    uint64_t n = uint64_t{nanos_} + nanoseconds;
    seconds_ += seconds + n / 1000000000u;
    nanos_ = static_cast<uint32_t>(n % 1000000000u);
}

// Merges through record and add_time, so nanoseconds carry over the same way; `other` is then
// reset, so merging it again adds nothing.
void Metrics::merge_from(Metrics&& other) {
    for (const auto& [c, s] : other.map_) record(c, s.total_bits, s.total_compressed);
    add_time(other.seconds_, other.nanos_);
    other = Metrics();
}

Metrics Metrics::drain() { return std::exchange(*this, Metrics()); }

}  // namespace ostvan
