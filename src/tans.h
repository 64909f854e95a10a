// Table-based asymmetric numeral system coder (tANS) for the LL, ML and OF
// code sections of coded blocks: table size 1024, alphabets of at most 64
// symbols, eight interleaved streams or one.
//
// A stream runs forward: the decoder's initial state in 10 bits, then for
// each symbol in order the bits that the decoder adds to the state's base
// after emitting it, least significant bit first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bits.h"
#include "bytes.h"
#include "error.h"

namespace zarn::tans {

inline constexpr uint32_t TABLE_LOG = 10;
inline constexpr uint32_t L = 1u << TABLE_LOG;
inline constexpr size_t MAX_SYMBOLS = 64;
inline constexpr size_t STREAMS = bits::STREAMS;
// Odd, so that stepping by it visits every table position once.
inline constexpr uint32_t SPREAD_STEP = 643;

// Scales a histogram of the first n (1..64) symbols to counts summing to L;
// every present symbol keeps at least 1, the most frequent one (the lowest on
// ties) takes the rounding remainder. An empty histogram gives all of L to
// symbol 0.
std::vector<uint16_t> normalize(std::span<const uint32_t> hist, size_t n);

struct SymbolTransform {
    // (k << 16) - (c << k) with k = 10 - floor(log2 c): added to a state in
    // [L, 2L), its top half is the number of bits the state sheds.
    uint32_t bits_delta = 0;
    // cum - c: maps the shed state (in [c, 2c)) to the symbol's entries.
    int32_t state_delta = 0;
};

struct EncodeTable {
    std::vector<uint16_t> state;          // L entries of L + position
    std::vector<SymbolTransform> symbol;  // 256, by symbol

    // None when n is 0 or above 64 or the counts do not sum to L.
    static std::optional<EncodeTable> build(std::span<const uint16_t> counts, size_t n);
};

// Appends the tANS streams of `m` symbols (each with a nonzero count in the
// table) in `layout`, with the layout's sub-stream table. `work` is scratch
// of the caller's, reused between calls.
void encode8_into(const uint8_t* symbols, size_t m, const EncodeTable& table, std::vector<uint32_t>& work,
                  bits::Layout layout, Bytes& out);

// Appends the version 8/9 count table of n symbols: the byte n, then per
// symbol its bit length w in 4 bits and, from w = 2 on, the count's w - 1
// low bits (the top bit is implied); least significant bit first.
void write_counts(std::span<const uint16_t> counts, size_t n, Bytes& out);

// One 64-bit entry per decoder state: nb (bits 0-7), symbol (8-15),
// 2^nb - 1 (16-31), base of the next state (32-63). A table built here keeps
// base + any nb bits below L, so decoding never leaves the table.
struct DecodeTable {
    std::array<uint64_t, L> entry{};

    // False (contents unspecified) when n is 0 or above 64 or the counts do
    // not sum to L.
    static bool rebuild(DecodeTable& t, std::span<const uint16_t> counts, size_t n);
};

// The stream decoders pick a BMI2 kernel at run time where the processor has
// it; setting this makes them use the portable kernel (the results are the
// same). For tests and benchmarks, set before any decoding thread starts.
extern bool force_portable;

// Decodes m symbols into code rows: symbol i goes to out[(i % 8) + (i / 8) *
// row]. Eight streams, or stream 0 alone with `one_stream`. `out_len` is the
// room at `out`. True when a stream was overrun.
bool decode8_rows_with(const DecodeTable& table, const bits::Streams& streams, size_t m, size_t row,
                       bool one_stream, uint8_t* out, size_t out_len);

// Decodes three single streams side by side (LL, ML, OF), each of m symbols,
// into columns +0, +8 and +16 of the code rows. True when any was overrun.
bool decode_single3(const DecodeTable& ll, const DecodeTable& ml, const DecodeTable& of, const bits::Stream& s_ll,
                    const bits::Stream& s_ml, const bits::Stream& s_of, size_t m, size_t row, uint8_t* out,
                    size_t out_len);

}  // namespace zarn::tans

namespace zarn::v7_decode {

inline constexpr const char* kV7TableTruncated = "v7: table truncated";
inline constexpr const char* kV7TableSymbolCount = "v7: table symbol count";
inline constexpr const char* kV8TableTruncated = "v8: table truncated";
inline constexpr const char* kV8TableCountWidth = "v8: table count width";

// Reads the count table at the start of a tANS code section of `size` bytes
// into counts[0..alphabet) (which the caller has zeroed); symbols the table
// leaves out keep 0. Returns the bytes the table occupies.
Result<size_t> tans_counts(const uint8_t* section, size_t size, bool v8, size_t alphabet,
                           std::array<uint16_t, tans::MAX_SYMBOLS>& counts);

}  // namespace zarn::v7_decode
