// Match finding for the token-block encoders: the window, the two-way hash
// table, the greedy parse over one block and the four token streams it fills.
//
// The default level runs the parse with two shapes (a 7-byte first parse and a
// 5-byte dense retry); the turbo level is the same parse with another shape.
// The fast level has a parse of its own over a small single-candidate table.
// Every decision here shows in the output bytes, so changes for speed must
// keep the parse exactly as it is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "bytes.h"

namespace zarn::finder {

// Largest window: offsets must fit the 17 bits of a token.
inline constexpr size_t kMaxWindow = 131072;

// The window given by the text of ZARN_WINDOW (null when it is unset): an
// unsigned decimal number with at most one leading '+', 0 meaning 1, capped at
// kMaxWindow; anything else gives kMaxWindow.
size_t parse_window(const char* text);

// The window of this process, taken from ZARN_WINDOW on first use.
size_t window_size();

// Distance from position p back to a way's stored position, which holds only
// the low 32 bits of the position it was taken at. The difference is taken in
// 64 bits: past 4 GiB a stored position is truncated, and a 32-bit difference
// would make a position 4 GiB back look near and emit a match that copies the
// wrong bytes. A position stored ahead of p (left in the table by the first
// parse when the dense parse goes over the block again) wraps to a huge
// distance and so falls outside the window, as it always has.
inline uint64_t distance(uint64_t p, uint32_t stored) { return p - stored; }

// ---------------------------------------------------------------- hash table

// Two ways of (the four bytes at the way's position, that position's low 32
// bits). Way 0 is the long-lived one; misses replace way 1.
struct alignas(16) Bucket {
    uint32_t key0;
    uint32_t pos0;
    uint32_t key1;
    uint32_t pos1;
};
static_assert(sizeof(Bucket) == 16);

class TwoWayTable {
public:
    static constexpr size_t kBuckets = 65536;

    // Every way becomes (the first four input bytes, or 0 for a shorter input;
    // position 0). Allocates on first use and keeps the memory afterwards.
    void reset(const uint8_t* src, size_t len);

    Bucket& operator[](uint32_t index) { return buckets_[index]; }

private:
    std::unique_ptr<Bucket[]> buckets_;
};

// Bucket of the 6 bytes at p (first parse, turbo).
inline uint32_t bucket6(const uint8_t* p) {
    uint32_t x = load_u32le(p) ^ 0x243F6A88u;
    uint32_t y = static_cast<uint32_t>(load_u16le(p + 4)) ^ 0x85A308D3u;
    uint64_t prod = static_cast<uint64_t>(x) * y;
    return ((static_cast<uint32_t>(prod >> 32) ^ static_cast<uint32_t>(prod)) >> 4) & 0xFFFF;
}

// Bucket of the 5 bytes at p (dense parse).
inline uint32_t bucket5(const uint8_t* p) {
    uint32_t x = load_u32le(p) ^ 0x243F6A88u;
    uint32_t y = static_cast<uint32_t>(p[4]) ^ 0x85A308D3u;
    uint64_t prod = static_cast<uint64_t>(x) * y;
    return ((static_cast<uint32_t>(prod >> 32) ^ static_cast<uint32_t>(prod)) >> 4) & 0xFFFF;
}

// ---------------------------------------------------------------- streams

// Longest literal run one token carries (262 + 65535).
inline constexpr size_t kMaxLiteralRun = 65797;

// The tokens, offsets, extras and literals of one block. Literals are copied
// in whole 16- and 32-byte pieces that run up to 31 bytes past the logical
// end; the 64 bytes of room behind every stream absorb such writes.
class TokenStreams {
public:
    static constexpr size_t kRoom = 64;

    // Empties the streams and gives them room for a block of n bytes.
    void begin(size_t n);

