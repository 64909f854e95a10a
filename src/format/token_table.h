// The three constant token tables of token blocks. A token is one byte:
// bits 0-2 the literal code, bits 3-6 the match code, bit 7 bit 16 of the
// match offset. Each table maps the token byte to its decoded short lengths
// and the flags that say which lengths continue in the extras section.
#pragma once

#include <array>
#include <cstdint>

namespace zarn::format {

using TokenTableEntries = std::array<uint32_t, 256>;

// Entry layout.
inline constexpr uint32_t TOKEN_LIT_MASK = 0xFF;          // literal length for codes 0-6
inline constexpr uint32_t TOKEN_MATCH_SHIFT = 8;          // match length for codes 1-14
inline constexpr uint32_t TOKEN_LIT_EXTENDED = 1u << 16;  // literal code 7
inline constexpr uint32_t TOKEN_MATCH_EXTENDED = 1u << 17;  // match code 15
inline constexpr uint32_t TOKEN_OFFSET_HIGH = 1u << 20;     // >> 4 gives offset bit 16

// Match base of each table: match code c (1-14) means c + base - 15 bytes,
// and an extended match starts at base.
inline constexpr uint32_t MATCH_BASE_DEFAULT = 21;
inline constexpr uint32_t MATCH_BASE_DENSE = 19;
inline constexpr uint32_t MATCH_BASE_TURBO = 24;

// Lengths carried by one extension: a byte b < 255 adds b to the short base;
// 255 followed by a u16 v adds 255 + v.
inline constexpr uint32_t LITERAL_EXT_BASE = 7;
inline constexpr uint32_t EXT_LONG_MARK = 255;
// The longest literal run one token carries (7 + 255 + 65535).
inline constexpr uint32_t MAX_TOKEN_LITERALS = 65797;

constexpr TokenTableEntries make_token_table(uint32_t match_base) {
    TokenTableEntries t{};
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t lit = b & 7;
        const uint32_t match = (b >> 3) & 15;
        uint32_t e = 0;
        if (lit < 7) e |= lit;
        else e |= TOKEN_LIT_EXTENDED;
        if (match >= 1 && match <= 14) e |= (match + match_base - 15) << TOKEN_MATCH_SHIFT;
        if (match == 15) e |= TOKEN_MATCH_EXTENDED;
        if (b >= 128 && match != 0) e |= TOKEN_OFFSET_HIGH;
        t[b] = e;
    }
    return t;
}

inline constexpr TokenTableEntries TOKEN_TABLE = make_token_table(MATCH_BASE_DEFAULT);
inline constexpr TokenTableEntries TOKEN_TABLE_DENSE = make_token_table(MATCH_BASE_DENSE);
inline constexpr TokenTableEntries TOKEN_TABLE_TURBO = make_token_table(MATCH_BASE_TURBO);

// A token table together with its match base, as the decoder takes it.
struct TokenTable {
    const TokenTableEntries* entries;
    uint32_t match_base;
};

inline constexpr TokenTable TOKEN_TABLE_DEFAULT_REF{&TOKEN_TABLE, MATCH_BASE_DEFAULT};
inline constexpr TokenTable TOKEN_TABLE_DENSE_REF{&TOKEN_TABLE_DENSE, MATCH_BASE_DENSE};
inline constexpr TokenTable TOKEN_TABLE_TURBO_REF{&TOKEN_TABLE_TURBO, MATCH_BASE_TURBO};

// The table a token block is decoded with, from its header flags: the
// dense-table flag wins over the turbo-table flag.
TokenTable token_table_for_flags(uint16_t flags);

}  // namespace zarn::format
