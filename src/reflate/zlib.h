// A re-run of zlib's compressor at the token level (hash chains, longest
// match, greedy and lazy selection) over a stream's plain bytes, and the
// detection of the zlib parameters that made a stream. The predictions are
// part of the stored format: encoder and decoder must compute the same ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bytes.h"

#include "reflate/mod.h"
#include "reflate/trees.h"

namespace zarn::reflate::zlib {

struct Params {
    bool filtered = false;
    bool fixed = false;
    uint8_t level = 6;         // 0..9
    uint8_t mem_level = 8;     // 1..9
    uint8_t window_bits = 15;  // 9..15
    friend bool operator==(const Params&, const Params&) = default;
};

// zlib's configuration_table.
struct Config {
    uint32_t good, lazy, nice, chain;
};
inline constexpr Config CONFIG[10] = {
    {0, 0, 0, 0},     {4, 4, 8, 4},       {4, 5, 16, 8},      {4, 6, 32, 32},      {4, 4, 16, 16},
    {8, 16, 32, 32},  {8, 16, 128, 128},  {8, 32, 128, 256},  {32, 128, 258, 1024}, {32, 258, 258, 4096},
};

// Zero bytes behind the plain bytes: the match comparison reads whole words
// up to 258 bytes past a position, and stays inside the array.
inline constexpr size_t PAD = 266;

// Chains from which on a search past the likely match pays.
inline constexpr uint32_t LONG_CHAIN = 256;

// The plain bytes followed by PAD zero bytes.
Bytes pad(const Bytes& plain);

// Hash chain entries that simulations visited while looking for matches,
// against a cap: the one count of a simulation's work that its plain bytes
// and tokens do not tell beforehand, and the same on every machine.
struct Meter {
    uint64_t steps = 0;
    uint64_t cap = UINT64_MAX;
    bool over() const { return steps > cap; }
};

// A hash table of the simulation. Its memory comes from, and goes back
// zeroed to, a small store per thread: a short stream is simulated by many
// short-lived simulations, and allocating and clearing whole tables for
// each would cost more than the simulation itself.
class Table {
public:
    Table() = default;
    explicit Table(size_t n);
    Table(const Table& o);
    Table& operator=(const Table& o);
    Table(Table&& o) noexcept = default;
    Table& operator=(Table&& o) noexcept;
    ~Table();

    uint16_t& operator[](size_t i) { return v_[i]; }
    uint16_t operator[](size_t i) const { return v_[i]; }
    size_t size() const { return v_.size(); }
    uint16_t* begin() { return v_.data(); }
    uint16_t* end() { return v_.data() + v_.size(); }
    const uint16_t* data() const { return v_.data(); }
    // The owner has made every entry 0 again: the memory may be reused.
    void zeroed() { zeroed_ = true; }

private:
    std::vector<uint16_t> v_;
    bool zeroed_ = false;
};

// The simulation over the padded bytes of one stream; positions are absolute
// 32-bit offsets into them, so the plain bytes must stay below 4 GiB (the
// caller refuses longer streams). Callers predict at the position where a
// token begins and then commit the token that stands there, in order,
// never skipping one. Copyable, so that many candidates can share one
// pre-insertion.
class Zlib {
public:
    // Placed at `start` with the chains filled from at most one window of the
    // preceding bytes. `padded` must outlive the simulation.
    static Zlib new_at(const uint8_t* padded, size_t padded_len, const Params& p, uint32_t start);

    Zlib() = default;
    Zlib(const Zlib&) = default;
    Zlib& operator=(const Zlib&) = default;
    Zlib(Zlib&&) noexcept = default;
    Zlib& operator=(Zlib&&) noexcept = default;
    // Clears what it touched, so that its tables go back to the store.
    ~Zlib();

    // Counts the chain entries this simulation (and every copy made of it
    // from now on) visits into `m`; none counts them.
    void set_meter(Meter* m) { meter_ = m; }
    // Whether the meter has passed its cap.
    bool over() const { return meter_ != nullptr && meter_->over(); }

    // Inserts every position from the insertion mark up to `target`
    // (exclusive) that has 3 bytes ahead of it.
    [[gnu::always_inline]] void insert_to(uint32_t target) {
        // Most calls come with nothing or one position left to insert.
        if (target <= inserted_) return;
        const uint32_t p = inserted_;
        if (target == p + 1 && p + 2 < end_ && p < base_ + 2 * wsize_ - 262) {
            const uint32_t h = hash_at(p);
            const uint32_t r = p - base_;
            prev_[r & wmask_] = head_[h];
            head_[h] = static_cast<uint16_t>(r);
            inserted_ = target;
            return;
        }
        insert_more(target);
    }

