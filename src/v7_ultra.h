// Match state of the ultra level's optimal parser: a forest of binary search
// trees over the input's positions, keyed by a hash of 4 bytes, plus a
// 3-byte head table. Inserting a position walks its tree from the root and
// can collect, on the way, earlier positions that share ever longer prefixes
// with it: match candidates of strictly increasing length.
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
#include <vector>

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

// Symbol statistics of a parse: literal bytes, then LL, ML and OF codes.
struct Stats {
    static constexpr size_t LITERALS = 256;
    static constexpr size_t LL = 38;
    static constexpr size_t ML = 54;
    static constexpr size_t OF = 30;
    static constexpr size_t SIZE = LITERALS + LL + ML + OF;

    std::array<uint32_t, SIZE> counts{};
};

// One position of the parser's dynamic programme.
struct ParseNode {
    uint32_t price = 0;
    uint32_t match_len = 0;
    uint32_t offset = 0;
    uint32_t literal_run = 0;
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

}  // namespace zarn::v7_ultra
