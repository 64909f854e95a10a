// The binary range coder under the coefficient model: adaptive bit models,
// the encoder (LZMA's byte output with its cache byte and carry) and the
// decoder. Every stored model stream depends on this arithmetic exactly.
//
// An encoder, a decoder and the models they update belong to one band and
// one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "bytes.h"

namespace zarn::jpg {

// The probability that the next bit is 1, in 1/65536, and how many updates
// it has seen (saturating at 255). The count is 16 bits wide although 8
// would do: a store through an 8-bit field may alias anything, and would
// make the coders reload their state from memory after every update.
struct BitModel {
    uint16_t p = 32768;
    uint16_t count = 0;
};

// Adaptation rates by update count: floor(131072 / (2n + 3)).
inline constexpr std::array<uint32_t, 256> RATE = [] {
    std::array<uint32_t, 256> r{};
    for (uint32_t n = 0; n < 256; ++n) r[n] = 131072 / (2 * n + 3);
    return r;
}();

// The share of the range a model gives to a 1; the clamp keeps both
// outcomes possible however far `p` has drifted.
inline uint32_t bound_of(uint32_t range, const BitModel& m) {
    const uint32_t p = m.p < 32 ? 32 : (m.p > 65504 ? 65504 : m.p);
    return (range >> 16) * p;
}

// The highest probability any model reaches from the fresh state (32768,
// count 0) by updates: the rates shrink too fast for `p` to climb past it,
// while it does fall to 0. A test walks every reachable state.
inline constexpr uint32_t kHighestReachable = 65391;

// bound_of for models that only ever changed by `update`: their `p` never
// passes kHighestReachable, so the upper clamp never applies, and the
// decoder saves its compare on every decision.
inline uint32_t bound_of_updated(uint32_t range, const BitModel& m) {
    static_assert(kHighestReachable <= 65504);
    const uint32_t p = m.p < 32 ? 32 : m.p;
    return (range >> 16) * p;
}

// RATE beside the next update count, so that an update reads its rate and
// its saturated next count with one index instead of comparing.
struct Step {
    uint32_t rate, next;
};
inline constexpr std::array<Step, 256> STEP = [] {
    std::array<Step, 256> s{};
    for (uint32_t n = 0; n < 256; ++n) s[n] = {RATE[n], n < 255 ? n + 1 : 255};
    return s;
}();

// update for a bit given as all ones (1) or all zeros (0).
inline void update_with(BitModel& m, uint32_t ones) {
    const uint32_t p = m.p;
    const Step& step = STEP[m.count];
    const uint32_t t = (ones >> 16) - p;
    m.p = static_cast<uint16_t>(p + ((step.rate * t) >> 16));
    m.count = static_cast<uint16_t>(step.next);
}

inline void update(BitModel& m, uint32_t bit) {
    const uint32_t p = m.p;
    const Step& step = STEP[m.count];
    const uint32_t t = (bit ? 65535u : 0u) - p;
    m.p = static_cast<uint16_t>(p + ((step.rate * t) >> 16));
    m.count = static_cast<uint16_t>(step.next);
}

namespace coder {

class Encoder {
public:
    Encoder();
    void encode_bit(BitModel& model, uint32_t bit) {
        reserve(2);
        encode_bit_in_room(model, bit);
    }
    // One bit at probability one half.
    void encode_direct(uint32_t bit) {
        reserve(1);
        encode_direct_in_room(bit);
    }
    // Moves bits 24-31 of `low` to the output, where a later carry may
    // still change the bytes written.
    void shift_low() {
        reserve(1);
        shift_in_room();
    }