    struct Match {
        uint32_t len = 0;
        uint32_t start = 0;  // absolute position of the earlier string
    };
    // zlib's longest_match from window-relative candidate `c`; start is 0
    // when no candidate beat `prev_len`. With a `floor`, candidates of at
    // most that length are not measured: the result is zlib's when it is
    // longer than the floor, and start is 0 otherwise.
    Match longest_match(uint32_t pos, uint32_t c, uint32_t prev_len, uint32_t floor = 0) const;
    // longest_match from prev_len 2 without a floor, as the greedy levels
    // (1 to 3) search: inline, since it runs once for nearly every token.
    [[gnu::always_inline]] Match longest_match_greedy(uint32_t pos, uint32_t c) const {
        const Config& cfg = CONFIG[params_.level];
        uint32_t chain = cfg.chain;
        const uint32_t lookahead = end_ - pos;
        const uint32_t nice = std::min(cfg.nice, lookahead);
        const uint32_t r = pos - base_;
        const uint32_t limit = r >= max_dist_ ? r - max_dist_ : 0;
        uint32_t best = 2, best_start = 0;
        const uint8_t* const scan = data_ + pos;
        const uint8_t* const data = data_;
        const uint16_t* const prev = prev_.data();
        const uint32_t wmask = wmask_, base = base_;
        const uint16_t scan_head = load_u16le(scan);
        const uint32_t scan_start = load_u32le(scan);
        uint32_t scan_end = 0;
        for (;;) {
            const uint8_t* match = data + base + c;
            uint32_t len = 0;
            if (best >= 3) {
                if (load_u32le(match + best - 3) == scan_end && load_u32le(match) == scan_start)
                    len = 4 + static_cast<uint32_t>(common_prefix(match + 4, scan + 4, 254));
            } else if (match[2] == scan[2] && load_u16le(match) == scan_head) {
                len = 2 + static_cast<uint32_t>(common_prefix(match + 2, scan + 2, 256));
            }
            if (len > best) {
                best_start = base + c;
                best = len;
                if (len >= nice) break;
                scan_end = load_u32le(scan + best - 3);
            }
            c = prev[c & wmask];
            if (c <= limit || --chain == 0) break;
        }
        if (meter_) meter_->steps += cfg.chain - chain + 1;
        if (best_start == 0) best = 2;
        return {std::min(best, lookahead), best_start};
    }
    // zlib's longest_match, looked for past `floor` first and again in full
    // only when nothing longer is there.
    Match longest_match_past(uint32_t pos, uint32_t c, uint32_t prev_len, uint32_t floor) const;
    // One match search of the lazy levels (`floor` as for longest_match_past):
    // inline up to the chain's first candidate, which most positions of a
    // short stream lack.
    [[gnu::always_inline]] std::optional<Match> search(uint32_t pos, uint32_t prev_len, uint32_t floor = 0) {
        insert_to(pos + 1);
        if (end_ - pos < 3) return std::nullopt;
        const uint32_t r = pos - base_;
        const uint32_t c = prev_[r & wmask_];
        if (prev_len >= CONFIG[params_.level].lazy || c == 0 || r - c > max_dist_) return std::nullopt;
        return search_from(pos, c, prev_len, floor);
    }
    // The token zlib would emit at `pos`. Always the same token; on long
    // chains found faster when it is `likely` (the token the stream holds
    // there).
    Token predict(uint32_t pos, const Token& likely = Token{});
    // predict of level 0 and the lazy levels (4 to 9): inline for the
    // loops that run them over whole streams.
    [[gnu::always_inline]] Token predict_lazy(uint32_t pos, const Token& likely) {
        const uint8_t level = params_.level;
        if (level == 0) return Token::literal(data_[pos]);
        // Candidates no longer than the likely match less one cannot make
        // it; only the long chains measure enough of them for this to pay.
        const uint32_t floor = likely.is_match() && CONFIG[level].chain >= LONG_CHAIN ? likely.size() - 1u : 0;
        std::optional<Match> cur = pending_;
        pending_.reset();
        if (!cur) cur = search(pos, 2, floor);
        if (!cur || cur->len < 3) return Token::literal(data_[pos]);
        const std::optional<Match> next = search(pos + 1, cur->len);
        if (!next || next->len <= cur->len)
            return Token::match(static_cast<uint16_t>(cur->len), static_cast<uint16_t>(pos - cur->start));
        pending_ = next;
        return Token::literal(data_[pos]);
    }
    // Moves past the token that actually stands at `pos`; returns the
    // position after it. A literal's string is already inserted as a
    // rule, and a pending match outlives it.
    [[gnu::always_inline]] uint32_t commit(uint32_t pos, const Token& actual) {
        if (!actual.is_match()) {
            insert_to(pos + 1);
            return pos + 1;
        }
        return commit_match(pos, actual);
    }

