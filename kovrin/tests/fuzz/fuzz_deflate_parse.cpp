// Parses arbitrary bytes as a raw deflate stream (the first byte picks the
// plain-text limit) and checks that whatever the parser accepts writes back
// to exactly the bytes it consumed: the whole stream, or for a stream cut
// before its final block, every bit before the cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deflate/deflate_reader.h"
#include "deflate/deflate_writer.h"

using namespace kovrin::deflate;

static void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_deflate_parse: %s\n", what);
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Limits from 1 byte to 1 MiB, so that the limit's rollback is reached too.
    const uint64_t limit = data[0] == 0 ? (uint64_t{1} << 20) : uint64_t{data[0]} * 64;
    const std::span<const uint8_t> in(data + 1, size - 1);
    DeflateParser parser(limit);
    auto r = parser.parse(in);
    if (!r.ok()) return 0;
    const DeflateContents& c = r.value();
    require(!c.blocks.empty() && c.blocks.size() == c.block_start_bits.size(), "blocks and start bits");
    require(c.compressed_size <= in.size(), "consumed more than the input");

    DeflateWriter w;
    size_t plain = 0;
    for (const auto& b : c.blocks) {
        require(w.encode_block(b).ok(), "a parsed block does not write");
        if (b.type == DeflateTokenBlockType::Stored) plain += b.uncompressed.size();
        for (const auto& t : b.tokens) plain += t.is_literal() ? 1 : t.reference().length();
    }
    require(plain == parser.plain_text().text().size(), "tokens and plain text disagree");
    auto [out, bits] = w.finish();
    if (parser.final_block_read()) {
        require(bits == 0 && out.size() == c.compressed_size, "final stream length");
        require(std::memcmp(out.data(), in.data(), out.size()) == 0, "final stream bytes");
    } else {
        // The whole bytes before the cut, then the bits of the shared byte.
        require(out.size() == c.compressed_size + (bits != 0), "cut stream length");
        require(std::memcmp(out.data(), in.data(), c.compressed_size) == 0, "cut stream bytes");
        if (bits != 0) {
            const uint8_t mask = static_cast<uint8_t>((1u << bits) - 1);
            require((out.back() & mask) == (in[c.compressed_size] & mask), "cut stream's last bits");
        }
    }
    return 0;
}
