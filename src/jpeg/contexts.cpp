// Per-block contexts and the edge and DC predictions of the coefficient model.
#include "jpeg/contexts.h"

#include <mutex>
#include <new>

namespace zarn::jpg::model {

namespace {

// The basis of the 8-point inverse DCT, scaled by 8192: B[x][k] =
// round(8192 cos((2x + 1) k pi / 16)).
constexpr std::array<std::array<int64_t, 8>, 8> BASIS = [] {
    constexpr int64_t c[9] = {8192, 8035, 7568, 6811, 5793, 4551, 3135, 1598, 0};  // cos(m pi / 16), m = 0..8
    std::array<std::array<int64_t, 8>, 8> b{};
    for (int x = 0; x < 8; ++x)
        for (int k = 0; k < 8; ++k) {
            int m = (2 * x + 1) * k % 32;
            if (m > 16) m = 32 - m;
            b[x][k] = m <= 8 ? c[m] : -c[16 - m];
        }
    return b;
}();

static_assert([] {
    for (int x = 0; x < 8; ++x)
        for (int k = 0; k < 8; ++k)
            if (BASIS[7 - x][k] != (k % 2 ? -BASIS[x][k] : BASIS[x][k])) return false;
    return true;
}());

// Signed 64-bit arithmetic that wraps, without relying on signed overflow.
inline int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }
inline uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// Released context storage kept for reuse: enough for the trained pair and
// the copies of a few bands at once (about 20 MB at most).
constexpr size_t kKept = 12;
std::mutex g_kept_lock;
std::vector<BitModel*>& kept() {
    static auto* v = new std::vector<BitModel*>();  // never destroyed: bands may end after static teardown
    return *v;
}

}  // namespace

BitModel* Contexts::allocate() {
    {
        std::lock_guard lock(g_kept_lock);
        if (!kept().empty()) {
            BitModel* p = kept().back();
            kept().pop_back();
            return p;
        }
    }
    return static_cast<BitModel*>(::operator new(kBytes));
}

void Contexts::release(BitModel* p) {
    if (!p) return;
    {
        std::lock_guard lock(g_kept_lock);
        if (kept().size() < kKept) {
            kept().reserve(kKept);
            kept().push_back(p);
            return;
        }
    }
    ::operator delete(p);
}

void Block::start(std::span<jpg::Block> blocks, std::span<const Deq> recent, std::span<const Summary> summaries,
                  uint64_t b, uint64_t i) {
    current = &blocks[i];
    has_left = i % b != 0;
    has_above = i >= b;
    left = has_left ? &blocks[i - 1] : &ZERO;
    above = has_above ? &blocks[i - b] : &ZERO;
    above_left = has_left && has_above ? &blocks[i - b - 1] : &ZERO;
    left_deq = has_left ? &recent[(i - 1) % (2 * b)] : &ZERO_DEQ;
    above_deq = has_above ? &recent[(i - b) % (2 * b)] : &ZERO_DEQ;
    left_summary = has_left ? summaries[i - 1] : Summary{};
    above_summary = has_above ? summaries[i - b] : Summary{};

    deq.fill(0);
    interior_count = 0;
    edge_count = {0, 0};
    count_class = 0;
}

uint32_t Block::count_context() const {
    const uint32_t l = left_summary[0], a = above_summary[0];
    if (has_left && has_above) {
        const uint32_t diff = l > a ? l - a : a - l;
        return 4 * ((l + a + 1) / 2) + std::min<uint32_t>(bitlen(diff / 3), 3);
    }
    if (has_left) return 200 + l;
    if (has_above) return 200 + a;
    return 250;
}

