// Encoder of coded-block payloads (version 9, and the older version 8 form):
// turns one block's LZ parse, its sequences and literal bytes, into the
// sub-header and five sections, choosing raw or entropy-coded form for each
// section by an integer estimate of its coded size.
//
// The estimates and tie breaks decide the written bytes, so they are fixed:
// the same parse and the same kept tables always give the same payload.
//
// Entropy tables may pass from one block to the next of a run (`Tables`):
// a block then uses the previous block's Huffman literal table or its three
// tANS count tables without storing them again. The decoder keeps its copies
// under the same rules, so encoder and decoder agree on what is available.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bytes.h"
#include "huff8.h"
#include "huffman.h"
#include "ldm.h"
#include "tans.h"

namespace zarn::v7_encode {

// One step of a block's parse: `ll` literals, then `ml` bytes copied from
// `off` bytes back. Every block's list ends with one literals-only sequence
// (ml = 0, off = 0) carrying the literals after the last match.
struct Sequence {
    uint32_t ll = 0;
    uint32_t ml = 0;
    uint32_t off = 0;

    bool operator==(const Sequence&) const = default;
};

// The extras word of a row: the sequence's extra bits from bit 0 up (LL,
// then ML, then OF), and their total count in the top bits.
inline constexpr unsigned EXTRA_COUNT_SHIFT = 57;
inline constexpr uint64_t EXTRA_BITS_MASK = (uint64_t{1} << EXTRA_COUNT_SHIFT) - 1;
// Extra bits one sequence may carry: a decoder takes them with one 64-bit load.
inline constexpr unsigned MAX_EXTRA_BITS = 57;

inline constexpr size_t LL_ALPHABET = 38;
inline constexpr size_t ML_ALPHABET = 54;
inline constexpr size_t OF_ALPHABET = 30;
inline constexpr size_t OF_ALPHABET_V8 = 26;

inline constexpr const char* kSequenceBound = "sequence length beyond the block bound";
inline constexpr const char* kTableCovers = "table covers the data";
inline constexpr const char* kFreshTableCovers = "fresh table covers the data";
inline constexpr const char* kCountsSum = "normalized counts sum to L";

// The repeat offsets rep0, rep1, rep2 while a block's sequences are coded;
// every block starts from FIRST_REPS.
using Reps = std::array<uint32_t, 3>;
inline constexpr Reps FIRST_REPS = {1, 4, 8};

// A sequence as the section coder takes it.
struct Row {
    uint8_t ll = 0;
    uint8_t ml = 0;
    uint8_t of = 0;
    uint64_t extras = 0;

