// The ultra level's match finder: an optimal parser over a block of up to
// 256 KiB, its match state, and the split of a parsed block into segments.
//
// The parser is a dynamic programme over the block's positions under a bit
// price model (1/256 bit units): at each position it offers a literal step
// and the matches found from the repeat offsets, a 3-byte head table, a
// binary-tree match finder and the long-distance matches of the whole
// input. Prices come from symbol statistics: on the first block of a call
// from the block's own bytes and fixed priors, refined by a second parse;
// on later blocks from statistics carried over and halved at every block.
// Prices, tie breaks and carried statistics decide the compressed bytes, so
// they are fixed.
//
// The match state is a forest of binary search trees over the input's
// positions, keyed by a hash of 4 bytes, plus a 3-byte head table.
// Inserting a position walks its tree from the root and can collect, on the
// way, earlier positions that share ever longer prefixes with it: match
// candidates of strictly increasing length.
//
// One state belongs to each thread and serves every call on it; it is sized
// and emptied at the start of every call, and never shrinks. An undo log
// lets the parser take back what one parse inserted, so that a second parse
// of the same block sees the same history as the first. The undo is partial
// by design (see `undo`): the tables come back exactly, the tree only for
// the nodes the log names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bytes.h"
#include "ldm.h"
#include "v7_encode.h"
#include "v7_format.h"

namespace zarn::v7_ultra {

// Empty hash, head or child slot.
inline constexpr uint32_t NONE = 0xFFFFFFFF;
// Farthest distance a candidate may reach back.
inline constexpr uint32_t MAX_DISTANCE = 0x7FFFFF;
// Nodes visited by one walk at most.
inline constexpr unsigned MAX_WALK_NODES = 64;
inline constexpr size_t HEAD_ENTRIES = 65536;
// The history a call inserts before its start position at most.
inline constexpr uint64_t MAX_HISTORY = 8388608;
inline constexpr uint32_t HASH_MUL = 0x9E3779B1;

// Symbol statistics of a parse: literal bytes, then LL, ML and OF codes
// (the coded-block alphabets of 38, 54 and 30 codes).
struct Stats {
    static constexpr size_t LITERALS = 256;
    static constexpr size_t LL = 38;
    static constexpr size_t ML = 54;
    static constexpr size_t OF = 30;
    static constexpr size_t SIZE = LITERALS + LL + ML + OF;
    // Where each group starts in `counts`.
    static constexpr size_t LL_AT = LITERALS;
    static constexpr size_t ML_AT = LL_AT + LL;
    static constexpr size_t OF_AT = ML_AT + ML;

    std::array<uint32_t, SIZE> counts{};

    // The statistics of a parse result: every literal byte, every sequence's
    // LL code and, for matches, its ML code and its OF code under the repeat
    // offsets followed from `reps` (codes 0-2 unrotated, whatever the
    // literal length).
    static Stats of(std::span<const v7_encode::Sequence> seqs, std::span<const uint8_t> literals,
                    const v7_encode::Reps& reps);

    bool operator==(const Stats&) const = default;
};

// Prices in 1/256 bit of the same 378 symbols, in the same order.
struct Prices {
    std::array<uint32_t, Stats::SIZE> prices{};

    uint32_t literal(uint8_t b) const { return prices[b]; }
    uint32_t ll(unsigned code) const { return prices[Stats::LL_AT + code]; }
    uint32_t ml(unsigned code) const { return prices[Stats::ML_AT + code]; }
    uint32_t of(unsigned code) const { return prices[Stats::OF_AT + code]; }

    // Prices from counts: the code groups add fixed prior counts, the
    // literals take `literal_prior` instead when `stats` holds no literal.
    static Prices of(const Stats& stats, std::span<const uint32_t, 256> literal_prior);
};

// Prior counts of the LL, ML and OF codes, added to the counts of a parse
// before pricing so that codes not seen yet are not priced as impossible.
extern const std::array<uint32_t, Stats::LL> LL_PRIOR;
extern const std::array<uint32_t, Stats::ML> ML_PRIOR;
extern const std::array<uint32_t, Stats::OF> OF_PRIOR;

// One position of the parser's dynamic programme: the cheapest known way to
// reach it from the block start, and the repeat offsets after that way.
struct ParseNode {
    uint32_t price = 0;
    uint32_t match_len = 0;    // 0: the last step was a literal
    uint32_t offset = 0;       // of that match
    uint32_t literal_run = 0;  // literals since the last match
    uint32_t rep0 = 0;
    uint32_t rep1 = 0;
    uint32_t rep2 = 0;
};

struct Candidate {
    uint32_t len = 0;
    uint32_t dist = 0;

