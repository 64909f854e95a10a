// Pairs of files through base-delta opening: the input is a u32 length
// (little-endian), the data of that length and the base after it. What
// open_against describes must close against the same base to exactly the
// data, however the zip directories or safetensors headers of either are
// damaged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "deflate.h"
#include "deflate/produce.h"
#include "walks_only.h"
#include "record/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zarn::deflate;
    if (size < 4 || zarn::fuzz::holds_cold(data, size)) return 0;
    const size_t n = zarn::load_u32le(data);
    if (n > size - 4) return 0;
    const uint8_t* src = data + 4;
    const uint8_t* base = src + n;
    const size_t base_len = size - 4 - n;
    auto o = open_against(src, n, base, base_len);
    if (!o) return 0;
    size_t pos = 0;
    auto count = zarn::get_varint64(o->side.data(), o->side.size(), pos);
    auto plain = count ? zarn::get_varint64(o->side.data(), o->side.size(), pos) : std::nullopt;
    if (!plain || *plain > o->data.size()) std::abort();
    const View all(o->data);
    const Reader r{View(o->side).subspan(pos), all.first(*plain), all.subspan(*plain), *count};
    auto closed = close_inner_with(r, false, View(base, base_len));
    if (!closed || closed->size() != n || (n && std::memcmp(closed->data(), src, n) != 0)) std::abort();
    return 0;
}