    // The same where `reserve` has made room for the bytes they write: the
    // block loop asks once per block, and its coder's state then stays in
    // registers, with no call on the way to the output.
    //
    // For decisions the caller branches on as well: the two branches on
    // the bit are one.
    void encode_bit_in_room(BitModel& model, uint32_t bit) {
        const uint32_t bound = bound_of(range_, model);
        if (bit) {
            range_ = bound;
        } else {
            low_ += bound;
            range_ -= bound;
        }
        update(model, bit);
        if (range_ < (1u << 24)) [[unlikely]]
            normalize();
    }
    // encode_bit_in_room without a branch on the bit, for decisions whose
    // bit only goes into a value (tree nodes, signs): the bit is known, but
    // it is as uncertain to the branch predictor as it is to the model.
    void encode_bit_select_in_room(BitModel& model, uint32_t bit) {
        const uint32_t bound = bound_of(range_, model);
        // All ones for a 1.
        const uint32_t ones = 0u - static_cast<uint32_t>(bit != 0);
        low_ += bound & ~ones;
        range_ = range_ - bound + ((2 * bound - range_) & ones);
        update_with(model, ones);
        if (range_ < (1u << 24)) [[unlikely]]
            normalize();
    }
    // Without a branch on the bit either.
    void encode_direct_in_room(uint32_t bit) {
        const uint32_t before = range_;
        range_ >>= 1;
        low_ += range_ & (static_cast<uint32_t>(bit != 0) - 1u);
        if (before < (1u << 25)) {
            range_ <<= 8;
            shift_in_room();
        }
    }
    // Writes bits 24-31 of `low` and adds the carry above them to the bytes
    // already written. Only a carry into a 0xFF byte goes further back, and
    // never past the first byte, which stays 0: every decision narrows the
    // interval the encoder started with, and that one ends below 2^32.
    // This is the format's cache byte and held-back 0xFF bytes, resolved as
    // they come instead of when the next other byte is written.
    void shift_in_room() {
        const uint32_t top = static_cast<uint32_t>(low_ >> 24);
        uint8_t* const before = next_ - 1;
        const uint32_t with_carry = *before + (top >> 8);
        *before = static_cast<uint8_t>(with_carry);
        if (with_carry > 0xFF) [[unlikely]]
            carry_back(before);
        *next_++ = static_cast<uint8_t>(top);
        low_ = (low_ << 8) & 0xFFFFFFFF;
    }
    // Room for the next n bytes.
    void reserve(size_t n) {
        if (static_cast<size_t>(end_ - next_) < n) [[unlikely]]
            grow(n);
    }
    // The most one block of the coefficient model makes: at most 1036
    // modelled decisions of at most two bytes each (the bound leaves at
    // least 1/2048 of the range) and 512 direct ones of at most one.
    static constexpr size_t kBlockBytes = 4096;
    // The stream; the encoder is done.
    Bytes finish();

private:
    // At most twice: a decision leaves at least 1/2048 of a range of 2^24
    // or more.
    void normalize() {
        do {
            range_ <<= 8;
            shift_in_room();
        } while (range_ < (1u << 24));
    }
    // The carry out of a 0xFF byte that became 0x00 at `at`.
    static void carry_back(uint8_t* at) {
        while (++*--at == 0) {
        }
    }
    // Out of line and on the buffer alone, so that the encoder's own
    // state never has its address taken and stays in registers.
    struct Cursor {
        uint8_t *next, *end;
    };
    static Cursor grow(Bytes& buffer, Cursor at, size_t n);
    void grow(size_t n) {
        const Cursor c = grow(*buffer_, {next_, end_}, n);
        next_ = c.next;
        end_ = c.end;
    }
    // On the heap: moving the encoder keeps the cursors valid.
    std::unique_ptr<Bytes> buffer_;
    uint8_t* next_;
    uint8_t* end_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
};

}  // namespace coder

namespace model {

// Reads a stream back; bytes past its end read as zeros and nothing fails.
// Borrows the stream's bytes.
class Dec {
public:
    explicit Dec(std::span<const uint8_t> data)
        : next_(data.data() + std::min<size_t>(data.size(), 5)), end_(data.data() + data.size()) {
        for (size_t i = 1; i <= 4; ++i) code_ = code_ << 8 | (i < data.size() ? data[i] : 0);
    }
    // `model` only ever changed by `update` (every context set does).
    // For decisions the caller branches on: the branch here is the same
    // as the caller's, predicted together.
    uint32_t decode_bit(BitModel& model) { return bit<false>(model); }
    // decode_bit without a branch on the bit, for decisions whose bit only
    // goes into a value (tree nodes, signs): a branch there would be
    // mispredicted as often as the bit is uncertain.
    uint32_t decode_bit_select(BitModel& model) { return bit_select<false>(model); }
    uint32_t decode_direct() { return direct<false>(); }

