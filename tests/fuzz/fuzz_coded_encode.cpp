// The coded-block encoder on arbitrary valid parses: a run of blocks sharing
// their tables, written as a block stream, must decompress to the data the
// parses describe.
//
// Input: a flags byte (bits 0-1: blocks in the run minus one), then per
// block a 2-byte sequence count, then per sequence 5 bytes: literal length
// (bits 0-9 of the first two bytes, scaled up by bits 10-15), match length
// (1 byte, plus a long form), offset choice (2 bytes: a repeat, a recent
// offset or a distance). Literal bytes are taken from what follows, cycled.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format/block_header.h"
#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "v7_encode.h"
#include "v7_format.h"

namespace {

using namespace zarn;
using v7_encode::Sequence;

struct Input {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    uint32_t byte() { return at < n ? p[at++] : 0; }
    uint32_t u16() { return byte() | byte() << 8; }
    bool empty() const { return at >= n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Input in{data, size};
    const unsigned blocks = (in.byte() & 3) + 1;
    const std::vector<uint8_t> pool(data, data + size);

    std::vector<uint8_t> out;
    std::vector<uint8_t> stream;
    v7_encode::Tables tables;
    v7_encode::EncScratch scratch;
    std::vector<uint8_t> payload;
    size_t next_literal = 0;
    for (unsigned b = 0; b < blocks; ++b) {
        const size_t start = out.size();
        const uint32_t count = std::min<uint32_t>(in.u16(), 20000);
        uint32_t budget = v7_format::MAX_BLOCK_SIZE;
        std::vector<Sequence> seqs;
        std::vector<uint8_t> lits;
        std::vector<uint32_t> recent = {1, 4, 8};
        auto take_literals = [&](uint32_t k) {
            for (uint32_t i = 0; i < k; ++i) {
                const uint8_t c = pool[next_literal++ % pool.size()];
                lits.push_back(c);
                out.push_back(c);
            }
        };
        for (uint32_t i = 0; i < count && budget >= 4 && !in.empty(); ++i) {
            const uint32_t lw = in.u16();
            uint32_t ll = (lw & 0x3FF) << ((lw >> 10) & 7);
            const uint32_t mb = in.byte();
            uint32_t ml = mb < 200 ? 3 + mb : 3 + ((mb - 199) << 10);
            const uint32_t ow = in.u16();
            ll = std::min(ll, budget - 3);
            if (out.empty() && ll == 0) ll = 1;
            ml = std::min(ml, budget - ll);
            take_literals(ll);
            uint32_t off;
            if ((ow & 3) == 0) {
                off = recent[(ow >> 2) % std::min<size_t>(recent.size(), 5)];
            } else {
                off = 1 + (ow >> 2) * ((ow & 3) == 3 ? 97 : 1);
            }
            if (off > out.size()) off = 1 + off % static_cast<uint32_t>(out.size());
            recent.insert(recent.begin(), off);
            for (uint32_t k = 0; k < ml; ++k) out.push_back(out[out.size() - off]);
            seqs.push_back({ll, ml, off});
            budget -= ll + ml;
        }
        const uint32_t tail = std::min<uint32_t>(budget, in.byte());
        take_literals(tail);
        seqs.push_back({tail, 0, 0});

        payload.clear();
        v7_encode::encode_block_with(seqs, lits, 0, tables, scratch, true, payload);
        write_coded_block(out.data() + start, out.size() - start, static_cast<uint32_t>(seqs.size()),
                          static_cast<uint32_t>(lits.size()), b == 0 ? format::FLAG_STREAM_START : 0, payload,
                          stream);
    }

    auto back = decompress(stream.data(), stream.size());
    if (!back.ok() || *back != out) std::abort();
    return 0;
}