    // predict and commit of the greedy levels (1 to 3, zlib's
    // deflate_fast), which hold no pending match: inline for the loops
    // that run them over whole streams.
    [[gnu::always_inline]] Token predict_greedy(uint32_t pos) {
        insert_to(pos + 1);
        if (end_ - pos >= 3) {
            const uint32_t r = pos - base_;
            const uint32_t c = prev_[r & wmask_];
            if (c != 0 && r - c <= max_dist_) {
                const Match m = longest_match_greedy(pos, c);
                if (m.len >= 3) return Token::match(static_cast<uint16_t>(m.len), static_cast<uint16_t>(pos - m.start));
            }
        }
        return Token::literal(data_[pos]);
    }
    [[gnu::always_inline]] uint32_t commit_greedy(uint32_t pos, const Token& actual) {
        if (!actual.is_match()) {
            insert_to(pos + 1);
            return pos + 1;
        }
        const uint32_t len = actual.size();
        const uint32_t next = pos + len;
        if (len <= CONFIG[params_.level].lazy && next + 3 <= end_) {
            // A few positions: one at a time on insert_to's short path.
            const uint32_t to = std::min(next, end_ >= 2 ? end_ - 2 : 0);
            while (inserted_ < to) insert_to(inserted_ + 1);
        } else {
            insert_to(pos + 1);
        }
        inserted_ = std::max(inserted_, next);
        return next;
    }
    // Whether predict_greedy and commit_greedy stand for predict and commit.
    bool greedy() const { return params_.level >= 1 && params_.level <= 3; }
    // Walks a stored block's bytes [pos, end) with the simulation's own
    // tokens, so that the chains stay in step.
    uint32_t stored_walk(uint32_t pos, uint32_t block_end);

    // Back to the state that new_at gives at position 0 with the same
    // memLevel and window, clearing only what was touched when that is
    // little (short streams, many candidates).
    void restart();

    void set_level(uint8_t level, bool filtered) {
        params_.level = level;
        params_.filtered = filtered;
    }
    const Params& params() const { return params_; }
    // Absolute position of window offset 0.
    uint32_t base() const { return base_; }

    // zlib's hash of the three bytes at `p`.
    static uint32_t hash3(const uint8_t* p, uint32_t shift, uint32_t mask) {
        const uint32_t h = ((static_cast<uint32_t>(p[0]) << shift) ^ p[1]) & mask;
        return ((h << shift) ^ p[2]) & mask;
    }

    // Where the hash chain of the string at `pos` starts, for coding a
    // match's distance as its index in that chain: `r` is pos's window
    // position, `c` the first candidate (0 when fewer than 3 bytes remain)
    // and candidates at or below `limit` are too far. Inserts through pos.
    struct Chain {
        uint32_t r = 0, c = 0, limit = 0;
    };
    Chain chain_at(uint32_t pos);
    // The next older candidate of a chain.
    uint32_t chain_next(uint32_t c) const { return prev_[c & wmask_]; }

private:
    uint32_t hash_at(uint32_t p) const { return hash3(data_ + p, hash_shift_, hash_mask_); }
    // search past its quick refusals, from the chain's first candidate `c`.
    std::optional<Match> search_from(uint32_t pos, uint32_t c, uint32_t prev_len, uint32_t floor) const;
    uint32_t commit_match(uint32_t pos, const Token& actual);
    void insert_more(uint32_t target);
    void slide();

