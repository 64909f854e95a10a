// zlib's match finding and token selection, re-run over the whole plain
// bytes of a stream, and the search for the parameters that made it.
#include "reflate/zlib.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "reflate/coder.h"
#include "reflate/trees.h"

namespace zarn::reflate::zlib {

Bytes pad(const Bytes& plain) {
    Bytes out;
    out.reserve(plain.size() + PAD);
    out.assign(plain.begin(), plain.end());
    out.resize(plain.size() + PAD, 0);
    return out;
}

namespace {

// Zeroed tables kept per thread, by the base-2 logarithm of their entries;
// a few of each size cover all the simulations that one stream needs at once.
constexpr size_t KEPT_PER_SIZE = 4;
thread_local std::array<std::vector<std::vector<uint16_t>>, 17> t_kept;

// Where tables of n entries are kept: none unless n is a power of 2 that
// the store holds.
std::vector<std::vector<uint16_t>>* kept_for(size_t n) {
    if (!std::has_single_bit(n)) return nullptr;
    const unsigned k = static_cast<unsigned>(std::countr_zero(n));
    return k < t_kept.size() ? &t_kept[k] : nullptr;
}

}  // namespace

Table::Table(size_t n) {
    auto* kept = kept_for(n);
    if (kept && !kept->empty()) {
        v_ = std::move(kept->back());
        kept->pop_back();
    } else {
        v_.assign(n, 0);
    }
}

Table::Table(const Table& o) : Table(o.size()) { std::copy(o.v_.begin(), o.v_.end(), v_.begin()); }

Table& Table::operator=(const Table& o) {
    if (this != &o) {
        if (v_.size() != o.v_.size()) *this = Table(o.size());
        std::copy(o.v_.begin(), o.v_.end(), v_.begin());
        zeroed_ = false;
    }
    return *this;
}

Table& Table::operator=(Table&& o) noexcept {
    if (this != &o) {
        // What this held is dropped, not kept: it may not be zero.
        v_ = std::move(o.v_);
        zeroed_ = o.zeroed_;
        o.v_.clear();
        o.v_.shrink_to_fit();
    }
    return *this;
}

Table::~Table() {
    if (!zeroed_ || v_.empty()) return;
    auto* kept = kept_for(v_.size());
    if (kept && kept->size() < KEPT_PER_SIZE) {
        try {
            kept->push_back(std::move(v_));
        } catch (...) {
            // Not kept, freed.
        }
    }
}

Zlib::~Zlib() {
    if (head_.size() == 0 || prev_.size() == 0) return;
    restart();
    head_.zeroed();
    prev_.zeroed();
}

Zlib Zlib::new_at(const uint8_t* padded, size_t padded_len, const Params& p, uint32_t start) {
    Zlib z;
    z.params_ = p;
    const uint32_t hash_bits = p.mem_level + 7u;
    z.hash_mask_ = (1u << hash_bits) - 1;
    z.hash_shift_ = (hash_bits + 2) / 3;
    z.wsize_ = 1u << p.window_bits;
    z.wmask_ = z.wsize_ - 1;
    z.max_dist_ = z.wsize_ - 262;
    z.head_ = Table(size_t{1} << hash_bits);
    z.prev_ = Table(z.wsize_);
    z.data_ = padded;
    z.end_ = static_cast<uint32_t>(padded_len - PAD);
    z.base_ = start < z.wsize_ ? 0 : start - z.wsize_;
    z.inserted_ = z.base_;
    z.insert_to(start);
    z.inserted_ = start;
    return z;
}

// Rare: kept out of line, so that the insertion of a position or two,
// which most calls make, does not set up its vector loops.
__attribute__((noinline)) void Zlib::slide() {
    // A saturating subtraction in 16 bits, which the compiler runs in vectors.
    const uint16_t w = static_cast<uint16_t>(wsize_);
    for (auto& e : head_) e = static_cast<uint16_t>(e >= w ? e - w : 0);
    for (auto& e : prev_) e = static_cast<uint16_t>(e >= w ? e - w : 0);
    base_ += wsize_;
}

void Zlib::restart() {
    const uint32_t last = std::min(inserted_, end_ >= 2 ? end_ - 2 : 0);
    if (base_ == 0 && last < wsize_) {
        // Clearing an entry by its position costs a hash: past a sixteenth
        // of the table, clearing it whole costs less.
        if (last < head_.size() / 16) {
            // The hash rolls as zlib's does: three shifts push a byte out.
            uint32_t h = last ? hash_at(0) : 0;
            uint16_t* const head = head_.begin();
            const uint8_t* const data = data_;
            const uint32_t shift = hash_shift_, mask = hash_mask_;
            for (uint32_t p = 0; p < last; ++p) {
                head[h] = 0;
                h = ((h << shift) ^ data[p + 3]) & mask;
            }
        } else {
            std::fill(head_.begin(), head_.end(), uint16_t{0});
        }
        std::fill(prev_.begin(), prev_.begin() + last, uint16_t{0});
    } else {
        std::fill(head_.begin(), head_.end(), uint16_t{0});
        std::fill(prev_.begin(), prev_.end(), uint16_t{0});
    }
    base_ = 0;
    inserted_ = 0;
    pending_.reset();
}

void Zlib::insert_more(uint32_t target) {
    const uint32_t stop = std::min(target, end_ >= 2 ? end_ - 2 : 0);
    uint32_t p = inserted_;
    while (p < stop) {
        // Runs between slides, with the tables and the hash in locals: the
        // compiler cannot keep them in registers across the 16-bit stores.
        const uint32_t slide_at = base_ + 2 * wsize_ - 262;
        if (p >= slide_at) {
            slide();
            continue;
        }
        const uint32_t run_end = std::min(stop, slide_at);
        uint16_t* const head = head_.begin();
        uint16_t* const prev = prev_.begin();
        const uint8_t* const data = data_;
        const uint32_t shift = hash_shift_, mask = hash_mask_, wmask = wmask_, base = base_;
        for (; p < run_end; ++p) {
            const uint32_t h = hash3(data + p, shift, mask);
            const uint32_t r = p - base;
            prev[r & wmask] = head[h];
            head[h] = static_cast<uint16_t>(r);
        }
    }
    inserted_ = std::max(inserted_, target);
}

Zlib::Match Zlib::longest_match(uint32_t pos, uint32_t c, uint32_t prev_len, uint32_t floor) const {
    const Config& cfg = CONFIG[params_.level];
    uint32_t chain = prev_len >= cfg.good ? cfg.chain >> 2 : cfg.chain;
    const uint32_t lookahead = end_ - pos;
    const uint32_t nice = std::min(cfg.nice, lookahead);
    const uint32_t r = pos - base_;
    const uint32_t limit = r >= max_dist_ ? r - max_dist_ : 0;
    // Below nice, the first candidate longer than the floor is the first
    // that the search from prev_len keeps past the floor, and nothing ends
    // the walk before it: from there on both keep the same candidates.
    uint32_t best = std::max(prev_len, std::min(floor, nice - 1)), best_start = 0;
    const uint8_t* scan = data_ + pos;
    const uint8_t* const data = data_;
    const uint16_t* const prev = prev_.data();
    const uint32_t wmask = wmask_, base = base_;
    // A candidate can only beat `best` when its first best + 1 bytes equal
    // the scan's: from a best of 3 on, whole words at both ends of that
    // range turn away most candidates before the length is measured.
    const uint32_t scan_start = load_u32le(scan);
    uint32_t scan_end = best >= 3 ? load_u32le(scan + best - 3) : 0;
    for (;;) {
        const uint32_t m = base + c;
        const uint8_t* match = data + m;
        uint32_t len = 0;
        if (best >= 3) {
            if (load_u32le(match + best - 3) == scan_end && load_u32le(match) == scan_start)
                len = 4 + static_cast<uint32_t>(common_prefix(match + 4, scan + 4, 254));
        } else if (load_u16le(match + best - 1) == load_u16le(scan + best - 1) &&
                   load_u16le(match) == load_u16le(scan)) {
            len = 2 + static_cast<uint32_t>(common_prefix(match + 2, scan + 2, 256));
        }
        if (len > best) {
            best_start = m;
            best = len;
            if (len >= nice) break;
            scan_end = load_u32le(scan + best - 3);
        }
        c = prev[c & wmask];
        if (c <= limit || --chain == 0) break;
    }
    // The chain entries visited, from where the walk began; counted here,
    // not in the walk, which keeps its registers.
    if (meter_) meter_->steps += (prev_len >= cfg.good ? cfg.chain >> 2 : cfg.chain) - chain + 1;
    if (best_start == 0) best = prev_len;
    return {std::min(best, lookahead), best_start};
}

Zlib::Match Zlib::longest_match_past(uint32_t pos, uint32_t c, uint32_t prev_len, uint32_t floor) const {
    if (floor > prev_len) {
        const Match m = longest_match(pos, c, prev_len, floor);
        if (m.start != 0) return m;
    }
    return longest_match(pos, c, prev_len);
}

std::optional<Zlib::Match> Zlib::search_from(uint32_t pos, uint32_t c, uint32_t prev_len, uint32_t floor) const {
    const Match m = longest_match_past(pos, c, prev_len, floor);
    if (m.len <= prev_len) return std::nullopt;
    if (m.len <= 5 && params_.filtered) return std::nullopt;
    if (m.len == 3 && pos - m.start > 4096) return std::nullopt;
    return m;
}

Token Zlib::predict(uint32_t pos, const Token& likely) {
    if (greedy()) return predict_greedy(pos);
    return predict_lazy(pos, likely);
}

uint32_t Zlib::commit_match(uint32_t pos, const Token& actual) {
    pending_.reset();
    const uint32_t len = actual.size();
    const uint32_t next = pos + len;
    const uint32_t last = end_ >= 2 ? end_ - 2 : 0;
    if (params_.level >= 4) {
        insert_to(std::min(next, last));
    } else if (len <= CONFIG[params_.level].lazy && next + 3 <= end_) {
        insert_to(std::min(next, last));
    } else {
        insert_to(pos + 1);
    }
    inserted_ = std::max(inserted_, next);
    return next;
}

uint32_t Zlib::stored_walk(uint32_t pos, uint32_t block_end) {
    while (pos < block_end) {
        Token t = predict(pos);
        if (t.is_match() && pos + t.size() > block_end) t = Token::literal(data_[pos]);
        pos = commit(pos, t);
    }
    return pos;
}

Zlib::Chain Zlib::chain_at(uint32_t pos) {
    insert_to(pos + 1);
    Chain ch;
    ch.r = pos - base_;
    ch.c = end_ - pos >= 3 ? prev_[ch.r & wmask_] : 0;
    ch.limit = ch.r >= max_dist_ ? ch.r - max_dist_ : 0;
    return ch;
}

uint64_t plain_len(const Block& b) {
    if (b.kind == BlockKind::Stored) return b.stored.size();
    // Token::size without its branches, so that the loop runs in vectors:
    // a literal is one byte and length 259 stands for 258.
    // Sums in 32 bits over stretches that cannot overflow them, which the
    // vector units add up.
    constexpr size_t STRETCH = size_t{1} << 16;
    uint64_t n = 0;
    const Token* t = b.tokens.data();
    for (size_t left = b.tokens.size(); left != 0;) {
        const size_t k = std::min(left, STRETCH);
        uint32_t sum = 0;
        for (size_t i = 0; i < k; ++i) sum += uint32_t{t[i].len} + (t[i].len == 0) - (t[i].len == 259);
        n += sum;
        t += k;
        left -= k;
    }
    return n;
}

namespace {

constexpr uint32_t TOKEN_BUDGET = 4096;
// Searches from which a stream's work is estimated from samples.
constexpr uint64_t SAMPLED_FROM = 8 * uint64_t{TOKEN_BUDGET};
// Plain bytes up to which memLevels that hash alike are tried once.
constexpr uint32_t FAMILY_LIMIT = 1u << 16;
constexpr uint8_t MEM_ORDER[9] = {8, 9, 5, 4, 6, 7, 3, 2, 1};
constexpr uint8_t LEVEL_ORDER[10] = {6, 8, 9, 1, 5, 4, 7, 3, 2, 0};
// For streams that look like level 1's own: level 1 first, and it wins the
// ties.
constexpr uint8_t GREEDY_LEVEL_ORDER[10] = {1, 6, 8, 9, 5, 4, 7, 3, 2, 0};
// Matches longer than level 1's insertion limit that a stream must show
// before it is taken for level 1's: a stream with fewer is predicted alike
// by level 1 and the lazy levels more often than not.
constexpr uint32_t GREEDY_EVIDENCE = 16;

uint8_t window_bits_for(uint32_t max_distance) {
    for (uint8_t w = 9; w < 15; ++w)
        if (max_distance <= (1u << w) - 262) return w;
    return 15;
}

}  // namespace

namespace {

// Whether the first tokens look like level 1's (zlib's fastest level).
// Level 1 never inserts the strings inside a match longer than its
// insertion limit of 4 bytes, so no match of its own starts there; the
// lazy levels insert every string and take such a source whenever it is
// the closest of the longest. A stream whose long matches never reach
// inside one another is level 1's as a rule, and level 1 predicts it
// better; the lazy levels need not be tried before it.
bool looks_greedy(const std::vector<Block>& blocks) {
    uint32_t pos = 0, compared = 0, long_matches = 0;
    // Positions inside a long match that the sample has passed.
    Bytes inside;
    for (const Block& b : blocks) {
        if (b.kind == BlockKind::Stored) {
            pos += static_cast<uint32_t>(b.stored.size());
            continue;
        }
        for (const Token& t : b.tokens) {
            if (compared++ == TOKEN_BUDGET) return long_matches >= GREEDY_EVIDENCE;
            if (t.is_match()) {
                const uint32_t from = pos - t.dist();
                if (from < inside.size() && inside[from]) return false;
                if (t.size() > CONFIG[1].lazy) {
                    ++long_matches;
                    if (inside.size() < pos + t.size()) inside.resize(pos + t.size(), 0);
                    std::memset(inside.data() + pos + 1, 1, t.size() - 1);
                }
            }
            pos += t.size();
        }
    }
    return long_matches >= GREEDY_EVIDENCE;
}

// Wrong predictions of `z` from the start of block `first`, at most
// `budget` tokens compared; stops once the count reaches `limit`. `*stop`
// is set to the plain position where z then stands.
uint64_t count_from(Zlib& z, const std::vector<Block>& blocks, const std::vector<uint32_t>& starts, size_t first,
                    uint64_t limit, uint32_t budget, uint32_t* stop = nullptr) {
    uint32_t pos = starts[first];
    uint64_t count = 0;
    uint32_t compared = 0;
    const bool greedy = z.greedy();
    for (size_t i = first; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.kind == BlockKind::Stored) {
            pos = z.stored_walk(pos, pos + static_cast<uint32_t>(b.stored.size()));
            continue;
        }
        for (const Token& a : b.tokens) {
            if (compared == budget || count >= limit || z.over()) {
                if (stop) *stop = pos;
                return count;
            }
            const Token p = greedy ? z.predict_greedy(pos) : z.predict_lazy(pos, a);
            pos = greedy ? z.commit_greedy(pos, a) : z.commit(pos, a);
            ++compared;
            count += !(p == a);
        }
    }
    if (stop) *stop = pos;
    return count;
}

// Tokens that a sample from block `first` compares.
uint32_t sample_tokens(const std::vector<Block>& blocks, size_t first) {
    uint64_t n = 0;
    for (size_t i = first; i < blocks.size() && n < TOKEN_BUDGET; ++i) n += blocks[i].tokens.size();
    return static_cast<uint32_t>(std::min<uint64_t>(n, TOKEN_BUDGET));
}

// One candidate's simulation, run over the whole stream a stretch of
// tokens at a time, so that candidates that tie on the samples can race
// until one falls behind.
struct Runner {
    Zlib z;
    Params params;
    uint32_t rank = 0;
    size_t block = 0, token = 0;
    uint32_t pos = 0;
    uint64_t count = 0;