    // A token with L literals from `lit` and a match of `len` bytes at offset
    // d, for a token table with match base `Base`. Literal runs longer than a
    // token holds are cut off in front as literal-only tokens. `in_end` is the
    // end of the input, which decides whether the literals may be copied in
    // whole pieces.
    template <unsigned Base>
    void match(const uint8_t* lit, size_t L, size_t len, uint64_t d, const uint8_t* in_end) {
        cut_runs(lit, L, in_end);
        if (L >= 7) ext_ = put_extension(ext_, L - 7);
        if (len >= Base) ext_ = put_extension(ext_, len - Base);
        const size_t code = std::min<size_t>(len - (Base - 15), 15);
        *tok_++ = static_cast<uint8_t>(((d >> 16) << 7) | (code << 3) | std::min<size_t>(L, 7));
        store_u16le(off_, static_cast<uint16_t>(d));
        off_ += 2;
        copy_literals(lit, L, in_end);
    }

    // The last literals of a block: literal-only tokens, the last one with
    // the remainder.
    void literals(const uint8_t* lit, size_t L, const uint8_t* in_end) {
        if (L == 0) return;
        cut_runs(lit, L, in_end);
        if (L == 0) return;
        if (L >= 7) ext_ = put_extension(ext_, L - 7);
        *tok_++ = static_cast<uint8_t>(std::min<size_t>(L, 7));
        copy_literals(lit, L, in_end);
    }

    std::span<const uint8_t> tokens() const { return {tok0_, static_cast<size_t>(tok_ - tok0_)}; }
    std::span<const uint8_t> offsets() const { return {off0_, static_cast<size_t>(off_ - off0_)}; }
    std::span<const uint8_t> extras() const { return {ext0_, static_cast<size_t>(ext_ - ext0_)}; }
    std::span<const uint8_t> literal_bytes() const { return {lit0_, static_cast<size_t>(lit_ - lit0_)}; }
    size_t total() const {
        return static_cast<size_t>((tok_ - tok0_) + (off_ - off0_) + (ext_ - ext0_) + (lit_ - lit0_));
    }

private:
    // One length extension: a byte below 255, or 255 and a u16.
    static uint8_t* put_extension(uint8_t* x, size_t v) {
        if (v < 255) {
            *x = static_cast<uint8_t>(v);
            return x + 1;
        }
        x[0] = 255;
        store_u16le(x + 1, static_cast<uint16_t>(v - 255));
        return x + 3;
    }

    // Emits full literal-only tokens while more than one token's worth of
    // literals remains, and advances the run past them.
    void cut_runs(const uint8_t*& lit, size_t& L, const uint8_t* in_end) {
        while (L > kMaxLiteralRun) {
            *tok_++ = 0x07;
            ext_ = put_extension(ext_, kMaxLiteralRun - 7);
            copy_literals(lit, kMaxLiteralRun, in_end);
            lit += kMaxLiteralRun;
            L -= kMaxLiteralRun;
        }
    }

    // Whole pieces when 32 input bytes follow the run (so the over-read stays
    // inside the input); the over-write lands in the room behind the stream.
    void copy_literals(const uint8_t* src, size_t L, const uint8_t* in_end) {
        if (static_cast<size_t>(in_end - src) >= L + 32) {
            std::memcpy(lit_, src, 16);
            for (size_t i = 16; i < L; i += 32) std::memcpy(lit_ + i, src + i, 32);
        } else {
            std::memcpy(lit_, src, L);
        }
        lit_ += L;
    }

