// Hash chains: for every hash value the positions seen so far, newest first,
// as a deflate encoder's match finder keeps them. Positions are 16-bit table
// positions relative to `total_shift`, renumbered as the stream goes on so
// that streams of any length fit; every position a deflate distance can reach
// survives a renumbering.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "hash_algorithm.h"
#include "kovrin_error.h"

namespace kovrin::hash_chain {

// The most positions one insertion may add.
inline constexpr uint32_t MAX_UPDATE_HASH_BATCH = 384;
// An insertion whose table position reaches RESHIFT_AT first renumbers all
// positions down by RESHIFT.
inline constexpr uint32_t RESHIFT = 32256;
inline constexpr uint32_t RESHIFT_AT = 65032;
// `total_shift` of a new chain: the first byte of a stream is table position 8.
inline constexpr uint32_t INITIAL_TOTAL_SHIFT = uint32_t(-8);

// Zeroed 64-byte-aligned memory for `arrays` arrays of 65536 table positions.
class TableBlock {
public:
    explicit TableBlock(size_t arrays);
    uint16_t* data() const { return block_.get(); }

private:
    struct Free {
        void operator()(uint16_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint16_t, Free> block_;
};

// A view of one head array and the chain of 65536 table positions each
// (0 = none). For an inserted position p, chain[p] < p. A table keeps either
// `chain`, one link per position, or `links`, the next four positions of
// the chain packed nearest first in 16-bit lanes (lane k = chain followed
// k + 1 times), so that a walk's next load waits for every fourth link only:
// the walk is bound by the latency of those dependent loads, not by the work
// per candidate. A new position's links are its predecessor's shifted up by
// one lane under the predecessor itself, which holds while every position
// enters once and the chain is never rewritten behind it.
using Links = uint64_t;
inline constexpr uint32_t LINK_LANES = sizeof(Links) / 2;

struct HashTable {
    uint16_t* head;
    uint16_t* chain = nullptr;
    Links* links = nullptr;
    // The head entries the hash can reach (the others stay 0), which are
    // all that a renumbering lowers.
    uint32_t heads = 65536;

    // The position after p on its chain.
    uint32_t next(uint32_t p) const { return links != nullptr ? uint16_t(links[p]) : chain[p]; }

    // Lowers every position by RESHIFT; those that fall to 0 or below leave
    // the chains.
    void reshift() const;
};

// The candidates of one position, nearest first, as distances.
class ChainIterator {
public:
    ChainIterator(const HashTable& table, uint32_t current, uint32_t start, uint32_t first)
        : table_(table), current_(current), next_(start), first_(first) {}

    // The next candidate's distance, or 0 when the walk is over.
    uint32_t next() {
        if (first_ != 0) {
            const uint32_t d = first_;
            first_ = 0;
            return d;
        }
        if (next_ == 0) return 0;
        const uint32_t d = current_ - next_;
        next_ = table_.next(next_);
        return d;
    }