    // Compares up to `n` more tokens; false once the stream is done.
    bool advance(const std::vector<Block>& blocks, uint64_t n) {
        const bool greedy = z.greedy();
        while (block < blocks.size()) {
            const Block& b = blocks[block];
            if (b.kind == BlockKind::Stored) {
                pos = z.stored_walk(pos, pos + static_cast<uint32_t>(b.stored.size()));
                ++block;
                continue;
            }
            while (token < b.tokens.size()) {
                if (n == 0) return true;
                if (z.over()) return false;
                const Token& a = b.tokens[token++];
                const Token p = greedy ? z.predict_greedy(pos) : z.predict_lazy(pos, a);
                pos = greedy ? z.commit_greedy(pos, a) : z.commit(pos, a);
                count += !(p == a);
                --n;
            }
            ++block;
            token = 0;
        }
        return false;
    }
};

// Tokens each racing candidate compares before the laggards are dropped.
constexpr uint64_t RACE_STRETCH = 4096;
// Tokens after which a race that has not ended keeps the earliest leader.
constexpr uint64_t RACE_LIMIT = uint64_t{1} << 20;

// Whether `p` predicts every token of the stream (up to the race's bound);
// `sampled_whole` when the samples already compared them all. A run that
// the meter stops answers anything.
bool flawless(const uint8_t* padded, size_t padded_len, const std::vector<Block>& blocks, const Params& p,
              bool sampled_whole, Meter* meter) {
    if (sampled_whole) return true;
    Runner r{Zlib::new_at(padded, padded_len, p, 0), p, 0};
    r.z.set_meter(meter);
    for (uint64_t run = 0; run < RACE_LIMIT; run += RACE_STRETCH) {
        const bool more = r.advance(blocks, RACE_STRETCH);
        if (r.count) return false;
        if (!more) return true;
    }
    return false;
}

}  // namespace

