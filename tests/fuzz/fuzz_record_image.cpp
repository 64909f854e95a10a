// Any bytes as a record image: the structural checks either fail with a
// "record image: " text or give streams that tile the image exactly; then
// every column decoder is built over the streams after the mode's own and
// asked for the header's record count of values.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "record/image.h"

using namespace zarn;
using namespace zarn::record;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto v = read_image(data, size);
    if (!v.ok()) {
        const char* text = v.error().text();
        if (!text || std::strncmp(text, "record image: ", 14) != 0) std::abort();
        return 0;
    }
    // The streams end exactly at the end of the image, back to back.
    const uint8_t* at = v->streams.empty() ? data + size : v->streams.front().data();
    for (const auto& s : v->streams) {
        if (s.data() != at) std::abort();
        at += s.size();
    }
    if (at != data + size) std::abort();
    if (v->types.size() != v->columns) std::abort();

    // Written again, an image of shortest varints comes back byte for byte;
    // longer varints can only make the input longer than its rewrite.
    std::vector<Bytes> copies;
    for (const auto& s : v->streams) copies.emplace_back(s.begin(), s.end());
    const Bytes again = write_image(static_cast<uint8_t>(v->mode), v->delimiter, v->columns, v->records, v->trailing,
                                    v->types, copies);
    if (again.size() > size) std::abort();
    if (again.size() == size && std::memcmp(again.data(), data, size) != 0) std::abort();

    const size_t first = mode_stream_count(v->mode);
    StreamCursor cursor(std::span<const ByteView>(v->streams).subspan(std::min(first, v->streams.size())));
    const uint64_t count = std::min<uint64_t>(v->records, 1 << 15);
    for (uint64_t c = 0; c < v->columns; ++c) {
        auto d = Decoded::make(v->types[c], cursor);
        if (!d.ok()) return 0;
        Bytes text;
        std::vector<uint32_t> ends;
        if (!d->render(count, text, ends).ok()) return 0;
        if (ends.size() != count || (count && ends.back() != text.size())) std::abort();
    }
    return 0;
}
