/*
 * Picks the decoder's token table and match base from a block's header flags.
 */
#include "token_table.h"

#include "block_header.h"

namespace zarn::format {

TokenTable token_table_for_flags(uint16_t flags) {
    if (flags & FLAG_DENSE_TABLE) return TOKEN_TABLE_DENSE_REF;
    if (flags & FLAG_TURBO_TABLE) return TOKEN_TABLE_TURBO_REF;
    return TOKEN_TABLE_DEFAULT_REF;
}

}  // namespace zarn::format