    // The same where `reserve` has made room for the bytes they read: the
    // block loop asks once per block, and its decisions then read with no
    // check for the end, one register fewer in the loop.
    uint32_t decode_bit_in_room(BitModel& model) { return bit<true>(model); }
    uint32_t decode_bit_select_in_room(BitModel& model) { return bit_select<true>(model); }
    uint32_t decode_direct_in_room() { return direct<true>(); }
    // Room for the next kBlockBytes reads, which one block of the
    // coefficient model makes at most whatever the stream holds: the block
    // loop's shape caps its decisions, not the bytes. Near the end the
    // bytes left move to a tail buffer, whose zeros after them stand for
    // the bytes past the end; once the cursor is past the first
    // kBlockBytes of the tail, every byte from there on is such a zero,
    // and it goes back to them.
    void reserve() {
        if (static_cast<size_t>(end_ - next_) < kBlockBytes) [[unlikely]] {
            if (tail_) {
                next_ = tail_.get() + kBlockBytes;
            } else {
                tail_ = std::make_unique<uint8_t[]>(2 * kBlockBytes);
                if (next_ != end_) std::memcpy(tail_.get(), next_, static_cast<size_t>(end_ - next_));
                next_ = tail_.get();
                end_ = next_ + 2 * kBlockBytes;
            }
        }
    }
    static constexpr size_t kBlockBytes = coder::Encoder::kBlockBytes;
    uint32_t code() const { return code_; }

private:
    template <bool kInRoom>
    uint32_t bit(BitModel& model) {
        const uint32_t bound = bound_of_updated(range_, model);
        uint32_t bit = 1;
        if (code_ < bound) {
            range_ = bound;
        } else {
            bit = 0;
            code_ -= bound;
            range_ -= bound;
        }
        update(model, bit);
        if (range_ < (1u << 24)) [[unlikely]]
            normalize<kInRoom>();
        return bit;
    }
    template <bool kInRoom>
    uint32_t bit_select(BitModel& model) {
        const uint32_t bound = bound_of_updated(range_, model);
        // All ones when code < bound (a 1), from the borrow.
        const uint64_t diff = uint64_t{code_} - bound;
        const uint32_t ones = static_cast<uint32_t>(diff >> 32);
        code_ = static_cast<uint32_t>(diff) + (bound & ones);
        range_ = range_ - bound + ((2 * bound - range_) & ones);
        update_with(model, ones);
        if (range_ < (1u << 24)) [[unlikely]]
            normalize<kInRoom>();
        return ones & 1;
    }
    template <bool kInRoom>
    uint32_t direct() {
        const uint32_t before = range_;
        range_ >>= 1;
        uint32_t bit = 1;
        if (code_ >= range_) {
            bit = 0;
            code_ -= range_;
        }
        if (before < (1u << 25)) {
            range_ <<= 8;
            code_ = code_ << 8 | next_byte<kInRoom>();
        }
        return bit;
    }
    // At most twice: a decision leaves at least 1/2048 of a range of 2^24
    // or more.
    template <bool kInRoom>
    void normalize() {
        do {
            range_ <<= 8;
            code_ = code_ << 8 | next_byte<kInRoom>();
        } while (range_ < (1u << 24));
    }
    // A cursor and an end rather than a span and an index: one register
    // fewer where the end is checked.
    template <bool kInRoom>
    uint8_t next_byte() {
        if constexpr (kInRoom)
            return *next_++;
        else
            return next_ < end_ ? *next_++ : 0;
    }
    const uint8_t* next_;
    const uint8_t* end_;
    uint32_t range_ = 0xFFFFFFFF;
    uint32_t code_ = 0;
    // On the heap: moving the decoder keeps the cursors valid.
    std::unique_ptr<uint8_t[]> tail_;
};

}  // namespace model
}  // namespace zarn::jpg
