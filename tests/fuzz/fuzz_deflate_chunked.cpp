// Chunk lists and blobs of chunked deflate records, damaged at will, through
// the closing of a chunked stream on the real engine: refused or re-created
// without touching memory they were not given, in time and memory bounded
// by their input.
//
// Input: varints for the lengths of the chunk list and of the inflated
// bytes (each cut to what follows), those two, and the blobs as the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "deflate/produce.h"
#include "record/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t cur = 0;
    uint64_t fields[2] = {};
    for (uint64_t& f : fields) {
        auto v = zarn::get_varint64(data, size, cur);
        if (!v) return 0;
        f = *v;
    }
    auto cut = [&](uint64_t n) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, size - cur));
        const zarn::deflate::View v(data + cur, k);
        cur += k;
        return v;
    };
    zarn::deflate::Reader r;
    r.records = cut(fields[0]);
    const zarn::deflate::View plain = cut(fields[1]);
    r.raw = cut(size - cur);
    auto entries = r.chunks();
    if (!entries) return 0;
    (void)zarn::deflate::recreate_chunked(*entries, plain);
    return 0;
}
