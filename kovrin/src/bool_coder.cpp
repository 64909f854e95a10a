// VP8's boolean coder over adaptive two-count contexts.
#include "bool_coder.h"

#include <array>

namespace kovrin::bool_coder {

namespace {

const std::array<uint8_t, 65536>& prob_table() {
    static const std::array<uint8_t, 65536> table = [] {
        std::array<uint8_t, 65536> t{};
        for (uint32_t c0 = 0; c0 < 256; ++c0)
            for (uint32_t c1 = 0; c1 < 256; ++c1) {
                uint32_t p = c1 == 0 ? 1 : 256 * c0 / (c0 + c1);
                // Clamping keeps the probability in 1..255, so split stays between 1 and range − 1
                // when range is 128..255.
                t[c0 * 256 + c1] = static_cast<uint8_t>(p < 1 ? 1 : p > 255 ? 255 : p);
            }
        return t;
    }();
    return table;
}

// Left shifts that bring a range of 1..255 into 128..255.
inline uint32_t norm_shift(uint32_t range) { return static_cast<uint32_t>(__builtin_clz(range)) - 24; }

}  // namespace

// Looks up the value from a table built once on first use; for example, c0 = 3 and c1 = 1 give
// 256·3/4 = 192.
uint8_t prob(uint8_t c0, uint8_t c1) { return prob_table()[uint32_t{c0} * 256 + c1]; }

void VP8Writer::put(bool bit, uint8_t probability) {
    // A 0 bit takes the lower split values and a 1 bit the rest; for example, range 255 at
    // probability 128 gives split 1 + (254·128 >> 8) = 128.
    const uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
    if (bit) {
        low_ += split;
        range_ -= split;
    } else {
        range_ = split;
    }
    normalise();
}

void VP8Writer::normalise() {
    const uint32_t shift = norm_shift(range_);
    range_ <<= shift;
    // While low still has more free bits than the shift, it shifts in place; otherwise a byte is
    // completed and written out.
    if (free_ > shift) {
        low_ <<= shift;
        free_ -= shift;
    } else {
        byte_out(shift);
    }
}

void VP8Writer::byte_out(uint32_t shift) {
    // A bit above the window means the addition carried into bytes already written.
    if ((low_ >> (32 - free_)) & 1) {
        // The carry walks back through trailing 0xFF bytes.
        size_t i = buf_.size();
        while (i > 0 && buf_[i - 1] == 0xFF) buf_[--i] = 0;
        if (i > 0) ++buf_[i - 1];
    }
    buf_.push_back(static_cast<uint8_t>(low_ >> (24 - free_)));
    low_ = ((low_ << free_) & 0xFFFFFF) << (shift - free_);
    free_ = free_ + 8 - shift;
}

void VP8Writer::finish(std::vector<uint8_t>& out) {
    // Halving the range and normalising pushes low's remaining bits out as bytes until low is
    // zero.
    while (low_ != 0) {
        range_ = 1 + (range_ >> 1);
        normalise();
    }
    out.insert(out.end(), buf_.begin(), buf_.end());
    buf_.clear();
}

VP8Reader::VP8Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {
    refill();
    get(128);
}

void VP8Reader::refill() {
    const uint32_t room = 64 - count_;
    if (room >= 8 && !end_) {
        const size_t want = room / 8;
        const size_t have = bytes_.size() - pos_;
        if (have == 0) {
            end_ = true;
        } else {
            const size_t n = want < have ? want : have;
            uint64_t word = 0;
            for (size_t i = 0; i < n; ++i) word |= uint64_t{bytes_[pos_ + i]} << (56 - 8 * i);
            pos_ += n;
            value_ |= word >> count_;
        }
    }
    // count_ grows even past the end of the bytes, so the missing bits read as zeros.
    count_ += room & ~7u;
}

bool VP8Reader::get(uint8_t probability) {
    if (count_ < 8) refill();
    const uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
    // split is aligned to the top byte of the 64-bit window, which is where value_'s unread bits
    // start.
    const uint64_t big = uint64_t{split} << 56;
    bool bit;
    if (value_ >= big) {
        bit = true;
        value_ -= big;
        range_ -= split;
    } else {
        bit = false;
        range_ = split;
    }
    const uint32_t shift = norm_shift(range_);
    value_ <<= shift;
    range_ <<= shift;
    count_ -= shift;
    return bit;
}

}  // namespace kovrin::bool_coder
