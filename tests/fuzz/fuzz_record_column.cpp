// Column streams from any bytes. The first byte chooses the road:
//  even: a type byte, a value count and up to three streams straight into the
//        column decoder, which must fail cleanly or render exactly the count;
//  odd:  the rest cut at line feeds into values, coded and decoded again,
//        which must give back every value byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "record/column.h"

using namespace zarn;
using namespace zarn::record;

namespace {

void check_render(Decoded& d, uint64_t count) {
    Bytes text;
    std::vector<uint32_t> ends;
    auto r = d.render(count, text, ends);
    if (!r.ok()) return;
    if (ends.size() != count) std::abort();
    uint32_t at = 0;
    for (uint32_t e : ends) {
        if (e < at) std::abort();
        at = e;
    }
    if (at != text.size()) std::abort();
}

void decode_streams(const uint8_t* data, size_t size) {
    if (size < 9) return;
    const uint8_t type = data[0];
    const uint64_t count = (data[1] | (uint64_t{data[2]} << 8)) & 0x1FFF;
    // Three stream lengths of two bytes each, cut to what is there.
    size_t pos = 9;
    std::vector<ByteView> streams;
    const size_t nstreams = data[3] % 4;
    for (size_t k = 0; k < nstreams; ++k) {
        size_t n = data[4 + 2 * k] | (size_t{data[5 + 2 * k]} << 8);
        if (k + 1 == nstreams) n = size - pos;
        n = std::min(n, size - pos);
        streams.emplace_back(data + pos, n);
        pos += n;
    }
    StreamCursor cursor(streams);
    auto d = Decoded::make(type, cursor);
    if (!d.ok()) return;
    if (cursor.used() != stream_count(d->type())) std::abort();
    check_render(*d, count);
}

void round_trip(const uint8_t* data, size_t size) {
    Column spans;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            spans.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(i)});
            start = i + 1;
        }
    }
    uint8_t type = 0xFF;
    std::vector<Bytes> streams;
    encode_column(ByteView(data, size), spans, type, streams);
    if (type > 5 || streams.size() != stream_count(static_cast<ColumnType>(type))) std::abort();

    std::vector<ByteView> views(streams.begin(), streams.end());
    StreamCursor cursor(views);
    auto d = Decoded::make(type, cursor);
    if (!d.ok()) std::abort();
    Bytes text;
    std::vector<uint32_t> ends;
    if (!d->render(spans.size(), text, ends).ok()) std::abort();
    if (ends.size() != spans.size()) std::abort();
    uint32_t at = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const size_t len = spans[i].end - spans[i].start;
        if (ends[i] - at != len) std::abort();
        if (len && std::memcmp(text.data() + at, data + spans[i].start, len) != 0) std::abort();
        at = ends[i];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        round_trip(data + 1, size - 1);
    } else {
        decode_streams(data + 1, size - 1);
    }
    return 0;
}
