// The binary arithmetic decoder of a partition's coded stream (the boolean
// decoder of VP8, in a 64-bit window), the adaptive decision model `Branch`
// and the multi-bit reads the coefficient model builds on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "metrics.h"
#include "ostvan_error.h"

namespace ostvan {

// Probability of a 0 outcome in 256ths, indexed by a branch's counts
// (zeros * 256 + ones).
extern const std::array<uint8_t, 65536> PROB_LOOKUP;

// One adaptive binary decision: the high byte counts 0 outcomes, the low byte
// 1 outcomes; neither falls below 1. A model's branch storage is initialised
// by filling it with bytes of value 1.
struct Branch {
    uint16_t counts = 0x0101;

    uint8_t probability() const { return PROB_LOOKUP[counts]; }
    void record(bool bit) {
        unsigned zeros = counts >> 8, ones = counts & 0xFF;
        unsigned& c = bit ? ones : zeros;
        unsigned& o = bit ? zeros : ones;
        if (c < 255) {
            ++c;
        } else if (o != 1) {
            c = 129;
            o = (o + 1) >> 1;
        }
        counts = static_cast<uint16_t>(zeros << 8 | ones);
    }
};

// Where a partition's bytes come from, one after another.
class PacketSource {
public:
    static constexpr size_t kFailed = static_cast<size_t>(-1);
    virtual ~PacketSource() = default;
    // Up to n bytes into dst; 0 at the end of the data (and for ever after),
    // kFailed with `error` set when the source broke.
    virtual size_t read(uint8_t* dst, size_t n, IoError& error) = 0;
};

class VPXBoolReader {
public:
    // Loads the window; a first byte of 0x80 or more is code 7. The source
    // is borrowed for the reader's life. Past the end of its data the stream
    // reads as zero bits, at most `implied_limit` bytes of them: a top-up
    // beyond fails with code 3 ("failed to fill whole buffer").
    static Result<VPXBoolReader> create(PacketSource& source, uint64_t implied_limit = UINT64_MAX,
                                        Location where = Location::here());

    Result<bool> decode_bit(Branch& branch) {
        if ((value_ & kLow56) == 0) OSTVAN_TRY(top_up());
        const uint64_t split = 1 + ((((range_ >> 56) - 1) * branch.probability()) >> 8);
        const uint64_t big = split << 56;
        const bool bit = value_ >= big;
        if (bit) {
            value_ -= big;
            range_ -= big;
        } else {
            range_ = big;
        }
        const int shift = __builtin_clzll(range_);
        value_ <<= shift;
        range_ <<= shift;
        branch.record(bit);
        return bit;
    }

    // A k-bit number, most significant bit first, through branches[1 .. 2^k - 1].
    Result<unsigned> decode_tree(Branch* branches, unsigned k);
    // Unary length 0..11 through branches[0..10].
    Result<unsigned> decode_exponent(Branch* branches);
    // +1 for outcome 1, -1 for outcome 0.
    Result<int> decode_sign(Branch& branch);
    // The `count` bits below a magnitude's leading 1, bit i read with
    // per_position[i], from bit count - 1 down to 0.
    Result<uint32_t> decode_residual_bits(Branch* per_position, unsigned count);

    Metrics& metrics() { return metrics_; }
    // Bytes of data read from the source so far (not the zeros past its end).
    uint64_t data_bytes() const { return data_; }

private:
    static constexpr uint64_t kLow56 = (uint64_t{1} << 56) - 1;
    explicit VPXBoolReader(PacketSource& source) : source_(&source) {}
    // Refills whole bytes below the valid bits and moves the marker down.
    Status top_up(Location where = Location::here());
    // Counts the zero bytes that stand in for data past the end.
    Status imply(size_t bytes, Location where);

    // The stream's unread bits at the top, then a marker 1 bit, then zeros.
    uint64_t value_ = 0;
    // r * 2^56, r in 128..255 between decisions.
    uint64_t range_ = uint64_t{128} << 56;
    PacketSource* source_;
    uint64_t data_ = 0;
    // Zero bytes supplied so far past the end of the data, and their limit.
    uint64_t implied_ = 0;
    uint64_t implied_limit_ = UINT64_MAX;
    Metrics metrics_;
};

// The value of exponent e, sign and residual bits (e = 0: 0).
inline int16_t assemble_value(unsigned e, int sign, uint32_t residual) {
    if (e == 0) return 0;
    const int magnitude = (1 << (e - 1)) + static_cast<int>(residual);
    return static_cast<int16_t>(sign * magnitude);
}

}  // namespace ostvan