    // The candidate offered before the chain (0 for none), and the chain's
    // candidates then go from `head()` along `table()` while nonzero, each
    // at distance current() - position: the same walk as next(), for loops
    // that test the distances themselves.
    uint32_t first() const { return first_; }
    uint32_t head() const { return next_; }
    uint32_t current() const { return current_; }
    const HashTable& table() const { return table_; }

private:
    const HashTable& table_;
    uint32_t current_;
    uint32_t next_;
    uint32_t first_;
};

// The number of values `hash` takes, all below it.
template <class Hash>
uint32_t hash_values(const Hash& hash) {
    if constexpr (requires { Hash::kValues; }) return Hash::kValues;
    else if constexpr (requires { hash.values(); }) return hash.values();
    else return 65536;
}

// Table position of a stream position; asserts that it fits in 16 bits.
inline uint32_t table_position(uint32_t stream_position, uint32_t total_shift) {
    const uint32_t t = stream_position - total_shift;
    KOVRIN_ASSERT(t < 65536, "table position out of range");
    return t;
}

// The number of positions of a batch that have a full hash window.
inline uint32_t insertable(size_t bytes, uint32_t length, uint32_t lookahead) {
    if (bytes < lookahead) return 0;
    const size_t whole = bytes - (lookahead - 1);
    return length < whole ? length : uint32_t(whole);
}

// Records positions o to o + n - 1, whose bytes start at `bytes`, newest
// at the head of their hash's chain; each hash is taken whole.
template <class Hash, class Enter>
[[gnu::always_inline]] inline void insert_each(const Hash& hash, uint32_t o, const uint8_t* bytes, uint32_t n, Enter enter) {
    for (uint32_t i = 0; i < n; ++i) enter(o + i, hash(bytes + i));
}

// Whether a position's hash follows from the one before it.
template <class Hash>
constexpr bool rolls() {
    if constexpr (requires { Hash::kRolls; }) return Hash::kRolls;
    return false;
}

// insert_each for a rolling hash, each hash the last one rolled on, with
// `link(i, prev)` linking the batch's i-th position to its chain's former
// head. A match's positions are most of the insertions' work: indexed in 64
// bits from the batch's own links and bytes, no index is widened or offset
// anew for each position.
template <class Hash, class Link>
[[gnu::always_inline]] inline void insert_rolling(const Hash& hash, uint16_t* head, uint32_t o, const uint8_t* bytes,
                                                  uint32_t n, Link link) {
    if (n == 0) return;
    const uint8_t* const entering = bytes + (Hash::N - 1);
    uint32_t h = hash(bytes);
    for (size_t i = 0;;) {
        link(i, head[h]);
        head[h] = uint16_t(o + i);
        if (++i == n) return;
        h = Hash::roll(h, entering[i]);
    }
}

// Inlined into the chains' update_hash: most insertions are of one
// position, so the call would cost as much as the work.
template <class Hash>
[[gnu::always_inline]] inline void insert_positions(const HashTable& t, const Hash& hash, uint32_t o, const uint8_t* bytes, uint32_t n) {
    KOVRIN_ASSERT(n == 0 || o + n <= 65536, "table position out of range");
    uint16_t* const head = t.head;
    if (Links* const links = t.links) {
        // Position 0 is never inserted, so links[0] is 0 and an empty head
        // gives empty links.
        if constexpr (rolls<Hash>()) {
            insert_rolling(hash, head, o, bytes, n, [batch = links + o, links](size_t i, uint16_t prev) {
                batch[i] = Links(links[prev] << 16 | prev);
            });
            return;
        }
        insert_each(hash, o, bytes, n, [head, links](uint32_t p, uint32_t h) {
            const uint16_t prev = head[h];
            links[p] = Links(links[prev] << 16 | prev);
            head[h] = uint16_t(p);
        });
        return;
    }
    if constexpr (rolls<Hash>()) {
        insert_rolling(hash, head, o, bytes, n, [batch = t.chain + o](size_t i, uint16_t prev) { batch[i] = prev; });
        return;
    }
    insert_each(hash, o, bytes, n, [head, chain = t.chain](uint32_t p, uint32_t h) {
        chain[p] = head[h];
        head[h] = uint16_t(p);
    });
}

// A chain over one hash function.
template <class Hash>
class HashChainDefault {
public:
    static constexpr uint32_t N = Hash::N;

    // A chain for deep walks keeps `links`; one for a few candidates a
    // position keeps the plain chain, whose insertions touch less memory.
    explicit HashChainDefault(Hash hash = Hash{}, bool deep = true)
        : block_(deep ? 1 + LINK_LANES : 2), hash_(hash) {
        table_.head = block_.data();
        table_.heads = hash_values(hash_);
        // The links take LINK_LANES arrays' room after the head, 64-byte aligned.
        if (deep) table_.links = reinterpret_cast<Links*>(block_.data() + 65536);
        else table_.chain = block_.data() + 65536;
    }

    // Inserts `length` positions from `position`, whose bytes start `bytes`
    // (to the end of the plain text); positions without a full hash window
    // are left out.
    [[gnu::always_inline]] void update_hash(std::span<const uint8_t> bytes, uint32_t position, uint32_t length) {
        KOVRIN_ASSERT(length <= MAX_UPDATE_HASH_BATCH, "hash batch too long");
        if (int32_t(position - total_shift_) >= int32_t(RESHIFT_AT)) {
            table_.reshift();
            total_shift_ += RESHIFT;
        }
        const uint32_t o = table_position(position, total_shift_);
        insert_positions(table_, hash_, o, bytes.data(), insertable(bytes.size(), length, N));
    }

