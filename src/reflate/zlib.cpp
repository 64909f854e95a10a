// zlib's match finding and token selection, re-run over the whole plain
// bytes of a stream, and the search for the parameters that made it.
#include "reflate/zlib.h"

#include <algorithm>
#include <limits>

namespace zarn::reflate::zlib {

Bytes pad(const Bytes& plain) {
    Bytes out;
    out.reserve(plain.size() + PAD);
    out.assign(plain.begin(), plain.end());
    out.resize(plain.size() + PAD, 0);
    return out;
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
    z.head_.assign(size_t{1} << hash_bits, 0);
    z.prev_.assign(z.wsize_, 0);
    z.data_ = padded;
    z.end_ = static_cast<uint32_t>(padded_len - PAD);
    z.base_ = start < z.wsize_ ? 0 : start - z.wsize_;
    z.inserted_ = z.base_;
    z.insert_to(start);
    z.inserted_ = start;
    return z;
}

void Zlib::slide() {
    for (auto& e : head_) e = e >= wsize_ ? static_cast<uint16_t>(e - wsize_) : 0;
    for (auto& e : prev_) e = e >= wsize_ ? static_cast<uint16_t>(e - wsize_) : 0;
    base_ += wsize_;
}

void Zlib::insert_to(uint32_t target) {
    const uint32_t stop = std::min(target, end_ >= 2 ? end_ - 2 : 0);
    for (uint32_t p = inserted_; p < stop; ++p) {
        if (p >= base_ + 2 * wsize_ - 262) slide();
        const uint32_t h = hash_at(p);
        const uint32_t r = p - base_;
        prev_[r & wmask_] = head_[h];
        head_[h] = static_cast<uint16_t>(r);
    }
    inserted_ = std::max(inserted_, target);
}

Zlib::Match Zlib::longest_match(uint32_t pos, uint32_t c, uint32_t prev_len) const {
    const Config& cfg = CONFIG[params_.level];
    uint32_t chain = prev_len >= cfg.good ? cfg.chain >> 2 : cfg.chain;
    const uint32_t lookahead = end_ - pos;
    const uint32_t nice = std::min(cfg.nice, lookahead);
    const uint32_t r = pos - base_;
    const uint32_t limit = r >= max_dist_ ? r - max_dist_ : 0;
    uint32_t best = prev_len, best_start = 0;
    const uint8_t* scan = data_ + pos;
    for (;;) {
        const uint32_t m = base_ + c;
        const uint8_t* match = data_ + m;
        if (load_u16le(match + best - 1) == load_u16le(scan + best - 1) && load_u16le(match) == load_u16le(scan)) {
            const uint32_t len = 2 + static_cast<uint32_t>(common_prefix(match + 2, scan + 2, 256));
            if (len > best) {
                best_start = m;
                best = len;
                if (len >= nice) break;
            }
        }
        c = prev_[c & wmask_];
        if (c <= limit || --chain == 0) break;
    }
    return {std::min(best, lookahead), best_start};
}

std::optional<Zlib::Match> Zlib::search(uint32_t pos, uint32_t prev_len) {
    insert_to(pos + 1);
    if (end_ - pos < 3) return std::nullopt;
    const Config& cfg = CONFIG[params_.level];
    const uint32_t c = prev_[(pos - base_) & wmask_];
    if (prev_len >= cfg.lazy || c == 0 || (pos - base_) - c > max_dist_) return std::nullopt;
    const Match m = longest_match(pos, c, prev_len);
    if (m.len <= prev_len) return std::nullopt;
    if (m.len <= 5 && params_.filtered) return std::nullopt;
    if (m.len == 3 && pos - m.start > 4096) return std::nullopt;
    return m;
}

Token Zlib::predict(uint32_t pos) {
    const uint8_t level = params_.level;
    if (level == 0) return Token::literal(data_[pos]);
    if (level <= 3) {
        insert_to(pos + 1);
        if (end_ - pos >= 3) {
            const uint32_t c = prev_[(pos - base_) & wmask_];
            if (c != 0 && (pos - base_) - c <= max_dist_) {
                const Match m = longest_match(pos, c, 2);
                if (m.len >= 3) return Token::match(static_cast<uint16_t>(m.len), static_cast<uint16_t>(pos - m.start));
            }
        }
        return Token::literal(data_[pos]);
    }
    std::optional<Match> cur = pending_;
    pending_.reset();
    if (!cur) cur = search(pos, 2);
    if (!cur || cur->len < 3) return Token::literal(data_[pos]);
    const std::optional<Match> next = search(pos + 1, cur->len);
    if (!next || next->len <= cur->len)
        return Token::match(static_cast<uint16_t>(cur->len), static_cast<uint16_t>(pos - cur->start));
    pending_ = next;
    return Token::literal(data_[pos]);
}

uint32_t Zlib::commit(uint32_t pos, const Token& actual) {
    if (!actual.is_match()) {
        insert_to(pos + 1);
        return pos + 1;
    }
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

uint64_t plain_len(const Block& b) {
    if (b.kind == BlockKind::Stored) return b.stored.size();
    uint64_t n = 0;
    for (const Token& t : b.tokens) n += t.size();
    return n;
}

namespace {

constexpr uint32_t TOKEN_BUDGET = 4096;
constexpr uint8_t MEM_ORDER[9] = {8, 9, 5, 4, 6, 7, 3, 2, 1};
constexpr uint8_t LEVEL_ORDER[10] = {6, 8, 9, 1, 5, 4, 7, 3, 2, 0};

uint8_t window_bits_for(uint32_t max_distance) {
    for (uint8_t w = 9; w < 15; ++w)
        if (max_distance <= (1u << w) - 262) return w;
    return 15;
}

}  // namespace

uint64_t mismatches(Zlib z, const std::vector<Block>& blocks, const std::vector<uint32_t>& starts, size_t first,
                    uint64_t limit) {
    uint32_t pos = starts[first];
    uint64_t count = 0;
    uint32_t compared = 0;
    for (size_t i = first; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        if (b.kind == BlockKind::Stored) {
            pos = z.stored_walk(pos, pos + static_cast<uint32_t>(b.stored.size()));
            continue;
        }
        for (const Token& a : b.tokens) {
            if (compared == TOKEN_BUDGET || count >= limit) return count;
            const Token p = z.predict(pos);
            pos = z.commit(pos, a);
            ++compared;
            count += !(p == a);
        }
    }
    return count;
}

Params detect(const uint8_t* padded, size_t padded_len, const std::vector<Block>& blocks) {
    bool any_fixed = false, all_plain = true;
    for (const Block& b : blocks) {
        any_fixed |= b.kind == BlockKind::Fixed;
        all_plain &= b.kind != BlockKind::Dynamic;
    }
    const bool fixed = any_fixed && all_plain;

    // A zlib block that does not end the input holds 2^(memLevel + 6) - 1 tokens.
    std::vector<uint8_t> mems(std::begin(MEM_ORDER), std::end(MEM_ORDER));
    for (const Block& b : blocks) {
        if (b.final || b.kind == BlockKind::Stored) continue;
        bool found = false;
        for (uint8_t m = 1; m <= 9 && !found; ++m)
            if (b.tokens.size() == (size_t{1} << (m + 6)) - 1) {
                mems = {m};
                found = true;
            }
        if (found) break;
    }

    uint32_t max_distance = 0;
    for (const Block& b : blocks)
        for (const Token& t : b.tokens)
            if (t.is_match()) max_distance = std::max<uint32_t>(max_distance, t.dist());
    const uint8_t wbits = window_bits_for(max_distance);

    std::vector<uint32_t> starts(blocks.size() + 1, 0);
    for (size_t i = 0; i < blocks.size(); ++i) starts[i + 1] = starts[i] + static_cast<uint32_t>(plain_len(blocks[i]));
    // With 9 blocks or more a second sample starts in the middle block.
    const size_t mid = blocks.size() >= 9 ? blocks.size() / 2 : 0;

    uint64_t best = std::numeric_limits<uint64_t>::max();
    Params best_params;
    bool first_mem = true;
    for (uint8_t m : mems) {
        Params base;
        base.fixed = fixed;
        base.mem_level = m;
        base.window_bits = wbits;
        const Zlib z0 = Zlib::new_at(padded, padded_len, base, 0);
        std::optional<Zlib> zmid;
        if (mid) zmid = Zlib::new_at(padded, padded_len, base, starts[mid]);
        for (uint8_t level : LEVEL_ORDER) {
            for (bool filtered : {false, true}) {
                if (filtered && level < 4) continue;
                Zlib a = z0;
                a.set_level(level, filtered);
                uint64_t c = mismatches(std::move(a), blocks, starts, 0, best);
                if (zmid && c < best) {
                    Zlib b = *zmid;
                    b.set_level(level, filtered);
                    c += mismatches(std::move(b), blocks, starts, mid, best - c);
                }
                if (c < best) {
                    best = c;
                    best_params = base;
                    best_params.level = level;
                    best_params.filtered = filtered;
                }
                if (c == 0) return best_params;
            }
        }
        if (first_mem && best * 100 < 8192) return best_params;
        first_mem = false;
    }
    return best_params;
}

}  // namespace zarn::reflate::zlib
