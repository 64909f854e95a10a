// The context-mixing coder of the cold level: a bitwise model (eleven hashed
// contexts with nonstationary bit histories, a match model, two mixers and two
// adaptive probability maps) driving a 32-bit binary arithmetic coder with
// 12-bit probabilities.
//
// Encoder and decoder run the same model code in the same order, so every
// table value and every rounding below is part of the payload format.
//
// A payload has no header and no length: the caller keeps the raw length
// (and a checksum, since damaged payloads simply decode to wrong bytes).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bytes.h"

namespace zarn::cm {

inline constexpr uint32_t K1 = 0x9E3779B1u;  // 2654435761
inline constexpr uint32_t K2 = 0x2F0B3E7Du;  // 789266045

constexpr uint32_t f(uint32_t x) { return x ^ (x >> 15); }

namespace squash {

// The logistic function sampled every 128 steps of the stretched domain.
inline constexpr std::array<int32_t, 33> T = {
    1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,  310,  488,  747,  1101, 1546, 2047,
    2549, 2994, 3348, 3607, 3785, 3901, 3975, 4024, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};

// A stretched value (logit, 8 fraction bits) to a 12-bit probability.
constexpr int32_t at(int32_t d) {
    if (d > 2047) return 4095;
    if (d < -2047) return 0;
    const int32_t w = d & 127;
    const int32_t i = (d >> 7) + 16;
    return (T[static_cast<size_t>(i)] * (128 - w) + T[static_cast<size_t>(i) + 1] * w + 64) >> 7;
}

}  // namespace squash

// The nonstationary bit-history states of lpaq1 and the PAQ8 compressors:
// next state after a 0, next state after a 1, zeros counted, ones counted.
// State 0 is "nothing seen"; 253 to 255 never occur.
extern const std::array<std::array<uint8_t, 4>, 256> NEX;

// Table size exponent for a chunk of n bytes: the bit length of max(n, 1),
// kept within 16 to 21.
constexpr unsigned table_bits(uint64_t n) {
    const unsigned len = static_cast<unsigned>(std::bit_width(n > 0 ? n : uint64_t{1}));
    return len < 16 ? 16 : len > 21 ? 21 : len;
}

// Bytes a Predictor allocates for a chunk of n bytes (the bucket tables, the
// match table and the large APM), not counting the history, which is the
// caller's buffer.
size_t model_bytes(uint64_t n);

// Hash slot of the match model for the 7 bytes p[0..6], oldest first.
uint32_t match_slot(const uint8_t* p, unsigned bits);

inline constexpr size_t kContexts = 11;
inline constexpr size_t kInputs = 13;  // the contexts, the match model, the bias
inline constexpr size_t kRowStride = 16;  // mixer rows padded for aligned loads

// A zero-filled block straight from the system: its pages are zeroed when
// first touched, so a model sized for a long chunk costs little on a short
// one. Blocks that will be touched all over may ask for huge pages, since the
// model's reads are random.
class ZeroBlock {
public:
    ZeroBlock(size_t size, bool huge);
    ~ZeroBlock();
    ZeroBlock(const ZeroBlock&) = delete;
    ZeroBlock& operator=(const ZeroBlock&) = delete;

    uint8_t* data() const { return data_; }

private:
    void* map_ = nullptr;
    size_t map_len_ = 0;
    uint8_t* data_ = nullptr;  // at least 64-byte aligned
};

// The bucket tables of all eleven contexts in one block: context k owns
// 2^B buckets of 16 bytes (a check byte, then the states of the 15 nodes of
// one nibble's bit tree; node 1 doubles as replacement priority).
class Histories {
public:
    // Huge pages pay only when most buckets will be touched.
    Histories(unsigned bits, bool huge);

    uint8_t* table(size_t k) { return mem_.data() + (k << (bits_ + 4)); }
    uint32_t mask() const { return mask_; }
    unsigned bits() const { return bits_; }
    // The bucket of context k for this key, found or freshly claimed.
    uint8_t* find(size_t k, uint32_t key);
    void prefetch(size_t k, uint32_t key) const;

private:
    ZeroBlock mem_;  // aligned, so the 3 probes of a key share a cache line
    unsigned bits_;
    uint32_t mask_;
};

// The model. The same object drives both directions: read p(), code a bit,
// then update() with that bit. The bytes coded so far are read from the
// caller's buffer `history`: before the eighth bit of byte i is passed to
// update(), history[i] must hold that byte (the encoder's input, or the
// decoder's output written as it goes).
class Predictor {
public:
    Predictor(uint64_t n, const uint8_t* history);
    Predictor(const Predictor&) = delete;
    Predictor& operator=(const Predictor&) = delete;

    // Probability (12 bits) that the next bit is a 1.
    int p() const { return p_; }
    void update(int y);

    // Recomputes the byte contexts after the eighth bit of byte c; update()
    // calls it.
    void end_byte(uint32_t c);

    // Current match length (for tests: lengths of 32 and above all act alike,
    // and a fresh match reports at most 32).
    uint32_t match_length() const { return len_; }

private:
    void rebucket(uint32_t base);
    void read_contexts();
    void predict();
    uint32_t key(size_t k, uint32_t base) const;
    template <bool Commit>
    void byte_contexts(uint32_t c, uint32_t* h);
    void speculate(uint32_t c);

    Histories hist_;
    const uint8_t* bytes_;
    uint64_t pos_ = 0;  // history length

    alignas(64) int32_t w1_[1024][kRowStride] = {};
    alignas(64) int32_t w2_[256][kRowStride] = {};
    alignas(64) int32_t x_[kRowStride] = {};
    uint32_t sm_[kContexts][256];
    uint32_t msm_[128];
    uint16_t apm1_[256 * 33];
    ZeroBlock apm2_mem_;
    ZeroBlock match_mem_;
    uint16_t* apm2_;
    uint32_t* match_;

    uint8_t* bucket_[kContexts] = {};
    uint8_t state_[kContexts] = {};
    uint32_t h_[kContexts] = {};
    uint32_t slot_ = 1;

    uint32_t c0_ = 1;
    uint32_t bits_ = 0;
    uint32_t c4_ = 0;
    uint32_t c8_ = 0;
    uint32_t apm_hash_ = 0;  // h ^ (h >> 15) of the last three bytes
    uint32_t word_ = 0, prev_word_ = 0, str_hash_ = 0, key_hash_ = 0;
    bool in_str_ = false;
    uint64_t line_start_ = 0, prev_line_start_ = 0;
    uint64_t ptr_ = 0;
    uint32_t len_ = 0;
    uint32_t expected_ = 0;
    int match_idx_ = -1;

    int32_t* row1_ = nullptr;
    int32_t* row2_ = nullptr;
    int32_t pr1_ = 0, pr2_ = 0;
    uint16_t* a1_ = nullptr;  // the two entries each APM read
    uint16_t* a2_ = nullptr;
    int p_ = 2048;
};

// Appends the payload of `in` to `out`. Cannot fail. The model takes
// model_bytes(in.size()) bytes while it runs.
void encode(std::span<const uint8_t> in, Bytes& out);

// Decodes exactly out.size() bytes from `payload`. A damaged or short
// payload (missing bytes read as zeros) gives wrong bytes, which only the
// caller's checksum can tell; decoding stops early, returning false, once
// it has read well past the payload's end, which no payload the encoder
// wrote makes it do. Allocates model_bytes(out.size()) and nothing in
// proportion to the payload.
bool decode(std::span<const uint8_t> payload, std::span<uint8_t> out);

}  // namespace zarn::cm
