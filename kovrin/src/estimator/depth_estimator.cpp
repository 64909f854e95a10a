// The depth estimators of the candidate hashes.
#include "depth_estimator.h"

#include <algorithm>
#include <vector>

#include "../kovrin_error.h"

namespace kovrin::estimator::depth_estimator {

namespace {

using namespace hash_algorithm;
using Policy = DictionaryAddPolicy::Tag;

uint32_t stream_position(const KovrinInput& in) { return in.stream_position(); }

// Which positions of a piece of `n` plain bytes at the cursor enter a table
// over a hash of w bytes: calls enter(skip) for each, skip counted from the
// cursor. A lone position needs w + 1 bytes from it, a whole batch n + w.
// With EACH the n bytes are n pieces of one byte (literals, stored bytes).
template <bool EACH, class Enter>
void select_positions(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t n, uint32_t w, Enter enter) {
    const uint32_t r = in.remaining();
    if constexpr (EACH) {
        // Byte k stands alone with r - k bytes from it.
        const uint32_t m = r > w ? std::min(n, r - w) : 0;
        const uint32_t base = stream_position(in);
        if (policy.tag == Policy::AddFirstExcept4K) {
            for (uint32_t k = 0; k < m; ++k) {
                if (((base + k) & 0xFFF) <= 4092) enter(k);
            }
        } else {
            for (uint32_t k = 0; k < m; ++k) enter(k);
        }
        return;
    }
    const uint32_t i = stream_position(in) & 0xFFFF;
    auto single = [&](uint32_t skip) {
        if (skip < r && r - skip >= w + 1) enter(skip);
    };
    auto batch = [&] {
        if (n >= 1 && uint64_t(n) + w - 1 < r) {
            for (uint32_t k = 0; k < n; ++k) enter(k);
        }
    };
    if (n == 1) {
        if (policy.tag != Policy::AddFirstExcept4K || (i & 0xFFF) <= 4092) single(0);
        return;
    }
    if (n == 0) return;
    switch (policy.tag) {
        case Policy::AddAll:
            batch();
            break;
        case Policy::AddFirst:
            if (n <= policy.limit) batch();
            else single(0);
            break;
        case Policy::AddFirstAndLast:
            if (n <= policy.limit) {
                batch();
            } else {
                single(0);
                single(n - 1);
            }
            break;
        case Policy::AddFirstExcept4K:
            if ((i & 0xFFF) <= 4092) single(0);
            break;
        case Policy::AddFirstAndWindowEdge:
            single(0);
            if ((i & 0x7FFF) < 32507 && ((i + n) & 0x7FFE) >= 32506) single(n - 1);
            break;
    }
}

// The replay of one candidate E (a final class, so that its calls are
// direct and inlined).
template <class E, bool MONOTONE>
ReplayEnd replay_steps(E& e, DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                       std::span<const ReplayStep> steps, uint32_t tail, uint32_t beaten_at) {
    KovrinInput in(plain, uint32_t(plain.prefix_length));
    for (const ReplayStep& s : steps) {
        if (s.run != 0) {
            e.E::update_hash_each(policy, in, s.run);
            in.advance(s.run);
        }
        if (!e.E::match_depth(s.match(), in)) return ReplayEnd::DroppedOut;
        if (MONOTONE && e.E::max_chain_found() >= beaten_at) return ReplayEnd::Beaten;
        e.E::update_hash(policy, in, s.match().length());
        in.advance(s.match().length());
    }
    if (tail != 0) e.E::update_hash_each(policy, in, tail);
    return ReplayEnd::Finished;
}

// A piece of the replay of E (see replay_piece). The positions after the
// last match enter no match's depth: the pieces leave them out.
template <class E>
ReplayEnd replay_piece_steps(E& e, DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                             std::span<const ReplayStep> steps, size_t warm, size_t from, size_t to, uint32_t at,
                             const std::atomic<bool>& given_up) {
    KovrinInput in(plain, uint32_t(plain.prefix_length) + at);
    for (size_t k = warm; k < from; ++k) {
        const ReplayStep& s = steps[k];
        if (s.run != 0) {
            e.E::update_hash_each(policy, in, s.run);
            in.advance(s.run);
        }
        e.E::update_hash(policy, in, s.match().length());
        in.advance(s.match().length());
    }
    for (size_t k = from; k < to; ++k) {
        if ((k & 0xFFF) == 0 && given_up.load(std::memory_order_relaxed)) return ReplayEnd::Beaten;
        const ReplayStep& s = steps[k];
        if (s.run != 0) {
            e.E::update_hash_each(policy, in, s.run);
            in.advance(s.run);
        }
        if (!e.E::match_depth(s.match(), in)) return e.unsure() ? ReplayEnd::Unsure : ReplayEnd::DroppedOut;
        e.E::update_hash(policy, in, s.match().length());
        in.advance(s.match().length());
    }
    return ReplayEnd::Finished;
}

// Newest position index per hash value and the chain depth of each index;
// with HELD (a piece's tables), also the position each index holds.
template <bool HELD = false>
struct DepthTables {
    std::vector<uint16_t> head = std::vector<uint16_t>(65536, 0);
    std::vector<uint32_t> depth = std::vector<uint32_t>(65536, 0);
    std::vector<uint32_t> held = std::vector<uint32_t>(HELD ? 65536 : 0, 0);