    bool operator==(const Candidate&) const = default;
};

// What one walk overwrote in the two tables.
struct UndoEntry {
    uint32_t hash_index = 0;
    uint32_t hash_prev = 0;
    uint32_t head_index = 0;
    uint32_t head_prev = 0;
};

struct WalkResult {
    // The farthest source end of any compared string (at least p).
    uint64_t high = 0;
    // With collect: the length of the candidate list's last entry (2 when
    // the list is empty); 0 without collect.
    uint32_t best = 0;
};

// Table sizes for an input of n bytes.
unsigned hash_bits_for(uint64_t n);
uint64_t window_for(uint64_t n);

// Keys of the 4 bytes at a position, read as a little-endian u32.
inline uint32_t tree_hash(uint32_t v, uint32_t shift) { return (v * HASH_MUL) >> shift; }
inline uint32_t head_hash(uint32_t v) { return ((v & 0xFFFFFF) * HASH_MUL) >> 16; }

struct UltraState {
    std::vector<uint32_t> hash;  // tree roots, 2^hb entries
    uint32_t shift = 20;         // 32 - hb
    std::vector<uint32_t> tree;  // two child slots per node: smaller, larger
    uint32_t mask = 0;           // window - 1
    std::vector<uint32_t> head;  // latest position per 3-byte hash
    uint64_t mark = 0;           // next position to insert
    std::vector<Candidate> candidates;
    std::vector<UndoEntry> undo_log;

    // Long agreements found by earlier comparisons, by distance: bytes
    // [start, end) equal those `dist` earlier, and byte `end` (if inside the
    // input) differs. A later comparison on the same diagonal inside such a
    // run knows its length without reading the bytes again, which keeps two
    // long identical copies from costing a full comparison per position.
    struct Agreement {
        uint64_t dist = 0;
        uint64_t start = 0;
        uint64_t end = 0;
    };
    static constexpr size_t AGREEMENTS = 4;
    // Shorter agreements are not worth remembering (tests set this beyond
    // any length to compare against plain comparison).
    uint64_t agreement_min = 256;
    std::array<Agreement, AGREEMENTS> agreements{};

    // When nonzero, a parse that takes a match at least this long leaves
    // the match's inside out of the trees: only its first and last
    // SKIP_EDGE positions are inserted. Deltas set it, where such matches
    // are copies of the base whose positions the base itself already
    // offers; `clear` resets it, so plain coding never skips. The skipped
    // positions leave `undo` short as the skips inside runs do.
    static constexpr uint64_t SKIP_EDGE = 64;
    uint32_t skip_inside = 0;
    // Nodes one walk visits at most; `clear` sets MAX_WALK_NODES.
    unsigned walk_nodes = MAX_WALK_NODES;

    // The parser's storage, kept here so that it lives as long as the state.
    std::vector<ParseNode> nodes;
    bool has_saved_stats = false;
    Stats saved_stats;

    // A fresh state: head table of 65536 empty entries, everything else
    // empty until `clear`.
    static std::unique_ptr<UltraState> create();

    // Prepares the state for an input of n bytes: sizes and empties the
    // tables and the tree, rewinds the insertion mark to 0 and forgets the
    // saved statistics. The lists are left to their users.
    void clear(uint64_t n);

    // Inserts position p (p + 4 <= n) into its tree. With collect, appends
    // candidates of length at most limit - p to `candidates`, each longer
    // than the list's last; with record, logs the table entries it
    // overwrites for `undo`.
    WalkResult walk(const uint8_t* src, uint64_t n, uint64_t p, uint64_t limit, bool record, bool collect);

    // Equal leading bytes of the strings at cur and p (cur < p), at most
    // tail, the first `known` of them known to agree.
    uint64_t agreement_len(const uint8_t* src, uint64_t p, uint64_t cur, uint64_t known, uint64_t tail);

    // Inserts from the mark up to (at least) q. Inside a long
    // self-overlapping match the mark jumps to 8 bytes before the farthest
    // compared end, so runs cost a handful of walks instead of one each.
    // Every inserted position needs 4 readable bytes, so q + 3 <= n.
    void insert_until(const uint8_t* src, uint64_t n, uint64_t q, bool record);