    std::unique_ptr<uint8_t[]> buf_;
    size_t cap_ = 0;
    uint8_t* tok0_ = nullptr;
    uint8_t* off0_ = nullptr;
    uint8_t* ext0_ = nullptr;
    uint8_t* lit0_ = nullptr;
    uint8_t* tok_ = nullptr;
    uint8_t* off_ = nullptr;
    uint8_t* ext_ = nullptr;
    uint8_t* lit_ = nullptr;
};

// ---------------------------------------------------------------- parse

// What distinguishes the variants of the greedy two-way parse.
struct Shape {
    unsigned agree;       // bytes a candidate shares with the position: 5, 7 or 8
    unsigned min_len;     // shorter matches are dropped
    unsigned match_base;  // of the token table the block is written with
    unsigned tail;        // positions closer than this to the block end are not parsed
    bool hash5;           // bucket by 5 bytes instead of 6
};

inline constexpr Shape kDefaultShape{7, 7, 21, 11, false};
inline constexpr Shape kDenseShape{5, 5, 19, 11, true};
// Turbo: 8 agreeing bytes, nothing shorter than 10 written.
inline constexpr Shape kTurboShape{8, 10, 24, 13, false};

// The skip score: a running average of match lengths in 1/2^21 byte.
inline constexpr int64_t kScoreStart = int64_t{100} << 21;
inline constexpr int64_t kSkipBelow = 0x320000;
inline constexpr int64_t kStep2From = 0x208000;
inline constexpr int64_t kStep3From = 0x190000;

inline constexpr size_t kMaxMatch = 530;
// Matches from this distance on move their bucket's way 0 to the position.
inline constexpr uint64_t kRefreshFrom = 274;
inline constexpr uint64_t kMinOffset = 8;

// Whether the candidate at c agrees with p beyond the four key bytes.
template <unsigned Agree>
inline bool agrees_past_key(const uint8_t* c, const uint8_t* p) {
    static_assert(Agree >= 5 && Agree <= 8);
    if constexpr (Agree == 5) {
        return c[4] == p[4];
    } else {
        constexpr uint32_t mask = Agree == 8 ? 0xFFFFFFFFu : (1u << (8 * (Agree - 4))) - 1;
        return ((load_u32le(c + 4) ^ load_u32le(p + 4)) & mask) == 0;
    }
}

// Parses the block [s, e) of the input src[0, src_len) into `out`, which the
// caller has begun for the block. Positions are input positions: the table
// carries them from block to block and matches may reach into earlier blocks.
// The parse never reads outside the input and never emits an offset of w or
// more.
template <Shape S>
void parse(const uint8_t* src, size_t src_len, size_t s, size_t e, size_t w, TwoWayTable& table,
           TokenStreams& out) {
    const uint8_t* const in_end = src + src_len;
    const size_t end = std::max(s, e >= S.tail ? e - S.tail : 0);
    size_t p = s;
    size_t a = s;
    int64_t score = kScoreStart;
    size_t parity = 0;

    while (p < end) {
        const uint8_t* ip = src + p;
        const uint32_t v = load_u32le(ip);
        Bucket& b = table[S.hash5 ? bucket5(ip) : bucket6(ip)];

        uint32_t c;
        if (b.key0 == v && agrees_past_key<S.agree>(src + b.pos0, ip)) {
            c = b.pos0;
        } else if (b.key1 == v && agrees_past_key<S.agree>(src + b.pos1, ip)) {
            c = b.pos1;
        } else {
            b.key1 = v;
            b.pos1 = static_cast<uint32_t>(p);
            score -= score >> 11;
            if (score < kSkipBelow && p != a) {
                size_t step;
                if (score >= kStep2From) step = 2;
                else if (score >= kStep3From) step = 3;
                else step = 103 - static_cast<size_t>(score >> 14);
                const size_t from = p;
                p = p + step + parity;
                parity = from & 1;
            } else {
                p += 1;
            }
            continue;
        }

        const uint64_t d = distance(p, c);
        if (d >= w) {
            if (b.key0 == v) b.pos0 = static_cast<uint32_t>(p);
            else b.pos1 = static_cast<uint32_t>(p);
            p += 1;
            continue;
        }
        if (d < kMinOffset) {
            p += 1;
            continue;
        }

        size_t m = static_cast<size_t>(std::min<uint64_t>(d, kMaxMatch));
        if (m > e - p) m = e - p;
        if (d >= kRefreshFrom) {
            if (v != b.key0) {
                b.key1 = b.key0;
                b.pos1 = b.pos0;
                b.key0 = v;
            }
            b.pos0 = static_cast<uint32_t>(p);
        }

        const uint8_t* cp = src + c;
        size_t len = S.agree + common_prefix(ip + S.agree, cp + S.agree, m - S.agree);
        if (len < S.min_len) {
            p += 1;
            continue;
        }

        size_t L = p - a;
        if (L > 0) {
            const size_t K = std::min({L, m - len, static_cast<size_t>(c), size_t{16}});
            size_t k = 0;
            while (k < K && ip[-1 - static_cast<ptrdiff_t>(k)] == cp[-1 - static_cast<ptrdiff_t>(k)]) ++k;
            p -= k;
            len += k;
            L -= k;
        }

        out.match<S.match_base>(src + a, L, len, d, in_end);
        score += ((static_cast<int64_t>(len) << 21) - score) >> 10;
        p += len;
        a = p;
    }
    out.literals(src + a, e - a, in_end);
}

// A block's streams pay when they save at least 4% of its n bytes.
inline size_t pay_limit(size_t n) { return n - n / 25; }

// ---------------------------------------------------------------- fast parse

// One position per entry, always overwritten by the probe that reads it.
class FastTable {
public:
    static constexpr size_t kEntries = 8192;

