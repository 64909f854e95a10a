#include "v7_ultra.h"

#include <algorithm>
#include <bit>

#include "bytes.h"
#include "error.h"

namespace zarn::v7_ultra {

namespace {

// Number of equal bytes of a[0..] and b[0..] from `start` on, up to `max`,
// given that the first `start` bytes are known to agree.
inline uint64_t common_len(const uint8_t* a, const uint8_t* b, uint64_t start, uint64_t max) {
    uint64_t j = start;
    while (j + 8 <= max) {
        uint64_t x = load_u64le(a + j) ^ load_u64le(b + j);
        if (x) return j + static_cast<uint64_t>(std::countr_zero(x) >> 3);
        j += 8;
    }
    while (j < max && a[j] == b[j]) ++j;
    return j;
}

}  // namespace

unsigned hash_bits_for(uint64_t n) {
    unsigned bits = static_cast<unsigned>(std::bit_width(std::max<uint64_t>(n, 1)));
    return std::min(std::max(bits, 12u), 20u);
}

uint64_t window_for(uint64_t n) {
    return std::bit_ceil(std::min<uint64_t>(std::max<uint64_t>(n, 65536), MAX_HISTORY));
}

std::unique_ptr<UltraState> UltraState::create() {
    auto s = std::make_unique<UltraState>();
    s->head.assign(HEAD_ENTRIES, NONE);
    return s;
}

void UltraState::clear(uint64_t n) {
    unsigned hb = hash_bits_for(n);
    uint64_t window = window_for(n);
    hash.assign(size_t{1} << hb, NONE);
    tree.assign(static_cast<size_t>(2 * window), NONE);
    head.assign(HEAD_ENTRIES, NONE);  // same size every time: no reallocation
    shift = 32 - hb;
    mask = static_cast<uint32_t>(window - 1);
    mark = 0;
    has_saved_stats = false;
}

WalkResult UltraState::walk(const uint8_t* src, uint64_t n, uint64_t p, uint64_t limit, bool record,
                            bool collect) {
    ZARN_ASSERT(p + 4 <= n && p < NONE, "assertion failed: walk position inside the input");
    const uint32_t v = load_u32le(src + p);
    const uint32_t h = tree_hash(v, shift);
    const uint32_t g = head_hash(v);
    if (record) undo_log.push_back({h, hash[h], g, head[g]});

    const uint32_t pos = static_cast<uint32_t>(p);
    uint32_t cur = hash[h];
    hash[h] = pos;
    head[g] = pos;

    const uint32_t oldest = pos < MAX_DISTANCE ? 0 : pos - MAX_DISTANCE;
    // Where the next smaller / larger node hangs, and how many leading bytes
    // every string on that side is known to share with p.
    uint64_t S = 2 * uint64_t{pos & mask};
    uint64_t L = S + 1;
    uint64_t cs = 0, cl = 0;
    WalkResult r;
    r.high = p;
    if (collect) r.best = candidates.empty() ? 2 : candidates.back().len;
    const uint64_t cap = limit > p ? limit - p : 0;
    const uint64_t tail = n - p;

    if (cur == NONE || cur >= pos || cur < oldest) {
        tree[S] = tree[L] = NONE;
        return r;
    }
    for (unsigned visit = 0; visit < MAX_WALK_NODES; ++visit) {
        const uint64_t len = common_len(src + cur, src + p, std::min(cs, cl), tail);
        r.high = std::max(r.high, cur + len);
        if (collect) {
            const uint64_t l = std::min(cap, len);
            if (l > r.best) {
                candidates.push_back({static_cast<uint32_t>(l), pos - cur});
                r.best = static_cast<uint32_t>(l);
            }
        }
        if (len == tail) {
            // Equal up to the end of the input: no byte orders the two, so
            // p simply takes cur's place as the leaf-less newest node.
            tree[S] = tree[L] = NONE;
            return r;
        }
        uint32_t next;
        if (src[cur + len] >= src[p + len]) {
            tree[L] = cur;
            if (cur <= oldest) {
                tree[S] = NONE;
                return r;
            }
            L = 2 * uint64_t{cur & mask};
            cl = len;
            next = tree[L];
        } else {
            tree[S] = cur;
            if (cur <= oldest) {
                tree[L] = NONE;
                return r;
            }
            S = 2 * uint64_t{cur & mask} + 1;
            cs = len;
            next = tree[S];
        }
        cur = next;
        if (cur == NONE || cur < oldest || cur >= pos) break;
    }
    tree[S] = tree[L] = NONE;
    return r;
}

void UltraState::insert_until(const uint8_t* src, uint64_t n, uint64_t q, bool record) {
    while (mark < q) {
        const uint64_t high = walk(src, n, mark, mark, record, false).high;
        const uint64_t ahead = high > mark + 8 ? high - (mark + 8) : 0;
        mark += std::max<uint64_t>(ahead, 1);
    }
}

void UltraState::undo() {
    uint64_t k = 0;
    for (auto it = undo_log.rbegin(); it != undo_log.rend(); ++it, ++k) {
        const uint64_t node = ((mark - 1 - k) & mask);
        tree[2 * node] = NONE;
        tree[2 * node + 1] = NONE;
        hash[it->hash_index] = it->hash_prev;
        head[it->head_index] = it->head_prev;
    }
    mark -= undo_log.size();
    undo_log.clear();
}

}  // namespace zarn::v7_ultra