uint64_t mismatches(Zlib z, const std::vector<Block>& blocks, const std::vector<uint32_t>& starts, size_t first,
                    uint64_t limit) {
    return count_from(z, blocks, starts, first, limit, TOKEN_BUDGET);
}

uint64_t estimated_steps(const uint8_t* padded, size_t padded_len, const std::vector<Block>& blocks, const Params& p,
                         uint64_t most) {
    std::vector<uint32_t> starts(blocks.size() + 1, 0);
    uint64_t searches = 0;  // one per token and per stored byte
    for (size_t i = 0; i < blocks.size(); ++i) {
        const uint64_t n = plain_len(blocks[i]);
        starts[i + 1] = starts[i] + static_cast<uint32_t>(n);
        searches += blocks[i].kind == BlockKind::Stored ? n : blocks[i].tokens.size();
    }
    const uint32_t total = starts.back();
    // Samples of a stream not much longer than them would cost about as
    // much as its coding, which counts its own work.
    if (searches <= SAMPLED_FROM) return 0;
    // Chains are short while the window fills: a stream that holds more than
    // two windows is sampled only once its first window is behind it.
    const uint32_t window = uint32_t{1} << p.window_bits;
    const uint32_t warm = total / 2 > window ? window : 0;
    const size_t mid = blocks.size() >= 9 ? blocks.size() / 2 : 0;
    // The samples stop at their share of `most`, by the searches they
    // simulate (the warming ones counted as the stream's average).
    const uint64_t share = 2 * uint64_t{TOKEN_BUDGET} + static_cast<uint64_t>(
                                                           static_cast<unsigned __int128>(searches) * warm / total);
    Meter own;
    own.cap = static_cast<uint64_t>(
        std::min<unsigned __int128>(static_cast<unsigned __int128>(most) * share / searches, UINT64_MAX));
    uint64_t counted_steps = 0, counted = 0;
    auto sample = [&](size_t first, uint32_t from) {
        Zlib z = Zlib::new_at(padded, padded_len, p, starts[first]);
        z.set_meter(&own);
        const bool greedy = z.greedy();
        uint32_t pos = starts[first];
        uint64_t n = 0, at_start = own.steps;
        bool counting = pos >= from;
        auto start_counting = [&] {
            if (counting || pos < from) return;
            counting = true;
            at_start = own.steps;
        };
        for (size_t i = first; i < blocks.size() && n < TOKEN_BUDGET && !own.over(); ++i) {
            const Block& b = blocks[i];
            if (b.kind == BlockKind::Stored) {
                start_counting();
                const uint32_t len = static_cast<uint32_t>(b.stored.size());
                pos = z.stored_walk(pos, pos + len);
                if (counting) n += len;
                continue;
            }
            for (const Token& a : b.tokens) {
                start_counting();
                if (n >= TOKEN_BUDGET || own.over()) break;
                (void)(greedy ? z.predict_greedy(pos) : z.predict_lazy(pos, a));
                pos = greedy ? z.commit_greedy(pos, a) : z.commit(pos, a);
                n += counting;
            }
        }
        if (counting) {
            counted_steps += own.steps - at_start;
            counted += n;
        }
    };
    sample(0, warm);
    if (mid != 0 && !own.over()) sample(mid, 0);
    if (own.over()) return UINT64_MAX;
    if (counted == 0) return 0;
    const unsigned __int128 whole = static_cast<unsigned __int128>(counted_steps) * searches / counted;
    return whole > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(whole);
}