    void enter(uint32_t h, uint32_t position) {
        const uint32_t index = position & 0xFFFF;
        depth[index] = depth[head[h]] + 1;
        head[h] = uint16_t(index);
        if constexpr (HELD) held[index] = position + 1;
    }
    // Whether `position` entered these tables and still holds its index.
    // Then its chain, from it to the newest entry of its hash, holds only
    // positions entered after it: their depths count the hops exactly,
    // whatever came before.
    bool holds(uint32_t position) const { return held[position & 0xFFFF] == position + 1; }
    // Entries between the chain's head and the source d back (32-bit wrapping).
    uint32_t hops(uint32_t h, uint32_t index, uint32_t d) const {
        return depth[head[h]] - depth[(index - d) & 0xFFFF];
    }
};

template <class Hash, bool PIECE>
class GenericEstimator final : public HashTableDepthEstimator {
public:
    GenericEstimator(Hash hash, HashAlgorithm algorithm) : hash_(hash), algorithm_(algorithm) {}

    void update_hash(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t length) override {
        update<false>(policy, in, length);
    }
    void update_hash_each(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t count) override {
        update<true>(policy, in, count);
    }

private:
    template <bool EACH>
    void update(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t length) {
        const uint8_t* at = in.data().data.data() + in.pos();
        const uint32_t base = stream_position(in);
        select_positions<EACH>(policy, in, length, Hash::N,
                         [&](uint32_t skip) { t_.enter(hash_(at + skip), base + skip); });
    }

public:
    bool match_depth(DeflateTokenReference reference, const KovrinInput& in) override {
        // Every match is at least as long as the hash, so its bytes are there.
        KOVRIN_ASSERT(in.remaining() >= Hash::N, "match shorter than the hash");
        const uint32_t d = reference.distance();
        if constexpr (PIECE) {
            // A match shorter than the hash may come from another chain.
            if (reference.length() < Hash::N || !t_.holds(stream_position(in) - d)) {
                unsure_ = true;
                return false;
            }
        }
        const uint32_t h = hash_(in.data().data.data() + in.pos());
        const uint32_t index = stream_position(in) & 0xFFFF;
        const uint32_t hops = t_.hops(h, index, d);
        max_chain_found_ = std::max(max_chain_found_, hops);
        if (t_.depth[t_.head[h]] == t_.depth[(index - d) & 0xFFFF]) {
            max_head_distance_ = std::max(max_head_distance_, d);
        } else {
            max_other_distance_ = std::max(max_other_distance_, d);
        }
        return hops < 4096;
    }

