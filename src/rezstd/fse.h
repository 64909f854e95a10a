// FSE encoding as the reference zstd library does it: normalisation with its rounding, table descriptions, encoding tables, the forward bit writer.
//
// Each step must give the library's bytes for the same counts, failures
// included: a coder that gives up sends the block compressor to another block
// form. Pure functions and caller-owned state; no globals but constant tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "../bytes.h"
#include "../error.h"

namespace zarn::rezstd::fse {

// Normalises counts[0..max_symbol] (summing to total > 0) to 2^table_log.
// -1 marks a probability below one, or 1 instead when use_low_prob is false.
// False when the table log is out of range or the rounding leaves a symbol
// with nothing.
bool normalize_count(int16_t* norm, unsigned table_log, const uint32_t* counts, uint64_t total,
                     unsigned max_symbol, bool use_low_prob);

// The table description of a distribution, or nothing when it is not one or
// does not fit in `capacity` bytes.
std::optional<Bytes> write_ncount(size_t capacity, const int16_t* norm, unsigned max_symbol, unsigned table_log);

// Forward bit writer: bits go in least significant first, whole bytes leave
// as little-endian words into a buffer sized up front for the longest stream
// the caller can write (`bound` bytes), so that hot loops keep the writer in
// registers.
class BitWriter {
public:
    BitWriter(size_t limit, size_t bound) : out_(bound + 8), o_(out_.data()), limit_(limit) {}

    // Adds n bits and flushes once 32 or more are held.
    void add(uint64_t value, unsigned n) {
        put(value, n);
        if (bits_ >= 32) flush();
    }
    // Adds n bits without flushing; at most 56 may be held.
    void put(uint64_t value, unsigned n) {
        acc_ |= (value & ((uint64_t{1} << n) - 1)) << bits_;
        bits_ += n;
    }
    void flush() {
        ZARN_ASSERT(at_ + 8 <= out_.size(), "a bit stream beyond its bound");
        store_u64le(o_ + at_, acc_);
        at_ += bits_ >> 3;
        acc_ = bits_ >= 64 ? 0 : acc_ >> (bits_ & ~7u);
        bits_ &= 7;
    }
    // Adds the end mark and returns the stream; nothing when the bytes
    // written reach limit - 8, as the library's writer then reports overflow.
    std::optional<Bytes> close() {
        add(1, 1);
        flush();
        if (limit_ < 8 || at_ >= limit_ - 8) return std::nullopt;
        out_.resize(at_ + (bits_ > 0));
        return std::move(out_);
    }

private:
    Bytes out_;
    uint8_t* o_;
    size_t at_ = 0;
    uint64_t acc_ = 0;
    size_t limit_;
    uint32_t bits_ = 0;
};

// FSE encoding table for table logs up to 9 and symbols up to 52.
struct CTable {
    std::array<uint16_t, 512> next_state{};
    uint32_t table_log = 0;
    uint32_t max_symbol = 0;
    std::array<int32_t, 53> delta_find_state{};
    std::array<uint32_t, 53> delta_nb_bits{};

    static CTable build(const int16_t* norm, unsigned max_symbol, unsigned table_log);

    // The coding state: 2^table_log + cell.
    uint32_t start(unsigned s) const {
        const uint32_t n = (delta_nb_bits[s] + (1u << 15)) >> 16;
        const uint32_t value = (n << 16) - delta_nb_bits[s];
        return next_state[(value >> n) + delta_find_state[s]];
    }
    void encode(BitWriter& w, uint32_t& x, unsigned s) const {
        const uint32_t n = (x + delta_nb_bits[s]) >> 16;
        w.add(x, n);
        x = next_state[(x >> n) + delta_find_state[s]];
    }
    void finish(BitWriter& w, uint32_t x) const { w.add(x, table_log); }
};

}  // namespace zarn::rezstd::fse
