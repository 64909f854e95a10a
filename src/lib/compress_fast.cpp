#include "compress_fast.h"

#include <algorithm>

#include "../finder.h"
#include "block_stream.h"

namespace zarn {

namespace {

// Grows `out` geometrically ahead of a block, so that a block's header and
// sections append without reallocating in between.
void make_room(Bytes& out, size_t need) {
    if (out.capacity() - out.size() < need) out.reserve(std::max(out.capacity() * 2, out.size() + need));
}

// Cuts the input into blocks, has `parse_block(s, e, streams)` parse each and
// writes it with `table_flag` when its streams pay, stored otherwise. There
// is no second chance for a block that barely shrinks.
template <class ParseBlock>
void write_blocks(const uint8_t* src, size_t len, uint16_t table_flag, ParseBlock parse_block, Bytes& out) {
    // Reused by later calls on this thread; begun afresh for every block.
    thread_local finder::TokenStreams streams;
    for (size_t s = 0; s < len; s += format::MAX_BLOCK_SIZE) {
        const size_t e = std::min<size_t>(len, s + format::MAX_BLOCK_SIZE);
        const size_t n = e - s;
        const uint16_t start = s == 0 ? format::FLAG_STREAM_START : 0;

        streams.begin(n);
        parse_block(s, e, streams);
        if (streams.total() < finder::pay_limit(n)) {
            make_room(out, format::HEADER_LEN + streams.total());
            write_block(src + s, n, table_flag, start, streams.tokens(), streams.offsets(), streams.extras(),
                        streams.literal_bytes(), out);
        } else {
            make_room(out, format::HEADER_LEN + n);
            write_stored_block(src + s, n, start, out);
        }
    }
}

}  // namespace

void compress_into_fast(const uint8_t* src, size_t len, Bytes& out) {
    if (len == 0) return;
    const size_t w = finder::window_size();
    // Reset every call, so nothing of one call shows in the next.
    thread_local finder::FastTable table;
    // Inputs too short to parse never touch the table.
    if (len > finder::kFastTail) table.reset();
    write_blocks(src, len, format::FLAG_DENSE_TABLE,
                 [&](size_t s, size_t e, finder::TokenStreams& st) {
                     finder::parse_fast(src, len, s, e, w, table, st);
                 },
                 out);
}

void compress_into_turbo(const uint8_t* src, size_t len, Bytes& out) {
    if (len == 0) return;
    const size_t w = finder::window_size();
    thread_local finder::TwoWayTable table;
    // Inputs too short to parse never touch the table.
    if (len > finder::kTurboShape.tail) table.reset(src, len);
    write_blocks(src, len, format::FLAG_TURBO_TABLE,
                 [&](size_t s, size_t e, finder::TokenStreams& st) {
                     finder::parse<finder::kTurboShape>(src, len, s, e, w, table, st);
                 },
                 out);
}

}  // namespace zarn