    uint32_t max_chain_found() const override { return max_chain_found_; }
    bool very_far_matches_detected(uint32_t window) const override {
        return max_head_distance_ > window - 262 || max_other_distance_ >= window - 262;
    }
    HashAlgorithm hash_algorithm() const override { return algorithm_; }
    ReplayEnd replay(DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                     std::span<const ReplayStep> steps, uint32_t tail, uint32_t beaten_at) override {
        return replay_steps<GenericEstimator, true>(*this, policy, plain, steps, tail, beaten_at);
    }
    ReplayEnd replay_piece(DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                           std::span<const ReplayStep> steps, size_t warm, size_t from, size_t to,
                           uint32_t at, const std::atomic<bool>& given_up) override {
        return replay_piece_steps(*this, policy, plain, steps, warm, from, to, at, given_up);
    }
    void absorb(const HashTableDepthEstimator& piece) override {
        const auto& o = static_cast<const GenericEstimator&>(piece);
        max_chain_found_ = std::max(max_chain_found_, o.max_chain_found_);
        max_head_distance_ = std::max(max_head_distance_, o.max_head_distance_);
        max_other_distance_ = std::max(max_other_distance_, o.max_other_distance_);
    }
    bool unsure() const { return unsure_; }

private:
    Hash hash_;
    HashAlgorithm algorithm_;
    DepthTables<PIECE> t_;
    uint32_t max_chain_found_ = 0;
    uint32_t max_head_distance_ = 0;
    uint32_t max_other_distance_ = 0;
    bool unsure_ = false;
};

// miniz keeps only the newest position per hash: a match is a hit when it
// comes from there.
class MinizDepthEstimator final : public HashTableDepthEstimator {
public:
    void update_hash(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t length) override {
        update<false>(policy, in, length);
    }
    void update_hash_each(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t count) override {
        update<true>(policy, in, count);
    }

private:
    template <bool EACH>
    void update(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t length) {
        const uint8_t* at = in.data().data.data() + in.pos();
        const uint32_t base = stream_position(in);
        select_positions<EACH>(policy, in, length, 3, [&](uint32_t skip) { table_[MiniZHash{}(at + skip)] = base + skip; });
    }

public:
    bool match_depth(DeflateTokenReference reference, const KovrinInput& in) override {
        const uint32_t h = MiniZHash{}(in.data().data.data() + in.pos());
        if (stream_position(in) - table_[h] == reference.distance()) ++hits_;
        else ++misses_;
        return true;
    }

    // A stream without misses (one without matches too) counts as depth 0,
    // so that this first candidate wins the ties at 0.
    uint32_t max_chain_found() const override { return misses_ <= hits_ / 256 ? 0 : 0xFFFFFFFF; }
    bool very_far_matches_detected(uint32_t) const override { return true; }
    HashAlgorithm hash_algorithm() const override { return HashAlgorithm::make(HashAlgorithmTag::MiniZ); }
    // Its depth is settled before the end once the misses outnumber what
    // every match left could still make up: the rest of the replay, which
    // could only confirm it, is left out.
    ReplayEnd replay(DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                     std::span<const ReplayStep> steps, uint32_t tail, uint32_t) override {
        KovrinInput in(plain, uint32_t(plain.prefix_length));
        for (size_t k = 0; k < steps.size(); ++k) {
            if ((k & 0xFFF) == 0 && misses_ > (uint64_t{hits_} + (steps.size() - k)) / 256) return ReplayEnd::Finished;
            const ReplayStep& s = steps[k];
            if (s.run != 0) {
                update<true>(policy, in, s.run);
                in.advance(s.run);
            }
            match_depth(s.match(), in);
            update<false>(policy, in, s.match().length());
            in.advance(s.match().length());
        }
        if (tail != 0) update<true>(policy, in, tail);
        return ReplayEnd::Finished;
    }
    // Only the newest position per hash counts, and a match reaches back no
    // more than a window: every match of a piece is measured as the whole
    // replay measures it.
    ReplayEnd replay_piece(DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                           std::span<const ReplayStep> steps, size_t warm, size_t from, size_t to,
                           uint32_t at, const std::atomic<bool>& given_up) override {
        return replay_piece_steps(*this, policy, plain, steps, warm, from, to, at, given_up);
    }
    void absorb(const HashTableDepthEstimator& piece) override {
        const auto& o = static_cast<const MinizDepthEstimator&>(piece);
        hits_ += o.hits_;
        misses_ += o.misses_;
    }
    bool unsure() const { return false; }

private:
    std::vector<uint32_t> table_ = std::vector<uint32_t>(4096, 0);
    uint32_t hits_ = 0;
    uint32_t misses_ = 0;
};

// libdeflate's finder: a 4-byte hash chain and the newest position per
// 3-byte hash, which it tries first.
template <bool PIECE>
class LibdeflateDepthEstimator final : public HashTableDepthEstimator {
public:
    void update_hash(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t length) override {
        update<false>(policy, in, length);
    }
    void update_hash_each(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t count) override {
        update<true>(policy, in, count);
    }

private:
    template <bool EACH>
    void update(DictionaryAddPolicy policy, const KovrinInput& in, uint32_t length) {
        const uint8_t* at = in.data().data.data() + in.pos();
        const uint32_t base = stream_position(in);
        select_positions<EACH>(policy, in, length, 4,
                         [&](uint32_t skip) { t_.enter(LibdeflateHash4Fast{}(at + skip), base + skip); });
        select_positions<EACH>(policy, in, length, 3,
                         [&](uint32_t skip) { table3_[LibdeflateHash3{}(at + skip)] = base + skip; });
    }

public:
    bool match_depth(DeflateTokenReference reference, const KovrinInput& in) override {
        const uint8_t* at = in.data().data.data() + in.pos();
        const uint32_t d = reference.distance();
        const uint32_t p = stream_position(in);
        const uint32_t newest3 = table3_[LibdeflateHash3{}(at)];
        uint32_t depth;
        if (p - newest3 == d) {
            depth = 1;
        } else if (reference.length() >= 4) {
            if constexpr (PIECE) {
                if (!t_.holds(p - d)) {
                    unsure_ = true;
                    return false;
                }
            }
            depth = t_.hops(LibdeflateHash4Fast{}(at), p & 0xFFFF, d) + (p - newest3 < 32768 ? 1 : 0);
        } else {
            depth = 65535;
        }
        max_chain_found_ = std::max(max_chain_found_, depth);
        return depth < 4096;
    }