    // Every entry becomes position 0. Allocates on first use and keeps the
    // memory afterwards.
    void reset() {
        if (!pos_) pos_.reset(new uint32_t[kEntries]);
        std::fill(pos_.get(), pos_.get() + kEntries, 0u);
    }

    uint32_t& operator[](uint32_t index) { return pos_[index]; }

private:
    std::unique_ptr<uint32_t[]> pos_;
};

// Entry of the 8 bytes at a position read as k: the multiplier's three zero
// low bytes leave only k's low five bytes in the product's top 13 bits.
inline uint32_t fast_index(uint64_t k) { return static_cast<uint32_t>((k * 0xCF1BBCDCBB000000ull) >> 51); }

inline constexpr unsigned kFastMatchBase = 19;
// The step is a miss counter shifted right by this: the counter starts at 64
// (step 1) and counts every miss, so 64 misses in a row add one to the step.
inline constexpr unsigned kFastStepShift = 6;
inline constexpr size_t kFastTail = 8;

// Parses the block [s, e) of src[0, src_len) into `out` for the dense token
// table: 5-byte candidates from a single-candidate table, matches of 5 to 546
// bytes that may overlap their source, and a step that grows by one every 64
// misses in a row and drops back to 1 after each match. Only the probed
// positions and the position two bytes before each match end enter the table.
inline void parse_fast(const uint8_t* src, size_t src_len, size_t s, size_t e, size_t w, FastTable& table,
                       TokenStreams& out) {
    const uint8_t* const in_end = src + src_len;
    const size_t end = std::max(s, e >= kFastTail ? e - kFastTail : 0);
    constexpr size_t kStepStart = size_t{1} << kFastStepShift;
    size_t p = s;
    size_t a = s;
    size_t count = kStepStart;  // the step is count >> kFastStepShift

    while (p < end) {
        const uint64_t k = load_u64le(src + p);
        uint32_t& slot = table[fast_index(k)];
        const uint64_t d = distance(p, slot);
        slot = static_cast<uint32_t>(p);
        // No stored position lies ahead of p, and one truncated past 4 GiB
        // makes d 4 GiB or more: within the window, p - d is the real source.
        if (d == 0 || d >= w || ((load_u64le(src + (p - d)) ^ k) << 24) != 0) {
            p += count >> kFastStepShift;
            ++count;
            continue;
        }

        const size_t q = p - static_cast<size_t>(d);
        const size_t m = std::min(e - p, kMaxMatch);
        size_t len = common_prefix(src + p, src + q, m);
        const size_t next = p + len;

        // Backward extension is not held to m: matches reach 546 bytes.
        size_t L = p - a;
        const size_t K = std::min({L, q, size_t{16}});
        size_t b = 0;
        while (b < K && src[p - 1 - b] == src[q - 1 - b]) ++b;
        L -= b;
        len += b;

        out.match<kFastMatchBase>(src + a, L, len, d, in_end);
        p = a = next;
        if (a >= 2 && a < end) table[fast_index(load_u64le(src + a - 2))] = static_cast<uint32_t>(a - 2);
        count = kStepStart;
    }
    out.literals(src + a, e - a, in_end);
}

}  // namespace zarn::finder
