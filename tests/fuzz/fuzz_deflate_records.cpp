// Arbitrary record streams through the reader and the closing: they must be
// refused or closed without touching memory they were not given, in time and
// memory bounded by their input, however deep they nest or however many
// records and entries they claim.
//
// Input: a flag byte (bit 0: parallel production), then varints for the
// record count and the lengths of the record stream, the plain stream and the
// base (each cut to what follows), those three, and the raw stream as the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "deflate/produce.h"
#include "record/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool parallel = data[0] & 1;
    size_t cur = 1;
    uint64_t fields[4] = {};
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
    r.count = fields[0];
    r.records = cut(fields[1]);
    r.plain = cut(fields[2]);
    const zarn::deflate::View base = cut(fields[3]);
    r.raw = cut(size - cur);
    // Two workers at most: the fuzzer's process is itself one of many.
    (void)zarn::deflate::close_inner_with(r, parallel, base, 2);
    return 0;
}
