// Arbitrary side info and plain streams through the readers of the older
// deflate envelopes, with the stand-in engine and JPEG packer: they close or
// refuse without reading outside what they were given, however deep the
// sides nest or however many members, records and chunks they claim.
//
// Input: a flag byte (bit 0: "ZARNDEFL", else "ZARNGZIP"), a varint side
// length (cut to what follows), the side, and the plain stream as the rest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "../deflate/fakes.h"
#include "deflate/legacy.h"
#include "record/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zarn::deflate::test::Fakes fakes;
    if (size < 1) return 0;
    const bool defl = data[0] & 1;
    size_t cur = 1;
    auto n = zarn::record::get_varint(data, size, cur);
    if (!n) return 0;
    const size_t side_len = static_cast<size_t>(std::min<uint64_t>(*n, size - cur));
    const zarn::deflate::View side(data + cur, side_len);
    const zarn::deflate::View plain(data + cur + side_len, size - cur - side_len);
    auto out = defl ? zarn::deflate::legacy::close_v013(side, plain, UINT64_MAX) : zarn::deflate::legacy::close_v012(side, plain);
    (void)out;
    std::lock_guard<std::mutex> lock(zarn::deflate::test::calls_lock);
    zarn::deflate::test::calls.clear();
    return 0;
}