Params detect(const uint8_t* padded, size_t padded_len, const std::vector<Block>& blocks, uint8_t header_window,
              const std::vector<Params>& flawed) {
    return detect_unproven(padded, padded_len, blocks, header_window, nullptr, flawed);
}

Params detect_unproven(const uint8_t* padded, size_t padded_len, const std::vector<Block>& blocks,
                       uint8_t header_window, bool* unproven, const std::vector<Params>& flawed, bool* exact,
                       Resume* resume, Meter* meter) {
    if (resume) {
        resume->z.reset();
        resume->steps = 0;
    }
    if (unproven) *unproven = false;
    if (exact) *exact = false;
    bool any_fixed = false, all_plain = true;
    for (const Block& b : blocks) {
        any_fixed |= b.kind == BlockKind::Fixed;
        all_plain &= b.kind != BlockKind::Dynamic;
    }
    const bool fixed = any_fixed && all_plain;

    // A zlib block that does not end the input holds 2^(memLevel + 6) - 1
    // tokens, and no zlib block holds more: a full block names the
    // memLevel, and the largest block rules out those too small for it.
    std::vector<uint8_t> mems;
    size_t most = 0;
    for (const Block& b : blocks) {
        most = std::max(most, b.tokens.size());
        if (!mems.empty() || b.final || b.kind == BlockKind::Stored) continue;
        for (uint8_t m = 1; m <= 9; ++m)
            if (b.tokens.size() == (size_t{1} << (m + 6)) - 1) mems = {m};
    }
    if (mems.empty()) {
        for (uint8_t m : MEM_ORDER)
            if ((size_t{1} << (m + 6)) - 1 >= most) mems.push_back(m);
        // Blocks larger than zlib's largest: not zlib's, any memLevel may do.
        if (mems.empty()) mems.assign(std::begin(MEM_ORDER), std::end(MEM_ORDER));
    }

    // memLevels whose hashes split the stream's strings into the same
    // classes fill the same chains and predict alike: of each such family
    // only the first in the fixed order is tried, which is the one a tie
    // would keep. Worth it for short streams, where the families are large
    // and the candidates many against the work of one. A memLevel's family
    // is found when its first candidate comes up, so that a stream whose
    // first candidate is right is hashed under no other memLevel.
    const uint32_t end = static_cast<uint32_t>(padded_len - PAD);
    const bool families = mems.size() > 1 && end <= FAMILY_LIMIT && end >= 3;
    std::vector<std::vector<uint32_t>> classes(mems.size());
    auto classes_of = [&](size_t i) -> const std::vector<uint32_t>& {
        std::vector<uint32_t>& out = classes[i];
        if (!out.empty()) return out;
        // The first position of each hash, valid only under the current
        // stamp: a short stream touches few entries, and clearing the whole
        // table for every memLevel would cost more than the hashing.
        // Positions stay below 2^16 here, so an entry holds the stamp in
        // its upper half.
        thread_local std::vector<uint32_t> first;
        thread_local uint32_t stamp = 0;
        if (first.empty()) first.assign(size_t{1} << 16, 0);
        const uint32_t bits = mems[i] + 7u, shift = (bits + 2) / 3, mask = (1u << bits) - 1;
        if (++stamp == 0x10000) {
            std::fill(first.begin(), first.end(), 0u);
            stamp = 1;
        }
        const uint32_t mark = stamp << 16;
        out.resize(end - 2);
        for (uint32_t p = 0; p + 2 < end; ++p) {
            uint32_t& f = first[Zlib::hash3(padded + p, shift, mask)];
            if ((f & 0xFFFF0000u) != mark) f = mark | p;
            out[p] = f & 0xFFFFu;
        }
        return out;
    };
    // By memLevel (index in mems): its place among the memLevels tried, -1
    // when an earlier one hashes alike, -2 until found.
    std::vector<int> tried_as(mems.size(), -2);
    int tried = 0;
    auto family = [&](size_t i) {
        for (size_t j = 0; j <= i; ++j) {
            if (tried_as[j] != -2) continue;
            bool alike = false;
            for (size_t k = 0; families && k < j && !alike; ++k)
                alike = tried_as[k] >= 0 && classes_of(k) == classes_of(j);
            tried_as[j] = alike ? -1 : tried++;
        }
        return tried_as[i];
    };

    // The lazy levels never take a match of 5 bytes or less when filtered.
    uint32_t max_distance = 0;
    bool short_match = false;
    // Without branches, so that the loop runs in vectors.
    for (const Block& b : blocks)
        for (const Token& t : b.tokens) {
            const bool match = t.is_match();
            max_distance = std::max<uint32_t>(max_distance, match ? t.dist() : 0u);
            short_match |= match & (t.length() <= 5);
        }
    // The header names the window; the distances only bound it from below.
    uint8_t wbits = window_bits_for(max_distance);
    if (header_window >= 9 && header_window <= 15) wbits = std::max(wbits, header_window);

    // Without tokens nothing can be compared: the defaults.
    bool tokens = false;
    for (const Block& b : blocks) tokens |= !b.tokens.empty();
    if (!tokens) {
        Params p;
        p.fixed = fixed;
        p.mem_level = mems.front();
        p.window_bits = wbits;
        return p;
    }

    std::vector<uint32_t> starts(blocks.size() + 1, 0);
    for (size_t i = 0; i < blocks.size(); ++i) starts[i + 1] = starts[i] + static_cast<uint32_t>(plain_len(blocks[i]));
    // With 9 blocks or more a second sample starts in the middle block.
    const size_t mid = blocks.size() >= 9 ? blocks.size() / 2 : 0;
    const uint32_t mid_tokens = mid ? sample_tokens(blocks, mid) : 0;
    const uint64_t sampled = sample_tokens(blocks, 0) + mid_tokens;

    // One simulation per memLevel at the start, and one in the middle block,
    // copied for each level and filtered flag tried.
    struct Group {
        Zlib start;
        std::optional<Zlib> mid;
    };
    struct Candidate {
        Params params;
        uint32_t rank;  // place in the fixed order, which breaks ties
        size_t group;
    };
    // By memLevel (index in mems), made when its first candidate runs.
    std::vector<std::optional<Group>> groups(mems.size());
    std::vector<Candidate> candidates;
    candidates.reserve(mems.size() * std::size(LEVEL_ORDER) * 2);
    const bool greedy = looks_greedy(blocks);
    for (size_t k = 0; k < std::size(MEM_ORDER); ++k) {
        const uint8_t m = MEM_ORDER[k];
        const auto at = std::find(mems.begin(), mems.end(), m);
        if (at == mems.end()) continue;
        const size_t group = static_cast<size_t>(at - mems.begin());
        Params base;
        base.fixed = fixed;
        base.mem_level = m;
        base.window_bits = wbits;
        uint32_t rank = static_cast<uint32_t>(k) * 20;
        for (uint8_t level : greedy ? GREEDY_LEVEL_ORDER : LEVEL_ORDER) {
            for (bool filtered : {false, true}) {
                ++rank;
                if (filtered && (level < 4 || short_match)) continue;
                Params p = base;
                p.level = level;
                p.filtered = filtered;
                candidates.push_back({p, rank, group});
            }
        }
    }

    // Every candidate runs over the samples until it falls behind the best
    // count; all that end level with it are kept. The first rounds stop
    // every candidate at a few wrong predictions, so that none runs long
    // before a good one has set the best; a round in which no candidate
    // stays below that bound is run again with a bound four times higher.
    std::vector<Candidate> tied;
    uint64_t best = std::numeric_limits<uint64_t>::max();
    std::optional<Zlib> copy;
    bool narrowed = false;
    const auto known_flawed = [&](const Candidate& t) {
        return std::find(flawed.begin(), flawed.end(), t.params) != flawed.end();
    };
    for (uint64_t bound = 1; tied.empty(); bound *= 4) {
        for (const Candidate& c : candidates) {
            const uint64_t limit = std::min(bound, best == std::numeric_limits<uint64_t>::max() ? best : best + 1);
            // A candidate known to mispredict was found by predicting the
            // samples exactly: they need not be run again.
            if (known_flawed(c)) {
                if (best != 0) tied.clear();
                best = 0;
                tied.push_back(c);
                continue;
            }
            if (family(c.group) < 0) continue;
            std::optional<Group>& made = groups[c.group];
            if (!made) {
                Params base = c.params;
                base.level = Params{}.level;
                base.filtered = false;
                made.emplace(Group{Zlib::new_at(padded, padded_len, base, 0), std::nullopt});
                made->start.set_meter(meter);
                if (mid) {
                    made->mid = Zlib::new_at(padded, padded_len, base, starts[mid]);
                    made->mid->set_meter(meter);
                }
            }
            Group& g = *made;
            g.start.restart();
            g.start.set_level(c.params.level, c.params.filtered);
            // The middle sample's chains hold every string of the window
            // before it, as the lazy levels insert them; the greedy levels
            // leave out the strings inside long matches, so that sample
            // would count wrong predictions that the run from the start
            // never makes. They run on from the start instead, over as many
            // tokens as that sample holds: a count over fewer tokens would
            // beat the lazy levels' on a stream no level predicts well.
            const bool on_from_start = g.mid && g.start.greedy();
            uint32_t stop = 0;
            const uint64_t before = meter ? meter->steps : 0;
            uint64_t n = count_from(g.start, blocks, starts, 0, limit, TOKEN_BUDGET + (on_from_start ? mid_tokens : 0),
                                    &stop);
            const uint64_t run_steps = meter ? meter->steps - before : 0;
            if (g.mid && n < limit && !on_from_start) {
                copy = *g.mid;
                copy->set_level(c.params.level, c.params.filtered);
                n += count_from(*copy, blocks, starts, mid, limit - n, TOKEN_BUDGET);
            }
            // Past its cap the answer is dropped: any will do.
            if (g.start.over()) return c.params;
            if (n >= limit) continue;
            if (n < best) tied.clear();
            best = n;
            tied.push_back(c);
            // The first candidate without a wrong prediction, past those
            // known to have one elsewhere, comes first in the fixed order
            // among all such that may predict every token (they are tried
            // in that order): when it does, no other can win the race.
            if (n == 0 && std::all_of(tied.begin(), tied.end() - 1, known_flawed)) {
                const bool whole = sampled < TOKEN_BUDGET && !mid;
                if (!whole && unproven) {
                    *unproven = true;
                    if (resume) {
                        resume->z = std::move(g.start);
                        resume->pos = stop;
                        resume->steps = run_steps;
                    }
                    return c.params;
                }
                const uint64_t proving = meter ? meter->steps : 0;
                if (flawless(padded, padded_len, blocks, c.params, whole, meter)) {
                    if (exact) *exact = true;
                    // The run from the start (the samples when they were the
                    // whole stream, else the proof) is all the simulation
                    // that an exact coding does.
                    if (resume) resume->steps = whole ? run_steps : (meter ? meter->steps - proving : 0);
                    return c.params;
                }
            }
        }
        // A stream that every candidate mispredicts in more than a quarter
        // of the sampled tokens is not zlib's: the first two memLevels are
        // enough.
        if (tied.empty() && !narrowed && bound * 4 > sampled) {
            std::erase_if(candidates, [&](const Candidate& c) { return family(c.group) < 0 || family(c.group) >= 2; });
            narrowed = true;
        }
    }
    std::sort(tied.begin(), tied.end(), [](const Candidate& x, const Candidate& y) { return x.rank < y.rank; });
    // When the sample was the whole stream the tie is final, and a stream
    // that is not zlib's (over a quarter mispredicted) is not worth a race.
    if ((!mid && sampled < TOKEN_BUDGET) || best * 4 > sampled) return tied.front().params;
    if (tied.size() == 1) return tied.front().params;

    // The candidates that tie on the samples race over the whole stream
    // (up to a bound); a laggard is dropped after each stretch.
    std::vector<Runner> race;
    race.reserve(tied.size());
    for (const Candidate& t : tied) {
        race.push_back({Zlib::new_at(padded, padded_len, t.params, 0), t.params, t.rank});
        race.back().z.set_meter(meter);
    }
    for (uint64_t run = 0; race.size() > 1 && run < RACE_LIMIT; run += RACE_STRETCH) {
        bool more = false;
        for (Runner& r : race) more |= r.advance(blocks, RACE_STRETCH);
        uint64_t least = std::numeric_limits<uint64_t>::max();
        for (const Runner& r : race) least = std::min(least, r.count);
        std::erase_if(race, [&](const Runner& r) { return r.count > least; });
        if (!more) break;
    }
    const Runner* win = &race.front();
    for (const Runner& r : race)
        if (r.count < win->count || (r.count == win->count && r.rank < win->rank)) win = &r;
    return win->params;
}