    unsigned extra_bits() const { return static_cast<unsigned>(extras >> EXTRA_COUNT_SHIFT); }
    bool operator==(const Row&) const = default;
};

namespace detail {

// Codes of the short lengths, which have irregular code tables; longer ones
// follow a power-of-two rule.
struct SmallCode {
    uint8_t code;
    uint8_t bits;
    uint32_t base;
};
extern const std::array<SmallCode, 64> LL_SMALL;   // by literal length
extern const std::array<SmallCode, 128> ML_SMALL;  // by match length - 3

inline unsigned floor_log2(uint32_t v) { return 31u - static_cast<unsigned>(std::countl_zero(v)); }

}  // namespace detail

// The row of sequence (ll, ml, off) under the repeat offsets `reps`, which it
// moves on as the decoder will. The closing sequence (ml = 0) gets ML and OF
// code 0 and leaves the repeats alone. After no literals a repeat match is
// written with the rotated code (the block's repeat-rotation flag).
inline Row make_row(uint32_t ll, uint32_t ml, uint32_t off, Reps& reps) {
    Row r;
    uint32_t ll_bits, ll_extra;
    if (ll < 64) {
        const detail::SmallCode c = detail::LL_SMALL[ll];
        r.ll = c.code;
        ll_bits = c.bits;
        ll_extra = ll - c.base;
    } else {
        const unsigned k = detail::floor_log2(ll);
        r.ll = static_cast<uint8_t>(19 + k);
        ll_bits = k;
        ll_extra = ll - (uint32_t{1} << k);
    }

    uint32_t ml_bits, ml_extra;
    const uint32_t d = (ml < 3 ? 3 : ml) - 3;
    if (d < 128) {
        const detail::SmallCode c = detail::ML_SMALL[d];
        r.ml = c.code;
        ml_bits = c.bits;
        ml_extra = d - c.base;
    } else {
        const unsigned k = detail::floor_log2(d);
        r.ml = static_cast<uint8_t>(36 + k);
        ml_bits = k;
        ml_extra = d - (uint32_t{1} << k);
    }

    uint32_t of_bits = 0, of_extra = 0;
    if (ml == 0) {
        r.of = 0;
    } else if (off == reps[0]) {
        r.of = ll == 0 ? 2 : 0;
    } else if (off == reps[1]) {
        r.of = ll == 0 ? 0 : 1;
        reps = {reps[1], reps[0], reps[2]};
    } else if (off == reps[2]) {
        r.of = ll == 0 ? 1 : 2;
        reps = {reps[2], reps[0], reps[1]};
    } else {
        const unsigned k = detail::floor_log2(off);
        r.of = static_cast<uint8_t>(3 + k);
        of_bits = k;
        of_extra = off - (uint32_t{1} << k);
        reps = {off, reps[0], reps[1]};
    }

    r.extras = uint64_t{ll_extra} | uint64_t{ml_extra} << ll_bits | uint64_t{of_extra} << (ll_bits + ml_bits) |
               uint64_t{ll_bits + ml_bits + of_bits} << EXTRA_COUNT_SHIFT;
    return r;
}

// Per-thread working lists of the encoder: the block's rows (four lists of
// equal length, entry i belonging to sequence i) and the tANS coder's work
// space. Kept between blocks so that their capacity is reused.
struct EncScratch {
    std::vector<uint8_t> ll_codes;
    std::vector<uint8_t> ml_codes;
    std::vector<uint8_t> of_codes;
    std::vector<uint64_t> extras;
    std::vector<uint32_t> tans_work;

    size_t rows() const { return ll_codes.size(); }

    void clear_rows() {
        ll_codes.clear();
        ml_codes.clear();
        of_codes.clear();
        extras.clear();
    }

    // Room for the rows of a block of `block_len` bytes: every match covers
    // at least 4 bytes, plus the closing row.
    void reserve_for(size_t block_len);

    void push(const Row& r) {
        ll_codes.push_back(r.ll);
        ml_codes.push_back(r.ml);
        of_codes.push_back(r.of);
        extras.push_back(r.extras);
    }
};

// A reference-counted pointer to a value that nobody changes once made, so
// that copies of kept tables share it across blocks and threads. (Not
// std::shared_ptr: its control blocks bring run-time type information of
// std types, which the shared library would export despite hidden
// visibility.)
template <class T>
class Shared {
public:
    Shared() = default;

    template <class... Args>
    static Shared make(Args&&... args) {
        Shared s;
        s.box_ = new Box(std::forward<Args>(args)...);
        return s;
    }

    Shared(const Shared& o) noexcept : box_(o.box_) {
        if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Shared(Shared&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
    Shared& operator=(Shared o) noexcept {
        std::swap(box_, o.box_);
        return *this;
    }
    ~Shared() { release(); }

    void reset() noexcept {
        release();
        box_ = nullptr;
    }

    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }
    const T* get() const { return box_ ? &box_->value : nullptr; }
    explicit operator bool() const { return box_ != nullptr; }
    // The same value, not merely an equal one.
    bool operator==(const Shared& o) const { return box_ == o.box_; }

private:
    struct Box {
        template <class... Args>
        explicit Box(Args&&... args) : value(std::forward<Args>(args)...) {}
        std::atomic<uint32_t> refs{1};
        const T value;
    };

    void release() noexcept {
        if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
    }

    Box* box_ = nullptr;
};

// The tANS encode tables of the LL, ML and OF codes.
using SeqEncodeTables = std::array<tans::EncodeTable, 3>;

// Entropy tables kept between consecutive blocks of one run. The data behind
// the pointers is never changed once made, so copies of a Tables share it
// freely; a block replaces pointers instead. An empty Tables starts a run.
struct Tables {
    // The encoder form of the last Huffman literal table.
    Shared<huff8::Codes> literal_codes;
    // The normalised counts of the last tANS tables (38, 54 and 30 entries).
    Shared<std::vector<uint16_t>> ll_counts;
    Shared<std::vector<uint16_t>> ml_counts;
    Shared<std::vector<uint16_t>> of_counts;
    // Encode tables of those counts, built on first reuse.
    Shared<SeqEncodeTables> encode_tables;
    // The code lengths of the last Huffman literal table.
    std::optional<huffman::Lengths> literal_lengths;

