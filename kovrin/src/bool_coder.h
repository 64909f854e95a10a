// The adaptive binary arithmetic coder of the correction stream: VP8's
// boolean coder (split, normalisation, carry into bytes already written)
// driven by two-count contexts through a fixed probability table. Its
// arithmetic binds stored corrections.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kovrin::bool_coder {

// The probability, in 1/256, that the next bit is 0 after c0 zeros and c1
// ones: 1 when c1 is 0, else floor(256 c0 / (c0 + c1)) within 1..255.
uint8_t prob(uint8_t c0, uint8_t c1);

// Counts of the zeros and ones seen, both 1 at first and never 0; at 255
// a count falls to 129 and halves the other, unless the other is at most 1.
struct VP8Context {
    uint8_t c0 = 1;
    uint8_t c1 = 1;

    uint8_t probability() const { return prob(c0, c1); }
    void record(bool bit) {
        uint8_t& k = bit ? c1 : c0;
        uint8_t& o = bit ? c0 : c1;
        if (k < 255) {
            ++k;
        } else if (o > 1) {
            k = 129;
            o = static_cast<uint8_t>(o - o / 2);
        }
    }
};

class VP8Writer {
public:
    // The state after one 0 bit at probability 128 from range 255: the first
    // byte written stays below 0x80, so a carry never runs past the start.
    VP8Writer() = default;

    void put(bool bit, uint8_t probability);
    void put(bool bit, VP8Context& context) {
        put(bit, context.probability());
        context.record(bit);
    }
    // Flushes what low still holds and appends the bytes to `out`.
    void finish(std::vector<uint8_t>& out);

private:
    void normalise();
    void byte_out(uint32_t shift);

    uint32_t low_ = 0;
    uint32_t range_ = 128;
    uint32_t free_ = 24;
    std::vector<uint8_t> buf_;
};

// Reads past the end of its bytes as zero bits, without limit; it never fails.
class VP8Reader {
public:
    // The bytes must outlive the reader.
    explicit VP8Reader(std::span<const uint8_t> bytes);

    bool get(uint8_t probability);
    bool get(VP8Context& context) {
        const bool bit = get(context.probability());
        context.record(bit);
        return bit;
    }

private:
    void refill();

    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    uint64_t value_ = 0;
    uint32_t range_ = 255;
    uint32_t count_ = 0;
    bool end_ = false;
};

}  // namespace kovrin::bool_coder