// ---- Correction coding ----
//
// The order in which decisions are coded below is the format of the stored
// corrections: the encoder and the decoder must make the same calls to the
// simulation, the tree builder and the coder in the same order.

namespace {

// Entries of a hash chain searched for a match's distance.
constexpr uint32_t CHAIN_ENTRIES = 4096;
// The largest dynamic header: 14 count bits, 19 x 3 code-length code bits
// and 288 + 32 symbols of at most 7 bits, in whole bytes.
constexpr uint64_t MAX_HEADER_BYTES = 289;
// A chunk's block count comes from stored data; zlib makes at most a few
// (flush) blocks per plain byte, so more than this is damage.
constexpr uint64_t BLOCKS_PER_BYTE = 8;
constexpr uint64_t BLOCKS_SLACK = 64;

uint32_t token_limit(const Params& p) { return (1u << (p.mem_level + 6)) - 1; }

// Every chunk starts from the same models: copied whole from one made once,
// which costs less than setting them model by model on a short stream.
const Models& initial_models() {
    static const Models m;
    return m;
}

void code_distance(coder::Encoder& e, Models& m, Zlib& z, uint32_t pos, uint32_t distance) {
    const Zlib::Chain ch = z.chain_at(pos);
    uint32_t c = ch.c;
    for (uint32_t index = 0; index < CHAIN_ENTRIES; ++index) {
        if (c == 0 || c <= ch.limit) break;
        if (ch.r - c == distance) {
            e.bit(m.in_chain, 1);
            (void)e.count(m.chain_index, index);
            return;
        }
        c = z.chain_next(c);
    }
    e.bit(m.in_chain, 0);
    m.distances.put(e, distance - 1);
}

// The header as sent, in whole bytes, and the bits used in its last byte.
Bytes header_bytes(const Header& h, uint32_t& pending) {
    BitWriter w;
    write_header(w, h);
    pending = w.count;
    w.flush();
    return std::move(w.out);
}

}  // namespace