    bool has_counts() const { return ll_counts && ml_counts && of_counts; }

    // The encode tables of the kept counts, which must be present; built and
    // cached on the first call after the counts changed.
    const SeqEncodeTables& seq_enc();

    void drop_counts() {
        ll_counts.reset();
        ml_counts.reset();
        of_counts.reset();
        encode_tables.reset();
    }
};

// Histogram of code bytes (each below 64) into `counts`, which it overwrites.
void hist8(std::array<uint32_t, 64>& counts, std::span<const uint8_t> codes);

// Appends a tANS count table: the symbol count n, then per count its bit
// length in 4 bits and, from length 2 on, the bits below its top bit.
void write_tans_table(std::span<const uint16_t> counts, size_t n, Bytes& out);

// Appends the payload of a block whose rows are in `scratch` (one per
// sequence) and whose literal bytes are `literals`. `compact` selects the
// version 9 form; without it the version 8 form is written. `tables` is
// updated for the next block of the run.
void encode_block_coded(std::span<const uint8_t> literals, uint32_t tag, Tables& tables, EncScratch& scratch,
                        bool compact, Bytes& payload);

// Turns `sequences` into rows in `scratch` (starting from the repeat offsets
// 1, 4, 8), then appends the payload as encode_block_coded does.
void encode_block_with(std::span<const Sequence> sequences, std::span<const uint8_t> literals, uint32_t tag,
                       Tables& tables, EncScratch& scratch, bool compact, Bytes& payload);


// ------------------------------------------------------------ double hash

// Hash tables of the greedy finder of the max levels: one keyed on 8 bytes,
// one on 5, each entry a position's low 24 bits under an 8-bit tag from its
// hash. One set per thread serves every call on it; a call uses a
// power-of-two prefix of each table sized to its input.
struct DfastTables {
    static constexpr uint32_t MAX_LONG_BITS = 17;
    static constexpr uint32_t MAX_SHORT_BITS = 16;
    static constexpr uint32_t MIN_BITS = 10;
    // Farthest distance of a table candidate: the extras of a row stay
    // within their 57 bits for any block of at most 256 KiB.
    static constexpr uint64_t MAX_DISTANCE = 0x7FFFFF;

    std::vector<uint32_t> long_tab;
    std::vector<uint32_t> short_tab;
    uint32_t lb = MAX_LONG_BITS;
    uint32_t sb = MAX_SHORT_BITS;

    DfastTables() : long_tab(size_t{1} << MAX_LONG_BITS), short_tab(size_t{1} << MAX_SHORT_BITS) {}

    // Sizes the tables for a buffer of n bytes and empties the part in use.
    void prepare(size_t n);

    // Enters every position p of [start, end) with p + 8 <= end, later
    // positions overwriting earlier ones.
    void seed_range(const uint8_t* src, size_t len, size_t start, size_t end);
};

// Greedy parse of the block [from, from + block_len) of src[0, n): appends
// its literal bytes to `literals` and writes its rows (the matches, then the
// closing literals-only row) into `scratch`, exactly as encode_block_with
// would make them from the same sequences. Matches may reach before `from`,
// into earlier blocks or history, and never run past the block's end. `far`
// lists long-distance matches by position (possibly empty); `reps` are the
// repeat offsets, which the caller sets to FIRST_REPS per block.
void find_sequences_dfast_far(const uint8_t* src, size_t n, size_t from, size_t block_len, DfastTables& tables,
                              std::span<const ldm::Far> far, Reps& reps, Bytes& literals, EncScratch& scratch);

}  // namespace zarn::v7_encode
