// Fuzz target: zstd's literal Huffman tables and FSE descriptions from arbitrary literals and counts, read back through the own decoder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bytes.h"
#include "rezstd/decode.h"
#include "rezstd/fse.h"
#include "rezstd/huf.h"

using namespace zarn::rezstd;

// Builds a Huffman table from the literals' own counts, writes its description, reads that back
// through the decoder, then checks that the coded streams decode to exactly the literals.
static void huffman(const uint8_t* lits, size_t n) {
    std::array<uint32_t, 256> counts{};
    unsigned max_symbol = 0, distinct = 0;
    for (size_t i = 0; i < n; ++i) {
        // The post-increment compares the old count, so distinct grows only the first time each
        // byte value is seen.
        distinct += counts[lits[i]]++ == 0;
        if (lits[i] > max_symbol) max_symbol = lits[i];
    }
    // Inputs shorter than 64 literals or made of one symbol value are skipped before any table is
    // built.
    if (n < 64 || distinct < 2) return;
    const huf::CodeTable t = huf::build_table(counts.data(), n, max_symbol);
    auto d = huf::describe(t, max_symbol, 1 << 17);
    if (!d) {
        // A refused description is tolerated only when the largest symbol is above 128; otherwise
        // refusal aborts.
        if (max_symbol <= 128) std::abort();
        return;
    }
    size_t used = 0;
    auto dt = decode::read_huf_table(d->data(), d->size(), used);
    if (!dt || used != d->size() || dt->max_bits != t.max_bits) std::abort();
    // The section starts with the description, so the streams are decoded from offset used onward.
    auto section = huf::compress_streams(*d, 1 << 18, lits, n, false, t);
    if (!section) return;
    std::vector<uint8_t> back(n);
    if (!decode::huf_decode(section->data() + used, section->size() - used, n, *dt, back.data())) std::abort();
    for (size_t i = 0; i < n; ++i)
        if (back[i] != lits[i]) std::abort();
}

static void fse_counts(const uint8_t* p, size_t len) {
    if (len < 3) return;
    // Table log falls in 5..9 and the largest symbol in 1..52; counts come from the bytes after
    // the second, and symbols past the input's end stay at zero.
    const unsigned tl = 5 + p[0] % 5;
    const unsigned max_symbol = 1 + p[1] % 52;
    std::array<uint32_t, 53> counts{};
    uint64_t total = 0;
    for (unsigned s = 0; s <= max_symbol && 2 + s < len; ++s) total += counts[s] = p[2 + s];
    if (total == 0 || counts[max_symbol] == 0) return;
    std::array<int16_t, 53> norm{};
    if (!fse::normalize_count(norm.data(), tl, counts.data(), total, max_symbol, p[0] & 1)) return;
    for (unsigned s = 0; s <= max_symbol; ++s)
        if (counts[s] == total) return;  // the single-symbol case leaves nothing meaningful
    // The written description must read back using all its bytes, with the same log and every
    // normalized count equal.
    auto d = fse::write_ncount(512, norm.data(), max_symbol, tl);
    if (!d) std::abort();
    auto nc = decode::read_ncount(d->data(), d->size(), 52);
    if (!nc || nc->bytes != d->size() || nc->log != tl) std::abort();
    for (unsigned s = 0; s <= nc->max_symbol; ++s)
        if (nc->counts[s] != norm[s]) std::abort();
    // Built with the log capped at 9 only to see that building does not crash.
    fse::CTable::build(norm.data(), max_symbol, tl > 9 ? 9 : tl);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The high bit of the first byte picks which check the remaining bytes feed.
    if (data[0] & 0x80)
        fse_counts(data + 1, size - 1);
    else
        huffman(data + 1, size - 1);
    return 0;
}