Bytes predict(const uint8_t* padded, size_t padded_len, const Params& p, const Block* blocks, size_t n,
              uint32_t start, uint64_t* wrong, bool exact, std::vector<trees::Trees>* made, bool trial,
              Resume* resume, Meter* meter) {
    // Tokens known to be the predictions need no simulation: each codes
    // "as predicted" under its own kind. Those before `resumed` are, and
    // the simulation stands after them.
    static const std::vector<Token> none;
    const bool resumes = resume && resume->z && start == 0 && resume->z->params() == p;
    const uint32_t resumed = resumes ? resume->pos : 0;
    Zlib z = resumes ? std::move(*resume->z) : Zlib::new_at(padded, padded_len, p, start);
    if (resume) resume->z.reset();
    z.set_meter(meter);
    // Tokens that detection's run predicted, or an exact stream's, are not
    // simulated again here, but every restore simulates them.
    if (meter && resume && start == 0 && (resumes || exact)) meter->steps += resume->steps;
    Models m = initial_models();
    coder::Encoder e;
    const uint32_t total = static_cast<uint32_t>(padded_len - PAD);
    const uint32_t limit = token_limit(p);
    uint32_t pos = start;
    const bool greedy = z.greedy();
    for (size_t bi = 0; bi < n; ++bi) {
        const Block& b = blocks[bi];
        const uint64_t len = plain_len(b);
        const bool ends = pos + len == total;
        e.bit(m.final_same, b.final == ends);
        e.bit(m.is_stored, b.kind == BlockKind::Stored);
        if (b.kind == BlockKind::Stored) {
            if (made) made->emplace_back();
            (void)e.count(m.stored_len, static_cast<uint32_t>(len));
            pos = exact || pos < resumed ? pos + static_cast<uint32_t>(len)
                                         : z.stored_walk(pos, pos + static_cast<uint32_t>(len));
            if (z.over()) return {};
            continue;
        }
        const uint64_t count = b.tokens.size();
        const bool count_predicted = count == limit || (ends && count < limit);
        e.bit(m.count_same, count_predicted);
        if (!count_predicted) (void)e.count(m.token_count, static_cast<uint32_t>(count));
        if (exact) {
            for (const Token& a : b.tokens) e.bit(m.token_same[a.is_match()], 1);
            pos += static_cast<uint32_t>(len);
        }
        for (const Token& a : exact ? none : b.tokens) {
            if (pos < resumed) {
                e.bit(m.token_same[a.is_match()], 1);
                pos += a.size();
                continue;
            }
            if (z.over()) return {};
            // The lazy levels out of line: inline beside the greedy ones they
            // would crowd the greedy match search out of this loop.
            const Token pr = greedy ? z.predict_greedy(pos) : z.predict(pos, a);
            const unsigned kind = pr.is_match();
            if (a == pr) {
                e.bit(m.token_same[kind], 1);
                pos = greedy ? z.commit_greedy(pos, a) : z.commit(pos, a);
                continue;
            }
            e.bit(m.token_same[kind], 0);
            if (wrong) ++*wrong;
            if (trial) return {};
            e.bit(m.token_kind[kind], a.is_match());
            if (a.is_match()) {
                if (!pr.is_match()) {
                    e.tree(m.lengths.data(), 9, a.length() - 3u);
                    code_distance(e, m, z, pos, a.dist());
                } else {
                    e.bit(m.len_same, a.length() == pr.length());
                    if (a.length() != pr.length()) e.tree(m.lengths.data(), 9, a.length() - 3u);
                    e.bit(m.dist_same, a.dist() == pr.dist());
                    if (a.dist() != pr.dist()) code_distance(e, m, z, pos, a.dist());
                }
            }
            pos = z.commit(pos, a);
        }
        // Only a dynamic block's header is compared with the trees': the
        // others need their sizes only, and a short one not even those.
        const bool dynamic = b.kind == BlockKind::Dynamic;
        trees::Trees t;
        if (dynamic) t = trees::build(b.tokens);
        else if (made) t = trees::sizes(b.tokens.data(), b.tokens.size());
        const trees::BlockChoice choice = dynamic || made ? trees::choose(t, len, p.fixed)
                                                         : trees::choose_for(b.tokens.data(), b.tokens.size(), len, p.fixed);
        if (made) made->push_back(t);
        const bool type_as_predicted = !choice.stored && dynamic == choice.dynamic;
        e.bit(m.type_same, type_as_predicted);
        if (!type_as_predicted) e.bit(m.type_same, dynamic);
        if (!dynamic) continue;
        const bool header_as_predicted = b.header == t.header;
        e.bit(m.header_same, header_as_predicted);
        if (header_as_predicted) continue;
        uint32_t pending = 0;
        const Bytes hb = header_bytes(b.header, pending);
        (void)e.count(m.header_len, static_cast<uint32_t>(hb.size()));
        e.tree(m.header_bytes.data(), 3, pending);
        for (uint8_t byte : hb) e.tree(m.header_bytes.data(), 8, byte);
    }
    return e.finish();
}

