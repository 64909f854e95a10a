// Arbitrary bytes through the correction decoder: it must read past the end
// as zeros without touching memory it was not given, and whatever decisions
// it reads, the encoder must code to a stream that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "reflate/coder.h"

namespace {

using namespace zarn::reflate;

void require(bool ok) {
    if (!ok) std::abort();
}

struct Decision {
    uint32_t kind;
    uint32_t value;
};

// Models reset by assignment into storage kept from run to run: building
// (or copy-constructing) them element by element under the fuzzer's
// instrumentation costs more than the decisions.
zlib::Models& fresh(zlib::Models& m) {
    static const zlib::Models kFresh;
    m = kFresh;
    return m;
}

// The kind of each next decision is itself decoded, so the input steers the
// mix of bits, counts and trees.
std::vector<Decision> read(const uint8_t* data, size_t size, size_t n) {
    static zlib::Models kept;
    zlib::Models& m = fresh(kept);
    coder::Decoder d(data, size);
    std::vector<Decision> out;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t kind = d.tree(m.header_bytes.data(), 3);
        uint32_t v = 0;
        switch (kind) {
            case 0: v = d.bit(m.token_same[0]); break;
            case 1: v = d.bit(m.is_stored); break;
            case 2: v = d.count(m.token_count); break;
            case 3: v = d.tree(m.lengths.data(), 9); break;
            case 4: v = m.distances.get(d); break;
            case 5: v = d.tree(m.header_bytes.data(), 8); break;
            default: v = d.count(m.chain_index); break;
        }
        if ((kind == 2 || kind >= 6) && v >= coder::COUNT_LIMIT) break;  // no encoder codes it
        out.push_back({kind, v});
    }
    return out;
}

zarn::Bytes write(const std::vector<Decision>& ds) {
    static zlib::Models kept;
    zlib::Models& m = fresh(kept);
    coder::Encoder e;
    for (const Decision& x : ds) {
        e.tree(m.header_bytes.data(), 3, x.kind);
        switch (x.kind) {
            case 0: e.bit(m.token_same[0], x.value); break;
            case 1: e.bit(m.is_stored, x.value); break;
            case 2: require(e.count(m.token_count, x.value)); break;
            case 3: e.tree(m.lengths.data(), 9, x.value); break;
            case 4: m.distances.put(e, x.value); break;
            case 5: e.tree(m.header_bytes.data(), 8, x.value); break;
            default: require(e.count(m.chain_index, x.value)); break;
        }
    }
    return e.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Reading well past the end exercises the zero padding.
    const size_t n = 4 * size + 8;
    const auto got = read(data, size, n);
    const zarn::Bytes coded = write(got);
    const auto again = read(coded.data(), coded.size(), got.size());
    require(again.size() == got.size());
    for (size_t i = 0; i < got.size(); ++i) require(again[i].kind == got[i].kind && again[i].value == got[i].value);
    return 0;
}
