#include "compress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "../finder.h"
#include "../utf8.h"
#include "block_stream.h"

namespace zarn {

namespace {

// Grows `out` geometrically ahead of a block, so that a block's header and
// sections append without reallocating in between.
void make_room(Bytes& out, size_t need) {
    if (out.capacity() - out.size() < need) out.reserve(std::max(out.capacity() * 2, out.size() + need));
}

void write_tokens(const uint8_t* raw, size_t n, uint16_t table_flags, uint16_t start,
                  const finder::TokenStreams& st, Bytes& out) {
    make_room(out, format::HEADER_LEN + st.total());
    write_block(raw, n, table_flags, start, st.tokens(), st.offsets(), st.extras(), st.literal_bytes(), out);
}

void write_stored(const uint8_t* raw, size_t n, uint16_t start, Bytes& out) {
    make_room(out, format::HEADER_LEN + n);
    write_stored_block(raw, n, start, out);
}

}  // namespace

bool dense_enabled() {
    static const bool on = [] {
        const char* v = std::getenv("ZARN_DENSE");
        return v != nullptr && utf8::valid(reinterpret_cast<const uint8_t*>(v), std::strlen(v));
    }();
    return on;
}

BlockChoice first_parse_choice(size_t streams, size_t n, bool dense) {
    if (streams < finder::pay_limit(n)) return BlockChoice::Tokens;
    if (dense) return BlockChoice::Dense;
    return streams < n ? BlockChoice::Tokens : BlockChoice::Stored;
}

void compress_into(const uint8_t* src, size_t len, Bytes& out) {
    if (len == 0) return;
    const size_t w = finder::window_size();
    const bool dense = dense_enabled();

    // Reused by later calls on this thread; reset to the same start state
    // every call, so nothing of one call shows in the next.
    thread_local finder::TwoWayTable table;
    thread_local finder::TokenStreams streams;
    // Inputs too short to parse never touch the table.
    if (len > finder::kDefaultShape.tail) table.reset(src, len);

    for (size_t s = 0; s < len; s += format::MAX_BLOCK_SIZE) {
        const size_t e = std::min<size_t>(len, s + format::MAX_BLOCK_SIZE);
        const size_t n = e - s;
        const uint16_t start = s == 0 ? format::FLAG_STREAM_START : 0;

        streams.begin(n);
        finder::parse<finder::kDefaultShape>(src, len, s, e, w, table, streams);
        switch (first_parse_choice(streams.total(), n, dense)) {
        case BlockChoice::Tokens:
            write_tokens(src + s, n, 0, start, streams, out);
            break;
        case BlockChoice::Stored:
            write_stored(src + s, n, start, out);
            break;
        case BlockChoice::Dense:
            streams.begin(n);
            finder::parse<finder::kDenseShape>(src, len, s, e, w, table, streams);
            if (streams.total() < finder::pay_limit(n))
                write_tokens(src + s, n, format::FLAG_DENSE_TABLE, start, streams, out);
            else
                write_stored(src + s, n, start, out);
            break;
        }
    }
}

}  // namespace zarn
