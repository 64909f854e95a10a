// The tests' own boolean encoder (the VP8 encoder of RFC 6386 section 7),
// started as after one 0 decision at probability 128 from range 255: bottom
// 0, range 128, 24 bits before the first byte. It keeps its own adaptive
// counts, so it shares nothing with the decoder under test.
#pragma once

#include <cstdint>
#include <vector>

namespace ostvan::test {

// Two counts, zeros seen and ones seen, both starting at 1.
struct Counts {
    unsigned zeros = 1, ones = 1;

    unsigned prob() const { return 256 * zeros / (zeros + ones); }
    void update(bool bit) {
        unsigned& k = bit ? ones : zeros;
        unsigned& o = bit ? zeros : ones;
        if (k < 255) {
            ++k;
        } else if (o > 1) {
            k = 129;
            o -= o / 2;
        }
    }
};

class BoolEncoder {
public:
    void put(bool bit, unsigned prob) {
        const uint32_t split = 1 + (((range_ - 1) * prob) >> 8);
        if (bit) {
            bottom_ += split;
            range_ -= split;
        } else {
            range_ = split;
        }
        normalize();
    }
    void put(bool bit, Counts& c) {
        put(bit, c.prob());
        c.update(bit);
    }
    // Halves the range until nothing is pending; the decoder reads the bits
    // left out as zeros.
    std::vector<uint8_t> finish() {
        while (bottom_ != 0) {
            range_ = 1 + (range_ >> 1);
            normalize();
        }
        return out_;
    }

private:
    void normalize() {
        while (range_ < 128) {
            range_ <<= 1;
            if (bottom_ & (uint32_t{1} << 31)) add_one();
            bottom_ <<= 1;
            if (--bit_count_ == 0) {
                out_.push_back(static_cast<uint8_t>(bottom_ >> 24));
                bottom_ &= (uint32_t{1} << 24) - 1;
                bit_count_ = 8;
            }
        }
    }
    void add_one() {
        size_t i = out_.size();
        while (i > 0 && out_[i - 1] == 0xFF) out_[--i] = 0;
        if (i > 0) ++out_[i - 1];
    }

    uint32_t bottom_ = 0;
    uint32_t range_ = 128;
    int bit_count_ = 24;
    std::vector<uint8_t> out_;
};

}  // namespace ostvan::test
