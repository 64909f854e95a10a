// The adaptive binary arithmetic coder that stores the corrections of a
// re-created zlib stream, and the set of models one correction stream uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"

namespace zarn::reflate::coder {

// One adaptive model: the chance of a 1 in units of 1/65536 and how many
// updates it has had, which sets how fast it still moves.
struct Bit {
    uint16_t prob = 32768;
    uint8_t seen = 0;
};

// Elias-gamma models: 0..31 for the unary length, 32..62 for the bits below
// the leading one; the last one is never used.
using Count = std::array<Bit, 64>;

// Values at or above this are never coded by `count`.
inline constexpr uint32_t COUNT_LIMIT = 0x80000000u;

// Encoder and decoder run the same arithmetic on the same models in the same
// order; the bytes written are a stored format, so nothing here may change.
// The split point for the interval [low, high]: never overflows since
// (high - low) >> 16 times a q below 65536 stays under high - low.
inline uint32_t split(uint32_t low, uint32_t high, const Bit& m) {
    uint32_t q = m.prob;
    if (q < 32) q = 32;
    if (q > 65504) q = 65504;
    return low + ((high - low) >> 16) * q;
}

// Keeps the part of [low, high] split at mid that codes b and adapts the
// model (fast at first, settling to steps of 1/128 from the seventh update
// on): the one step the encoder and the decoder must take alike.
inline void take(uint32_t& low, uint32_t& high, uint32_t mid, Bit& m, unsigned b) {
    const unsigned rate = (m.seen < 6 ? m.seen : 6u) + 1;
    if (b) {
        high = mid;
        m.prob = static_cast<uint16_t>(m.prob + ((65535u - m.prob) >> rate));
    } else {
        low = mid + 1;
        m.prob = static_cast<uint16_t>(m.prob - (m.prob >> rate));
    }
    if (m.seen < 7) ++m.seen;
}

// A bit per token is coded: inline, where the calls are.
class Encoder {
public:
    void bit(Bit& m, unsigned b) {
        take(low_, high_, split(low_, high_, m), m, b);
        while (((low_ ^ high_) >> 24) == 0) {
            out_.push_back(static_cast<uint8_t>(high_ >> 24));
            low_ <<= 8;
            high_ = (high_ << 8) | 0xFF;
        }
    }
    // Refuses (codes nothing, returns false) a value of COUNT_LIMIT or more.
    [[nodiscard]] bool count(Count& c, uint32_t v);
    // A k-bit value (k <= 16) over the tree models t[1 .. 2^k - 1].
    void tree(Bit* t, unsigned k, uint32_t v);
    // Ends the stream; the encoder must not be used afterwards.
    Bytes finish();

private:
    uint32_t low_ = 0;
    uint32_t high_ = 0xFFFFFFFFu;
    Bytes out_;
};

// Reads zeros past the end of its input and never fails: damaged input only
// yields other decisions, which the user checks where they matter. The input
// must outlive the decoder.
class Decoder {
public:
    Decoder(const uint8_t* data, size_t size);
    unsigned bit(Bit& m) {
        const uint32_t mid = split(low_, high_, m);
        const unsigned b = code_ <= mid ? 1 : 0;
        take(low_, high_, mid, m, b);
        while (((low_ ^ high_) >> 24) == 0) {
            low_ <<= 8;
            high_ = (high_ << 8) | 0xFF;
            code_ = (code_ << 8) | next();
        }
        return b;
    }
    uint32_t count(Count& c);
    uint32_t tree(Bit* t, unsigned k);

private:
    uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    uint32_t low_ = 0;
    uint32_t high_ = 0xFFFFFFFFu;
    uint32_t code_ = 0;
};

}  // namespace zarn::reflate::coder

namespace zarn::reflate::zlib {

// The 16-bit tree of the distances coded outside a hash chain: the models
// and their order are those of one tree of 2^16 models, but most streams
// code few such distances, so the lower eight levels under each value of
// the upper eight are made only when a distance first reaches them.
class DistanceTree {
public:
    void put(coder::Encoder& e, uint32_t v);
    uint32_t get(coder::Decoder& d);
    // The model at index `node` (1..65535) of the whole tree.
    coder::Bit node(uint32_t node) const;
    static constexpr size_t size() { return size_t{1} << 16; }

private:
    coder::Bit* below(uint32_t high);
    void make_top();
    std::vector<coder::Bit> top_;  // 256 models once any distance is coded
    std::vector<uint16_t> made_;   // 1 + the index in low_; 0 when not made
    std::vector<std::array<coder::Bit, 256>> low_;
};

// A tree of N models, made when it first codes: most correction streams
// code no length and no header at all, and a short stream's models would
// otherwise cost more to set up than its coding.
template <size_t N>
class LazyTree {
public:
    coder::Bit* data() {
        if (v_.empty()) v_.resize(N);
        return v_.data();
    }
    coder::Bit operator[](size_t i) const { return v_.empty() ? coder::Bit{} : v_[i]; }
    static constexpr size_t size() { return N; }

private:
    std::vector<coder::Bit> v_;
};

// Every model of one correction stream, made fresh for each chunk on both
// sides. The big trees live on the heap, made as they first code, the rest
// inline.
struct Models {
    LazyTree<512> lengths;  // 9-bit tree
    DistanceTree distances;
    LazyTree<256> header_bytes;  // 8-bit tree; its 3-bit tree shares models 1..7
    std::array<coder::Bit, 2> token_same;  // by predicted kind: literal, match
    std::array<coder::Bit, 2> token_kind;
    coder::Count chain_index{};
    coder::Count stored_len{};
    coder::Count token_count{};
    coder::Count header_len{};
    coder::Bit len_same;
    coder::Bit dist_same;
    coder::Bit in_chain;
    coder::Bit final_same;
    coder::Bit is_stored;
    coder::Bit count_same;
    coder::Bit type_same;
    coder::Bit header_same;

    Models();
};

}  // namespace zarn::reflate::zlib