    Table head_;
    Table prev_;
    const uint8_t* data_ = nullptr;
    uint32_t end_ = 0;
    uint32_t base_ = 0;
    uint32_t inserted_ = 0;
    std::optional<Match> pending_;
    Meter* meter_ = nullptr;
    Params params_;
    uint32_t hash_shift_ = 0, hash_mask_ = 0;
    uint32_t wsize_ = 0, wmask_ = 0, max_dist_ = 0;
};

// Where detection's run of the parameters it returned stopped: every token
// before plain position `pos` was predicted exactly, and `z` stands at pos,
// so that the correction coding need not simulate those tokens again.
struct Resume {
    std::optional<Zlib> z;
    uint32_t pos = 0;
    // The chain entries that run visited (counted when detection has a
    // meter), or, for parameters known to predict every token, the run that
    // proved them: a coding that goes on from it, or relies on it, owes
    // them too.
    uint64_t steps = 0;
};

// Plain length of a block: its tokens' bytes, or its stored bytes.
uint64_t plain_len(const Block& b);

// Wrong predictions of `z` (already placed at the start of block `first`)
// over the blocks from `first` on, at most 4096 tokens compared; stops once
// the count reaches `limit`.
uint64_t mismatches(Zlib z, const std::vector<Block>& blocks, const std::vector<uint32_t>& starts, size_t first,
                    uint64_t limit);

// The corrections of one chunk: the blocks [blocks, blocks + n) whose first
// one begins at plain position `start`, coded against the simulation. Never
// fails for blocks that the inflater produced with fewer than 2^31 tokens
// each (the caller refuses others).
// Adds the tokens predicted wrongly to `*wrong` when given. `exact` says
// that the simulation from plain position 0 is known to predict every
// token (start must then be 0): the same bytes are coded without it.
// `made`, when given, receives the trees built for each block (empty ones
// for stored blocks, and only the sizes for fixed-code ones), in block order. A `trial` stops at the first token
// predicted wrongly and gives no bytes. `resume`, when it holds a
// simulation of `p` and start is 0, takes the place of the simulation up to
// its position (the simulation is moved out of it). A `meter` counts the
// simulation's chain entries, and once they pass its cap the coding stops
// and gives no bytes.
Bytes predict(const uint8_t* padded, size_t padded_len, const Params& p, const Block* blocks, size_t n,
              uint32_t start, uint64_t* wrong = nullptr, bool exact = false,
              std::vector<trees::Trees>* made = nullptr, bool trial = false, Resume* resume = nullptr,
              Meter* meter = nullptr);

// The blocks of one chunk rebuilt from its corrections, with start bit 0
// and their final flags set; none when the corrections are damaged or do not
// cover exactly [start, end).
std::optional<std::vector<Block>> recreate(const uint8_t* padded, size_t padded_len, const Params& p,
                                           const uint8_t* coded, size_t coded_len, uint64_t block_count,
                                           uint32_t start, uint32_t end);

// recreate handing each block to `sink` as soon as it is complete, so that a
// chunk is written without holding its block list; the block is reused for
// the next one. False when recreate would fail or the sink refuses a block.
// `known`, when given, holds blocks whose tokens are exactly what the
// simulation from plain position 0 predicts (start must then be 0): they
// stand in for it, and a correction, which such tokens never need, fails.
// `known_trees`, given with them, are predict's trees of those blocks: a
// block made of exactly one known block's tokens takes its trees.
bool recreate_each(const uint8_t* padded, size_t padded_len, const Params& p, const uint8_t* coded,
                   size_t coded_len, uint64_t block_count, uint32_t start, uint32_t end,
                   const std::function<bool(const Block&)>& sink, const std::vector<Block>* known = nullptr,
                   const std::vector<trees::Trees>* known_trees = nullptr);

// The zlib parameters that best explain the blocks (whose plain bytes are the
// padded bytes): every candidate that the blocks allow is run over samples
// of the stream until it falls behind the best; those that tie race over
// the stream, and an order of candidates breaks the ties left: a fixed one,
// except that level 1 comes first at every memLevel for a stream whose long
// matches look like level 1's own.
// `header_window` is the window bits that a zlib header names (0 when
// there is none). Never fails.
// `flawed` are candidates that detection found to predict the samples
// exactly and that are known to mispredict some other token of the stream
// (their correction coding found one): detection neither runs nor proves
// them again, and proves the next candidate that predicts the samples
// exactly instead of racing it against them.
Params detect(const uint8_t* padded, size_t padded_len, const std::vector<Block>& blocks, uint8_t header_window = 0,
              const std::vector<Params>& flawed = {});

// detect, except that when the first candidate in the fixed order that
// predicts the samples exactly (past the `flawed` ones) still has the rest
// of the stream to be proven on, it is returned at once and `*unproven` is
// set: detect gives the same parameters exactly when they predict every
// token of the stream, which the caller's correction coding finds out
// anyway. `*exact`, when given, is set when the parameters returned are
// known to predict every token of the stream. `*resume`, when given, is
// emptied, and set where the parameters returned unproven have been run. A
// `meter` counts the chain entries of every candidate's simulation; once
// they pass its cap detection stops, and what it returns means nothing.
Params detect_unproven(const uint8_t* padded, size_t padded_len, const std::vector<Block>& blocks,
                       uint8_t header_window, bool* unproven, const std::vector<Params>& flawed = {},
                       bool* exact = nullptr, Resume* resume = nullptr, Meter* meter = nullptr);

// The chain entries that a simulation with `p` visits over the whole
// stream, estimated from the stretches of tokens that detection samples
// (from the first block and, with 9 blocks or more, from the middle one);
// UINT64_MAX once the samples show more than `most`, and 0 for a stream of
// fewer than 32768 searches (tokens and stored bytes), whose samples would
// cost about as much as simulating it.
uint64_t estimated_steps(const uint8_t* padded, size_t padded_len, const std::vector<Block>& blocks, const Params& p,
                         uint64_t most = UINT64_MAX);

}  // namespace zarn::reflate::zlib