namespace {

// A distance coded at pos; 0 when the chain walk leaves the chain.
uint32_t decode_distance(coder::Decoder& d, Models& m, Zlib& z, uint32_t pos) {
    const Zlib::Chain ch = z.chain_at(pos);
    if (!d.bit(m.in_chain)) return m.distances.get(d) + 1;
    const uint32_t index = d.count(m.chain_index);
    if (index >= CHAIN_ENTRIES) return 0;
    uint32_t c = ch.c;
    for (uint32_t k = 0;; ++k) {
        if (c == 0 || c <= ch.limit) return 0;
        if (k == index) break;
        c = z.chain_next(c);
    }
    return ch.r - c;  // a candidate above r wraps far beyond any distance and is refused
}

}  // namespace

namespace {

// The tokens of known blocks handed out by plain position, in order.
class Replay {
public:
    explicit Replay(const std::vector<Block>* blocks) : blocks_(blocks) {}

    // The token that begins at `pos`; false when none does.
    bool at(uint32_t pos, Token& t) {
        while (block_ < blocks_->size()) {
            const Block& b = (*blocks_)[block_];
            if (b.kind == BlockKind::Stored) {
                // Its bytes come before pos, or it holds none.
                if (pos_ >= pos && !b.stored.empty()) return false;
                pos_ += static_cast<uint32_t>(b.stored.size());
            } else if (token_ < b.tokens.size()) {
                if (pos_ != pos) return false;
                t = b.tokens[token_++];
                pos_ += t.size();
                return true;
            }
            ++block_;
            token_ = 0;
        }
        return false;
    }

    // The tokens of the known block that follow the last one handed out,
    // and how many; they begin where that one ends, without a gap.
    const Token* rest(size_t& n) const {
        const std::vector<Token>& t = (*blocks_)[block_].tokens;
        n = t.size() - token_;
        return t.data() + token_;
    }
    // Moves past `n` of those, which stand for `bytes` plain bytes.
    void skip(size_t n, uint32_t bytes) {
        token_ += n;
        pos_ += bytes;
    }

    // The known block of the last token handed out, and the index after
    // that token in it.
    size_t block() const { return block_; }
    size_t token() const { return token_; }

private:
    const std::vector<Block>* blocks_;
    size_t block_ = 0, token_ = 0;
    uint32_t pos_ = 0;
};

}  // namespace

