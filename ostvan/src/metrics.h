// Decoding statistics of the partitions, merged and handed out by the reader;
// nothing decides anything by them.
#pragma once

#include <cstdint>
#include <map>

namespace ostvan {

// The parts of the coefficient model that statistics are kept for.
enum class ModelComponent : uint8_t { Dc, NumNonZeros7x7, Coef7x7, NumNonZerosEdge, CoefEdge };

struct ModelComponentStatistics {
    uint64_t total_bits = 0;
    uint64_t total_compressed = 0;
};

class Metrics {
public:
    void record(ModelComponent c, uint64_t bits, uint64_t compressed);
    void add_time(uint64_t seconds, uint32_t nanoseconds);
    // Adds every counter pair and the time of `other`.
    void merge_from(Metrics&& other);
    // Hands the contents out and leaves this record empty.
    Metrics drain();

    const std::map<ModelComponent, ModelComponentStatistics>& components() const { return map_; }
    uint64_t seconds() const { return seconds_; }
    uint32_t nanoseconds() const { return nanos_; }

private:
    std::map<ModelComponent, ModelComponentStatistics> map_;
    uint64_t seconds_ = 0;
    uint32_t nanos_ = 0;
};

}  // namespace ostvan
