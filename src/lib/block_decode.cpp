/*
 * Decodes one block's payload into the caller's buffer according to its header: stored blocks are
 * copied, token blocks go to the neon decoder, and all other versions go to the coded decoder with
 * its history. The raw bytes are then checked against the header's checksum. decode_token_block is
 * the token path alone, without that check.
 */
#include "block_decode.h"

#include <cstring>

#include "../format/checksum.h"
#include "../neon_decompress.h"
#include "../v7_decode.h"
#include "decompress.h"

namespace zarn {

using namespace format;

Result<void> decode_token_block(const BlockHeader& h, const uint8_t* r, size_t r_len, uint8_t* dst, size_t dst_cap,
                                const uint8_t* window_start) {
    auto decoded = neon_decompress::decompress_block(h, r, r_len, dst, dst_cap, window_start);
    // Passes on the decoder's error and drops its value.
    if (!decoded) return decoded.error();
    return {};
}

Result<void> decode_block_payload(const BlockHeader& h, const uint8_t* r, size_t r_len, uint8_t* dst,
                                  size_t dst_cap, const uint8_t* window_start, std::span<const uint8_t> history) {
    if (h.stored()) {
        if (h.raw_len) std::memcpy(dst, r, h.raw_len);
    } else if (h.version == VERSION_TOKENS) {
        // A token section holds one byte per token, so its length must equal the item count;
        // write_block sets both to the token count.
        if (h.flags & FLAG_HUFFMAN_TOKENS) return CodecError::corrupted(kHuffmanTokens);
        if (h.section_len != h.item_count) return CodecError::corrupted(kTokenSectionMismatch);
        ZARN_CHECK(decode_token_block(h, r, r_len, dst, dst_cap, window_start));
    } else {
        // A version-9 payload takes the 8 bytes after its section when they are readable:
        // section_len 100 with r_len 108 gives 108 bytes, padded; r_len 107 gives 100, unpadded.
        const bool padded = h.version == 9 && r_len >= size_t{h.section_len} + 8;
        const size_t payload_len = h.section_len + (padded ? 8 : 0);
        ZARN_CHECK(decode_block(h, r, payload_len, padded, dst, dst_cap, window_start, history));
    }
    // FLAG_CRC32C chooses crc32c over checksum32; both writers in block_stream.cpp set it.
    const uint32_t computed = (h.flags & FLAG_CRC32C) ? crc32c(dst, h.raw_len) : checksum32(dst, h.raw_len);
    if (computed != h.checksum) return CodecError::checksum_mismatch(h.checksum, computed);
    return {};
}

}  // namespace zarn
