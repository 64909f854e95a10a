// Arbitrary containers through opening, as compression opens them (within
// a budget) for odd lengths and as a base is opened again for even ones:
// whatever open_parts describes must close to exactly the same bytes, and
// nothing may crash, hang or allocate out of proportion, however the gzip
// headers, PDF keywords or tar headers are damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deflate/budget.h"
#include "deflate/produce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto open = [&] { return zarn::deflate::open_parts(data, size, 0, false); };
    auto parts = size % 2 ? zarn::deflate::within_budget(size, open) : open();
    if (!parts) return 0;
    const zarn::deflate::Reader r{parts->records, parts->plain, parts->raw, parts->count};
    auto closed = zarn::deflate::close_inner_with(r, false, {});
    if (!closed || closed->size() != size || (size && std::memcmp(closed->data(), data, size) != 0)) std::abort();
    return 0;
}