uint32_t Block::edge_context(uint32_t j, uint32_t q) const {
    const uint32_t e = j / 7, k0 = j % 7 + 1;
    if (e == 0 ? !has_above : !has_left) return 0;
    // The neighbour's line across the shared boundary, and the current
    // block's interior on the same line: column k0 for the row edge, row k0
    // for the column edge.
    const Deq& nb = e == 0 ? *above_deq : *left_deq;
    const uint32_t stride = e == 0 ? 8 : 1, base = e == 0 ? k0 : 8 * k0;
    int64_t num = 5793 * int64_t{nb[base]};
    for (uint32_t k = 1; k < 8; ++k) {
        const int64_t n = nb[base + k * stride];
        num += k % 2 == 0 ? 8192 * n : -8192 * n;
        num -= 8192 * int64_t{deq[base + k * stride]};
    }
    const int64_t pred = num / std::max<int64_t>(int64_t{q} * 5793, 1);
    const int32_t p32 = static_cast<int32_t>(static_cast<uint32_t>(u(pred)));
    if (p32 >= 0) return bitlen11(static_cast<uint32_t>(p32));
    return 12 + bitlen11(0u - static_cast<uint32_t>(p32));
}

uint32_t edge_count(const jpg::Block& block, uint32_t e) {
    uint32_t n = 0;
    for (uint32_t k = 0; k < 7; ++k) n += block[ZIGZAG[EDGE[7 * e + k]]] != 0;
    return n;
}

std::pair<int64_t, int64_t> dc_side(const Deq& current, const Deq& neighbour, uint32_t q, uint32_t side) {
    // Line j of both blocks: column j against the block above, row j against
    // the block to the left.
    const uint32_t line = side == 0 ? 1 : 8, step = side == 0 ? 8 : 1;
    uint64_t v[8];
    for (uint32_t j = 0; j < 8; ++j) {
        const auto n = [&](uint32_t k) { return u(neighbour[j * line + k * step]); };
        const auto c = [&](uint32_t k) { return u(current[j * line + k * step]); };
        uint64_t s = 5793 * (n(0) - c(0));
        for (uint32_t k = 1; k < 8; ++k) s += (k % 2 == 0 ? 8192 * n(k) : 0 - 8192 * n(k)) - 8192 * c(k);
        v[j] = s;
    }
    const int64_t prediction = wrap(v[0]) / std::max<int64_t>(int64_t{q} * 5793, 1);
    // Rows x and 7 - x of the basis agree on even k and are opposite on odd
    // k, so each pair of outputs shares its two partial sums.
    int64_t error = 0;
    for (uint32_t x = 0; x < 4; ++x) {
        uint64_t even = 0, odd = 0;
        for (uint32_t k = 2; k < 8; k += 2) even += v[k] * u(BASIS[x][k]);
        for (uint32_t k = 1; k < 8; k += 2) odd += v[k] * u(BASIS[x][k]);
        for (const uint64_t f : {even + odd, even - odd}) {
            const int64_t t = wrap(f) / 8192;
            error += t < 0 ? -t : t;
        }
    }
    return {prediction, error};
}

std::pair<int64_t, uint32_t> dc_prediction(const Deq& current, const Block& block, uint32_t q) {
    const int64_t qq = int64_t{q} * 8192;
    if (block.has_left && block.has_above) {
        const auto [pa, ea] = dc_side(current, *block.above_deq, q, 0);
        const auto [pl, el] = dc_side(current, *block.left_deq, q, 1);
        const uint64_t num = u(el + qq) * u(pa) + u(ea + qq) * u(pl);
        const int64_t prediction = wrap(num) / (ea + el + 2 * qq);
        const uint64_t d = u(pa) - u(pl);
        const uint64_t mag = wrap(d) < 0 ? 0 - d : d;
        return {prediction, bitlen11(static_cast<uint32_t>(mag))};
    }
    if (block.has_left || block.has_above) {
        const auto [p, e] = block.has_left ? dc_side(current, *block.left_deq, q, 1)
                                           : dc_side(current, *block.above_deq, q, 0);
        return {p, 12 + bitlen11(static_cast<uint32_t>(u(e / qq)))};
    }
    return {0, 24};
}

}  // namespace zarn::jpg::model
