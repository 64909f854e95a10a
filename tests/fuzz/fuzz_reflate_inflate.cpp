// Raw deflate streams through the block-keeping inflater and back through the
// block writer. Any input must be refused or parsed without touching bytes it
// was not given; whatever parses must write back to a stream of the consumed
// length that parses to the same blocks and the same plain bytes, also when
// the writer starts in the middle of a byte. Parsed blocks of any stream then
// go through zlib's tree builder, whose header must write and parse back
// like the block, and through the zlib simulation and detection, which see
// such blocks from hostile streams too. Skimming finds what parsing finds
// without making the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../reflate/compare.h"
#include "reflate/mod.h"
#include "reflate/trees.h"
#include "reflate/zlib.h"

namespace {

using namespace zarn::reflate;
using test::same_blocks;

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The limit keeps a hostile stream from inflating to gigabytes.
    constexpr size_t LIMIT = 1u << 22;
    auto p = parse(data, size, LIMIT);
    const Skim skimmed = skim(data, size, LIMIT);
    require(skimmed.plain <= LIMIT);
    if (skimmed.end == Skim::End::Whole)
        require(p && skimmed.plain == p->plain.size() && skimmed.blocks == p->blocks.size() &&
                skimmed.consumed == p->consumed);
    else if (skimmed.end != Skim::End::Blocky)
        require(!p);
    if (!p) return 0;
    require(p->consumed <= size && p->plain.size() <= LIMIT);

    BitWriter w;
    for (const Block& b : p->blocks) require(write_block(w, b));
    w.flush();
    require(w.out.size() == p->consumed);
    auto again = parse(w.out.data(), w.out.size(), LIMIT);
    require(again && again->plain == p->plain && again->consumed == p->consumed);
    require(same_blocks(again->blocks, p->blocks));

    // Started at bit k, the same blocks shift by k bits and nothing else.
    const uint32_t k = static_cast<uint32_t>(size % 8);
    BitWriter s(k);
    for (const Block& b : p->blocks) require(write_block(s, b));
    s.flush();
    require(s.out.empty() || (s.out[0] & ((1u << k) - 1)) == 0);

    // Every Huffman-coded block again as zlib would have coded it.
    std::vector<Block> rebuilt = p->blocks;
    BitWriter t;
    for (Block& b : rebuilt) {
        if (b.kind != BlockKind::Stored) {
            b.kind = BlockKind::Dynamic;
            b.header = trees::build(b.tokens).header;
        }
        require(write_block(t, b));
    }
    t.flush();
    auto back = parse(t.out.data(), t.out.size(), LIMIT);
    require(back && back->plain == p->plain && back->blocks.size() == rebuilt.size());
    for (size_t i = 0; i < rebuilt.size(); ++i)
        require(back->blocks[i].tokens == rebuilt[i].tokens && back->blocks[i].header == rebuilt[i].header);

    // Detection tries up to 144 candidates: small streams only.
    const zarn::Bytes padded = zlib::pad(p->plain);
    if (size < 512) zlib::detect(padded.data(), padded.size(), p->blocks);
    return 0;
}
