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

// A view of one head array and one chain array of 65536 table positions each
// (0 = none). For an inserted position p, chain[p] < p. A table may also
// keep `skip`, the link two steps on (skip[p] = chain[chain[p]]), so that a
// walk's next load waits for every other link only: the walk is bound by
// the latency of those dependent loads, not by the work per candidate.
struct HashTable {
    uint16_t* head;
    uint16_t* chain;
    uint16_t* skip = nullptr;

    // Lowers every position by RESHIFT; those that fall to 0 or below leave
    // the chains.
    void reshift() const;
};

// The candidates of one position, nearest first, as distances.
class ChainIterator {
public:
    ChainIterator(const uint16_t* chain, uint32_t current, uint32_t start, uint32_t first,
                  const uint16_t* skip = nullptr)
        : chain_(chain), skip_(skip), current_(current), next_(start), first_(first) {}

    // The next candidate's distance, or 0 when the walk is over.
    uint32_t next() {
        if (first_ != 0) {
            const uint32_t d = first_;
            first_ = 0;
            return d;
        }
        if (next_ == 0) return 0;
        const uint32_t d = current_ - next_;
        next_ = chain_[next_];
        return d;
    }

    // The candidate offered before the chain (0 for none), and the chain's
    // candidates then go from `head()` through `chain()` while nonzero, each
    // at distance current() - position: the same walk as next(), for loops
    // that test the distances themselves.
    uint32_t first() const { return first_; }
    uint32_t head() const { return next_; }
    uint32_t current() const { return current_; }
    const uint16_t* chain() const { return chain_; }
    // The table's skip links (chain two steps on), or null when it keeps none.
    const uint16_t* skip() const { return skip_; }

private:
    const uint16_t* chain_;
    const uint16_t* skip_;
    uint32_t current_;
    uint32_t next_;
    uint32_t first_;
};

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
// at the head of their hash's chain.
template <class Hash>
void insert_positions(const HashTable& t, const Hash& hash, uint32_t o, const uint8_t* bytes, uint32_t n) {
    KOVRIN_ASSERT(n == 0 || o + n <= 65536, "table position out of range");
    if constexpr (requires { Hash::kRolls; }) {
        if constexpr (Hash::kRolls) {
            if (n == 0) return;
            uint16_t* const head = t.head;
            uint16_t* const chain = t.chain;
            uint32_t h = hash(bytes);
            if (uint16_t* const skip = t.skip) {
                // Position 0 is never inserted, so chain[0] is 0 and an
                // empty head gives an empty skip.
                uint32_t i = 0;
                for (;;) {
                    const uint16_t prev = head[h];
                    chain[o + i] = prev;
                    skip[o + i] = chain[prev];
                    head[h] = uint16_t(o + i);
                    if (++i == n) return;
                    h = Hash::roll(h, bytes[i + Hash::N - 1]);
                }
            }
            chain[o] = head[h];
            head[h] = uint16_t(o);
            for (uint32_t i = 1; i < n; ++i) {
                h = Hash::roll(h, bytes[i + Hash::N - 1]);
                chain[o + i] = head[h];
                head[h] = uint16_t(o + i);
            }
            return;
        }
    }
    if (uint16_t* const skip = t.skip) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t h = hash(bytes + i);
            const uint16_t prev = t.head[h];
            t.chain[o + i] = prev;
            skip[o + i] = t.chain[prev];
            t.head[h] = uint16_t(o + i);
        }
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t h = hash(bytes + i);
        t.chain[o + i] = t.head[h];
        t.head[h] = uint16_t(o + i);
    }
}

// A chain over one hash function.
template <class Hash>
class HashChainDefault {
public:
    static constexpr uint32_t N = Hash::N;

    explicit HashChainDefault(Hash hash = Hash{}) : block_(3), hash_(hash) {
        table_ = {block_.data(), block_.data() + 65536, block_.data() + 2 * 65536};
    }

    // Inserts `length` positions from `position`, whose bytes start `bytes`
    // (to the end of the plain text); positions without a full hash window
    // are left out.
    void update_hash(std::span<const uint8_t> bytes, uint32_t position, uint32_t length) {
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
        return ChainIterator(table_.chain, t, table_.head[h], first, table_.skip);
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
        table4_ = {block_.data(), block_.data() + 65536};
        table3_ = {block_.data() + 2 * 65536, block_.data() + 3 * 65536};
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
        return ChainIterator(table4_.chain, t, table4_.head[h], first);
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