    // The candidates for the position OFFSET bytes after the cursor, whose
    // bytes start at `at` and whose stream position is `position`. At offset
    // 1 the cursor itself is not yet inserted, so it comes first (distance 1)
    // when its hash is the same.
    template <uint32_t OFFSET>
    ChainIterator iterate(const uint8_t* at, uint32_t position) const {
        static_assert(OFFSET <= 1);
        const uint32_t t = table_position(position + OFFSET, total_shift_);
        const uint32_t h = hash_(at + OFFSET);
        uint32_t first = 0;
        if constexpr (OFFSET == 1) first = hash_(at) == h ? 1 : 0;
        return ChainIterator(table_, t, table_.head[h], first);
    }

    // Starts the loads that a search at `position`, whose N bytes start at
    // `at`, waits for first: its chain's first links and candidate bytes.
    void prefetch(const uint8_t* at, uint32_t position) const {
        const uint32_t t = position - total_shift_;
        if (t >= 65536) return;
        const uint32_t e = table_.head[hash_(at)];
        if (table_.links != nullptr) __builtin_prefetch(table_.links + e);
        else __builtin_prefetch(table_.chain + e);
        // An address only: a prefetch never faults, and the candidate's
        // bytes lie inside the plain text whenever the search reads them.
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) - (t - e)));
    }

    uint32_t hash(const uint8_t* at) const { return hash_(at); }
    uint32_t total_shift() const { return total_shift_; }
    void set_total_shift(uint32_t shift) { total_shift_ = shift; }
    const HashTable& table() const { return table_; }

private:
    TableBlock block_;
    HashTable table_{};
    uint32_t total_shift_ = INITIAL_TOTAL_SHIFT;
    Hash hash_;
};

// libdeflate's finder: a 4-byte chain and a 3-byte head table, both keyed by
// the same table positions. A walk at the cursor offers the 3-byte head first,
// so a position in both may come twice.
class HashChainLibflate4 {
public:
    static constexpr uint32_t N = 4;

    HashChainLibflate4() : block_(4) {
        table4_ = {block_.data(), block_.data() + 65536, nullptr, hash_values(hash4_)};
        table3_ = {block_.data() + 2 * 65536, block_.data() + 3 * 65536, nullptr, hash_values(hash3_)};
    }

    void update_hash(std::span<const uint8_t> bytes, uint32_t position, uint32_t length) {
        KOVRIN_ASSERT(length <= MAX_UPDATE_HASH_BATCH, "hash batch too long");
        if (int32_t(position - total_shift_) >= int32_t(RESHIFT_AT)) {
            table4_.reshift();
            table3_.reshift();
            total_shift_ += RESHIFT;
        }
        const uint32_t o = table_position(position, total_shift_);
        insert_positions(table4_, hash4_, o, bytes.data(), insertable(bytes.size(), length, 4));
        insert_positions(table3_, hash3_, o, bytes.data(), insertable(bytes.size(), length, 3));
    }

    template <uint32_t OFFSET>
    ChainIterator iterate(const uint8_t* at, uint32_t position) const {
        static_assert(OFFSET <= 1);
        const uint32_t t = table_position(position + OFFSET, total_shift_);
        const uint32_t h = hash4_(at + OFFSET);
        uint32_t first = 0;
        if constexpr (OFFSET == 0) {
            const uint32_t e = table3_.head[hash3_(at)];
            first = e != 0 ? t - e : 0;
        } else {
            first = hash4_(at) == h ? 1 : 0;
        }
        return ChainIterator(table4_, t, table4_.head[h], first);
    }

    uint32_t total_shift() const { return total_shift_; }
    void set_total_shift(uint32_t shift) { total_shift_ = shift; }
    const HashTable& table4() const { return table4_; }
    const HashTable& table3() const { return table3_; }

private:
    TableBlock block_;
    HashTable table4_{};
    HashTable table3_{};
    uint32_t total_shift_ = INITIAL_TOTAL_SHIFT;
    hash_algorithm::LibdeflateHash4Fast hash4_;
    hash_algorithm::LibdeflateHash3 hash3_;
};

}  // namespace kovrin::hash_chain
