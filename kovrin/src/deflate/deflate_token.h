// The token model of a parsed deflate stream: literals, back references and
// blocks, as the parser reads them, the predictors rebuild them and the
// writer codes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "huffman_encoding.h"

namespace kovrin::deflate {

struct DeflateTokenReference {
    uint16_t dist = 1;  // 1-32768
    uint8_t len = 0;    // match length minus 3

    uint32_t length() const { return uint32_t{len} + 3; }
    uint32_t distance() const { return dist; }
    static DeflateTokenReference make(uint32_t length, uint32_t distance) {
        return DeflateTokenReference{static_cast<uint16_t>(distance), static_cast<uint8_t>(length - 3)};
    }
    bool operator==(const DeflateTokenReference&) const = default;

    // "DeflateTokenReference { len: L, dist: D }" with the match length.
    std::string debug_string() const;
};

// A literal byte or a reference, in four bytes.
class DeflateToken {
public:
    // The literal 0: room for tokens about to be read.
    DeflateToken() : DeflateToken(false, 0, 0) {}
    static DeflateToken literal(uint8_t byte) { return DeflateToken(false, 0, byte); }
    static DeflateToken reference(DeflateTokenReference r) { return DeflateToken(true, r.dist, r.len); }

    bool is_literal() const { return !is_reference_; }
    uint8_t literal_value() const { return value_; }
    DeflateTokenReference reference() const { return DeflateTokenReference{dist_, value_}; }
    bool operator==(const DeflateToken&) const = default;

private:
    DeflateToken(bool is_reference, uint16_t dist, uint8_t value)
        : dist_(dist), value_(value), is_reference_(is_reference) {}
    uint16_t dist_;
    uint8_t value_;  // the literal, or the match length minus 3
    bool is_reference_;
};

enum class DeflateTokenBlockType : uint8_t { Stored, StaticHuffman, DynamicHuffman };

struct DeflateTokenBlock {
    DeflateTokenBlockType type = DeflateTokenBlockType::Stored;
    std::vector<uint8_t> uncompressed;      // Stored
    std::vector<DeflateToken> tokens;       // StaticHuffman, DynamicHuffman
    HuffmanOriginalEncoding huffman_encoding;  // DynamicHuffman
    bool last = false;  // BFINAL

    bool operator==(const DeflateTokenBlock&) const = default;
};

}  // namespace kovrin::deflate