bool recreate_each(const uint8_t* padded, size_t padded_len, const Params& p, const uint8_t* coded,
                   size_t coded_len, uint64_t block_count, uint32_t start, uint32_t end,
                   const std::function<bool(const Block&)>& sink, const std::vector<Block>* known,
                   const std::vector<trees::Trees>* known_trees) {
    const uint32_t total = static_cast<uint32_t>(padded_len - PAD);
    if (start > end || end > total || (known && start != 0)) return false;
    if (known_trees && (!known || known_trees->size() != known->size())) return false;
    Replay replay(known);
    if (block_count > BLOCKS_PER_BYTE * (end - start) + BLOCKS_SLACK) return false;
    Zlib z = Zlib::new_at(padded, padded_len, p, start);
    Models m = initial_models();
    coder::Decoder d(coded, coded_len);
    const uint32_t limit = token_limit(p);
    uint32_t pos = start;
    Block b;
    for (uint64_t bi = 0; bi < block_count; ++bi) {
        const uint32_t first = pos;
        const bool final_as_predicted = d.bit(m.final_same);
        b.stored.clear();
        b.tokens.clear();
        if (d.bit(m.is_stored)) {
            b.kind = BlockKind::Stored;
            b.header = Header{};
            const uint32_t len = d.count(m.stored_len);
            if (len > 0xFFFF || len > end - pos) return false;
            pos = known ? pos + len : z.stored_walk(pos, pos + len);
            b.stored.assign(padded + first, padded + pos);
        } else {
            const bool count_predicted = d.bit(m.count_same);
            const uint32_t count = count_predicted ? limit : d.count(m.token_count);
            // Every token stands for a byte at least: room for the block at
            // once, so that it is not grown token by token.
            b.tokens.reserve(std::min<size_t>(count, end - pos));
            // The known block whose first token this block begins with.
            size_t from = SIZE_MAX;
            while (b.tokens.size() < count) {
                if (pos >= total) {
                    if (count_predicted) break;
                    return false;
                }
                Token pr;
                if (!known) {
                    pr = z.predict(pos);
                } else {
                    if (!replay.at(pos, pr)) return false;
                    if (b.tokens.empty() && replay.token() == 1) from = replay.block();
                    // Known tokens are the predictions: only their bits are
                    // read, for the rest of their block at once.
                    size_t left = 0;
                    const Token* run = replay.rest(left);
                    const size_t n = std::min<size_t>(left, count - b.tokens.size() - 1);
                    uint32_t bytes = pr.size();
                    if (!d.bit(m.token_same[pr.is_match()])) return false;
                    for (size_t i = 0; i < n; ++i) {
                        if (!d.bit(m.token_same[run[i].is_match()])) return false;
                        bytes += run[i].size();
                    }
                    if (bytes > total - pos) return false;
                    pos += bytes;
                    if (pos > end) return false;
                    b.tokens.push_back(pr);
                    b.tokens.insert(b.tokens.end(), run, run + n);
                    replay.skip(n, bytes - pr.size());
                    continue;
                }
                const unsigned kind = pr.is_match();
                Token a = pr;
                if (!d.bit(m.token_same[kind])) {
                    if (!d.bit(m.token_kind[kind])) {
                        a = Token::literal(padded[pos]);
                    } else {
                        uint32_t length = pr.length(), distance = pr.dist();
                        if (!pr.is_match() || !d.bit(m.len_same)) length = d.tree(m.lengths.data(), 9) + 3;
                        if (!pr.is_match() || !d.bit(m.dist_same)) distance = decode_distance(d, m, z, pos);
                        if (length > 259 || distance == 0 || distance > 32768 || distance > pos) return false;
                        a = Token::match(static_cast<uint16_t>(length), static_cast<uint16_t>(distance));
                        // A corrected match must copy the plain bytes, or the
                        // stream would inflate to something else.
                        if (a.size() > total - pos ||
                            std::memcmp(padded + pos - distance, padded + pos, a.size()) != 0)
                            return false;
                    }
                }
                if (a.size() > total - pos) return false;
                pos = z.commit(pos, a);
                if (pos > end) return false;
                b.tokens.push_back(a);
            }
            const uint64_t len = pos - first;
            const bool reuse = known_trees && from != SIZE_MAX && replay.block() == from &&
                               b.tokens.size() == (*known)[from].tokens.size();
            // A known block's trees are only read: its header is copied
            // where the block takes it, never the whole of them. A block
            // short enough is chosen without trees, and built ones are
            // built once, header and all.
            const auto quick =
                reuse ? std::nullopt : trees::choose_without_trees(b.tokens.data(), b.tokens.size(), len, p.fixed);
            trees::Trees built;
            if (!reuse && !quick) built = trees::build(b.tokens);
            const trees::BlockChoice choice =
                reuse ? trees::choose((*known_trees)[from], len, p.fixed) : quick ? *quick : trees::choose(built, len, p.fixed);
            bool dynamic = true;
            if (d.bit(m.type_same))
                dynamic = choice.stored || choice.dynamic;
            else
                dynamic = d.bit(m.type_same);
            b.kind = dynamic ? BlockKind::Dynamic : BlockKind::Fixed;
            if (!dynamic) b.header = Header{};
            if (dynamic) {
                if (d.bit(m.header_same)) {
                    // Known blocks other than dynamic ones keep no header,
                    // nor do blocks chosen without trees.
                    if (reuse && (*known_trees)[from].header.lcodes != 0)
                        b.header = (*known_trees)[from].header;
                    else if (built.header.lcodes != 0)
                        b.header = std::move(built.header);
                    else
                        b.header = std::move(trees::build(b.tokens).header);
                } else {
                    const uint32_t n = d.count(m.header_len);
                    if (n > MAX_HEADER_BYTES) return false;
                    (void)d.tree(m.header_bytes.data(), 3);
                    uint8_t bytes[MAX_HEADER_BYTES];
                    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(d.tree(m.header_bytes.data(), 8));
                    BitReader r(bytes, n);
                    auto h = read_header(r);
                    if (!h) return false;
                    b.header = std::move(*h);
                }
            }
        }
        const bool ends = pos == total;
        b.final = final_as_predicted ? ends : !ends;
        if (pos > end || !sink(b)) return false;
    }
    return pos == end;
}

std::optional<std::vector<Block>> recreate(const uint8_t* padded, size_t padded_len, const Params& p,
                                           const uint8_t* coded, size_t coded_len, uint64_t block_count,
                                           uint32_t start, uint32_t end) {
    std::vector<Block> out;
    if (!recreate_each(padded, padded_len, p, coded, coded_len, block_count, start, end, [&](const Block& b) {
            out.push_back(b);
            return true;
        }))
        return std::nullopt;
    return out;
}

}  // namespace zarn::reflate::zlib