    uint32_t max_chain_found() const override { return max_chain_found_; }
    bool very_far_matches_detected(uint32_t) const override { return true; }
    HashAlgorithm hash_algorithm() const override { return HashAlgorithm::make(HashAlgorithmTag::Libdeflate4); }
    ReplayEnd replay(DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                     std::span<const ReplayStep> steps, uint32_t tail, uint32_t beaten_at) override {
        return replay_steps<LibdeflateDepthEstimator, true>(*this, policy, plain, steps, tail, beaten_at);
    }
    ReplayEnd replay_piece(DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                           std::span<const ReplayStep> steps, size_t warm, size_t from, size_t to,
                           uint32_t at, const std::atomic<bool>& given_up) override {
        return replay_piece_steps(*this, policy, plain, steps, warm, from, to, at, given_up);
    }
    void absorb(const HashTableDepthEstimator& piece) override {
        max_chain_found_ = std::max(max_chain_found_, static_cast<const LibdeflateDepthEstimator&>(piece).max_chain_found_);
    }
    bool unsure() const { return unsure_; }

private:
    DepthTables<PIECE> t_;
    std::vector<uint32_t> table3_ = std::vector<uint32_t>(32768, 0);
    uint32_t max_chain_found_ = 0;
    bool unsure_ = false;
};

template <bool PIECE, class Hash>
std::unique_ptr<HashTableDepthEstimator> generic(const HashAlgorithm& a, Hash hash = Hash{}) {
    return std::make_unique<GenericEstimator<Hash, PIECE>>(hash, a);
}

template <bool PIECE>
std::unique_ptr<HashTableDepthEstimator> estimator_for(const HashAlgorithm& hash) {
    switch (hash.tag) {
        case HashAlgorithmTag::None:
            KOVRIN_ASSERT(false, "no depth estimator for no hash");
            break;
        case HashAlgorithmTag::ZlibRotating:
            if (hash.mask == 2047 && hash.shift == 4) return generic<PIECE, ZlibRotatingHashFixed<4, 2047>>(hash);
            if (hash.mask == 32767 && hash.shift == 5) return generic<PIECE, ZlibRotatingHashFixed<5, 32767>>(hash);
            return generic<PIECE>(hash, ZlibRotatingHash{hash.mask, hash.shift});
        case HashAlgorithmTag::MiniZ:
            return std::make_unique<MinizDepthEstimator>();
        case HashAlgorithmTag::Libdeflate4Fast:
            return generic<PIECE, LibdeflateHash4Fast>(hash);
        case HashAlgorithmTag::Libdeflate4:
            return std::make_unique<LibdeflateDepthEstimator<PIECE>>();
        case HashAlgorithmTag::ZlibNG:
            return generic<PIECE, ZlibNGHash>(hash);
        case HashAlgorithmTag::RandomVector:
            return generic<PIECE, RandomVectorHash>(hash);
        default:
            break;
    }
    return generic<PIECE, Crc32cHash>(HashAlgorithm::make(HashAlgorithmTag::Crc32c));
}

}  // namespace

std::unique_ptr<HashTableDepthEstimator> new_depth_estimator(const HashAlgorithm& hash) {
    return estimator_for<false>(hash);
}

std::unique_ptr<HashTableDepthEstimator> new_piece_estimator(const HashAlgorithm& hash) {
    return estimator_for<true>(hash);
}

}  // namespace kovrin::estimator::depth_estimator