    // Takes back the logged walks, newest first: the tables get their
    // logged entries back and the child slots of nodes mark-1, mark-2, ...
    // (one per entry) are emptied; the mark moves back by the entry count.
    // Nodes skipped over by `insert_until` are not accounted for, so after
    // a parse with skips the mark ends that many positions past where the
    // parse began, and older nodes keep the links the walks gave them.
    void undo();
};

// A block handed to the parser must fit one coded block and the input.
inline constexpr const char* kBlockBounds =
    "assertion failed: block_len <= MAX_BLOCK_SIZE && block_start + block_len <= input.len()";
// Candidates from this far back or more cost so many offset bits that they
// are kept short (a whole sequence must fit in 57 extra bits).
inline constexpr uint32_t FAR_OFFSET = uint32_t{1} << 23;
inline constexpr uint32_t FAR_MATCH_CAP = 130;
// Candidates longer than this are taken at once, without searching inside.
inline constexpr uint32_t FORCE_LEN = 255;

// Parses the block [from, from + block_len) of src (n bytes, the part before
// `from` being history) into `seqs` and `literals`, both emptied first,
// with the carried statistics of `state`: the first block of a call (saved
// statistics absent) is parsed twice, the second time with the prices of
// the first result; later blocks once, with the saved statistics, which are
// then halved and topped up with the block's own. `reps` are the repeat
// offsets the block starts from (FIRST_REPS, as the encoder starts every
// block); `far` are the long-distance matches of the whole input, ordered
// by position (empty for small inputs). The list ends with one
// literals-only entry, also when it carries no literal.
void find_sequences_ultra_far(const uint8_t* src, uint64_t n, uint64_t from, uint64_t block_len,
                              UltraState& state, const v7_encode::Reps& reps, std::span<const ldm::Far> far,
                              std::vector<v7_encode::Sequence>& seqs, Bytes& literals);

inline void find_sequences_ultra_far(const uint8_t* src, uint64_t n, uint64_t from, uint64_t block_len,
                                     UltraState& state, const v7_encode::Reps& reps, const ldm::Matches& far,
                                     std::vector<v7_encode::Sequence>& seqs, Bytes& literals) {
    find_sequences_ultra_far(src, n, from, block_len, state, reps, std::span<const ldm::Far>(far.list), seqs,
                             literals);
}

// One parse of the block with fixed prices. With `record` the match state
// logs what the parse inserts, for `UltraState::undo`.
void parse(const uint8_t* src, uint64_t n, uint64_t from, uint64_t block_len, UltraState& state,
           const v7_encode::Reps& reps, const Prices& prices, bool record, std::span<const ldm::Far> far,
           std::vector<v7_encode::Sequence>& seqs, Bytes& literals);

// ---------------------------------------------------------------- segments

// Adds the literal bytes and the sequences' codes to `stats`, every match
// counted as a new offset (a segment's repeat offsets are not known here).
void add_stats(Stats& stats, std::span<const v7_encode::Sequence> seqs, std::span<const uint8_t> literals);

// Estimated coded size of the counts in Q16 bits: each group's empirical
// entropy times its symbol count.
uint64_t stats_cost(const Stats& stats);

// Where separate entropy tables pay, by estimated entropy alone: indices of
// the sequences that start a new segment, strictly between 0 and
// seqs.size(), increasing. Cuts that a segment's fresh repeat offsets could
// not code are left out (see safe_cuts).
std::vector<uint64_t> split_points(std::span<const v7_encode::Sequence> seqs, std::span<const uint8_t> literals);

// split_points without that last check: the cuts the statistics choose.
std::vector<uint64_t> entropy_cuts(std::span<const v7_encode::Sequence> seqs, std::span<const uint8_t> literals);

// Every segment restarts its repeat offsets at FIRST_REPS, so a match that
// was a repeat of the block-wide parse may need its full offset inside a
// segment, and with long literal and match lengths that can exceed the
// extra bits one sequence may carry. Returns `cuts` (increasing) without
// every cut whose segment, replayed from fresh repeat offsets, would hold
// such a sequence; the block as one segment always codes, as the parser
// keeps to the bound under its own repeat offsets.
std::vector<uint64_t> safe_cuts(std::span<const v7_encode::Sequence> seqs, std::span<const uint64_t> cuts);

// The widest row, in extra bits, of seqs coded as one block from FIRST_REPS.
unsigned widest_row(std::span<const v7_encode::Sequence> seqs);

}  // namespace zarn::v7_ultra
