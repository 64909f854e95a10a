// The adaptive binary arithmetic coder and the initial correction models.
#include "reflate/coder.h"

namespace zarn::reflate::coder {
namespace {

unsigned bit_length(uint32_t v) {
    unsigned n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

}  // namespace

bool Encoder::count(Count& c, uint32_t v) {
    if (v >= COUNT_LIMIT) return false;
    const unsigned n = bit_length(v);
    for (unsigned j = 0; j < n; ++j) bit(c[j], 1);
    bit(c[n], 0);
    for (unsigned i = n >= 2 ? n - 1 : 0; i-- > 0;) bit(c[32 + i], (v >> i) & 1);
    return true;
}

void Encoder::tree(Bit* t, unsigned k, uint32_t v) {
    uint32_t idx = 1;
    for (unsigned i = k; i-- > 0;) {
        const unsigned b = (v >> i) & 1;
        bit(t[idx], b);
        idx = 2 * idx + b;
    }
}

Bytes Encoder::finish() {
    // The shortest prefix of high that, padded with zeros, still lies in
    // [low, high], so a decoder reading zeros past the end lands inside.
    unsigned k = 4;
    for (unsigned j = 1; j <= 3; ++j) {
        const uint32_t cleared = high_ & ~((1u << (32 - 8 * j)) - 1);
        if (cleared >= low_) {
            k = j;
            break;
        }
    }
    for (unsigned j = 0; j < k; ++j) out_.push_back(static_cast<uint8_t>(high_ >> (24 - 8 * j)));
    return std::move(out_);
}

Decoder::Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
}

uint32_t Decoder::count(Count& c) {
    unsigned n = 0;
    while (n < 32 && bit(c[n])) ++n;
    if (n == 0) return 0;
    uint32_t v = 1u << (n - 1);
    for (unsigned i = n - 1; i-- > 0;) v |= static_cast<uint32_t>(bit(c[32 + i])) << i;
    return v;
}

uint32_t Decoder::tree(Bit* t, unsigned k) {
    uint32_t idx = 1;
    for (unsigned i = 0; i < k; ++i) idx = 2 * idx + bit(t[idx]);
    return idx - (1u << k);
}

}  // namespace zarn::reflate::coder

namespace zarn::reflate::zlib {

namespace {
// The starting point of models whose answer is almost always "as predicted"
// (or, for is_stored, almost always no): confident and already part-settled.
constexpr coder::Bit SURE{65000, 4};
}  // namespace

void DistanceTree::make_top() {
    if (!top_.empty()) return;
    top_.resize(256);
    made_.assign(256, 0);
}

coder::Bit* DistanceTree::below(uint32_t high) {
    if (made_[high] == 0) {
        low_.emplace_back();
        made_[high] = static_cast<uint16_t>(low_.size());
    }
    return low_[made_[high] - 1u].data();
}

// Node 256 + h of the whole tree is node 1 of the lower tree under h.
void DistanceTree::put(coder::Encoder& e, uint32_t v) {
    make_top();
    e.tree(top_.data(), 8, (v >> 8) & 255);
    e.tree(below((v >> 8) & 255), 8, v & 255);
}

uint32_t DistanceTree::get(coder::Decoder& d) {
    make_top();
    const uint32_t high = d.tree(top_.data(), 8);
    return high << 8 | d.tree(below(high), 8);
}

coder::Bit DistanceTree::node(uint32_t node) const {
    if (top_.empty()) return coder::Bit{};
    if (node < 256) return top_[node];
    unsigned depth = 0;
    while ((node >> depth) >= 512) ++depth;
    const uint32_t high = (node >> depth) - 256;
    if (made_[high] == 0) return coder::Bit{};
    return low_[made_[high] - 1u][(1u << depth) | (node & ((1u << depth) - 1))];
}

Models::Models()
    : token_same{SURE, SURE},
      token_kind{},
      final_same(SURE),
      is_stored{536, 4},
      count_same(SURE),
      type_same(SURE),
      header_same(SURE) {}

}  // namespace zarn::reflate::zlib
