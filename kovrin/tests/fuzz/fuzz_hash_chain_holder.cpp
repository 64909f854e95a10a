// Drives a match finder with parameters, plain text and calls taken from the
// input, as damaged reconstruction data would: any hash tag, add policy,
// strategy and window, any lengths and hop counts. Every call must return
// (an answer or an error) without touching memory outside the text, and
// every match a search finds must count in hops and follow back to its
// distance.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hash_chain_holder.h"

using namespace kovrin;
using hash_chain_holder::MatchResult;

static void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_hash_chain_holder: %s\n", what);
        std::abort();
    }
}

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t byte() { return n == 0 ? 0 : (--n, *p++); }
    uint32_t u16() { return byte() | byte() << 8; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    Reader r{data, size};
    estimator::kovrin_parameter_estimator::TokenPredictorParameters p;
    const uint32_t tag = r.byte() % 9;
    p.hash_algorithm.tag = static_cast<hash_algorithm::HashAlgorithmTag>(tag);
    p.hash_algorithm.mask = static_cast<uint16_t>(r.u16());
    p.hash_algorithm.shift = r.byte();
    p.add_policy.tag = static_cast<estimator::add_policy_estimator::DictionaryAddPolicy::Tag>(r.byte() % 5);
    p.add_policy.limit = static_cast<uint16_t>(r.byte());
    const uint32_t flags = r.byte();
    p.strategy = static_cast<estimator::kovrin_parameter_estimator::CompressionStrategy>(flags & 3);
    p.very_far_matches_detected = flags & 4;
    p.matches_at_stream_start = flags & 8;
    const bool chunk = flags & 16;
    p.window_bits = r.byte();
    p.nice_length = r.byte() + 1;
    const uint32_t wanted = r.u16();
    const uint32_t wanted_prefix = chunk ? r.u16() : 0;
    const uint32_t offset = chunk ? (r.u16() << 16 | r.u16()) : 0;
    const uint32_t text_len = std::min<uint32_t>(wanted, static_cast<uint32_t>(r.n));
    const uint32_t prefix = std::min(wanted_prefix, text_len);

    kovrin_input::PlainText text;
    text.data.assign(r.p, r.p + text_len);
    r.p += text_len;
    r.n -= text_len;
    text.prefix_length = static_cast<int32_t>(prefix);
    text.pos_offset = static_cast<int32_t>(offset);

    auto holder = hash_chain_holder::new_hash_chain_holder(p);
    // A chunk enters its dictionary after a rebase, as the chunked interface does.
    kovrin_input::KovrinInput in(text, chunk ? 0 : prefix);
    if (chunk) {
        holder->rebase(in);
        for (uint32_t i = 0; i < prefix; ++i) {
            holder->update_hash(in, 1);
            in.advance(1);
        }
    }
    // Below 9 window bits the search's limit wraps past the window that hop
    // counting uses, so only larger windows promise that matches count back.
    const bool round_trips = p.window_bits % 32 >= 9;
    while (r.n > 0 && !in.used_up()) {
        const uint32_t op = r.byte() % 6;
        const uint32_t a = r.u16();
        const uint32_t b = r.u16();
        switch (op) {
            case 0:
            case 1: {
                const uint32_t len = op == 0 ? 1 : std::min<uint32_t>(1 + a % 258, in.remaining());
                holder->update_hash(in, len);
                in.advance(len);
                break;
            }
            case 2:
            case 3: {
                const MatchResult m = op == 2 ? holder->match_token_0(in, 0, b % 300) : holder->match_token_1(in, a % 260, b % 300);
                if (m.kind == MatchResult::Kind::Success) {
                    require(m.reference.length() <= in.remaining() - (op - 2), "match past the text");
                    require(m.reference.distance() <= in.pos() + (op - 2), "match before the text");
                    if (op == 2 && round_trips) {
                        auto hops = holder->calculate_hops(in, m.reference);
                        require(hops.ok(), "a found match does not count");
                        auto back = holder->hop_match(in, m.reference.length(), hops.value());
                        require(back.ok() && back.value() == m.reference.distance(), "hops do not lead back");
                    }
                }
                break;
            }
            case 4: {
                deflate::DeflateTokenReference t{static_cast<uint16_t>(b), static_cast<uint8_t>(a)};
                (void)holder->calculate_hops(in, t);
                break;
            }
            default:
                (void)holder->hop_match(in, a % 300, b % 64);
                break;
        }
    }
    return 0;
}
