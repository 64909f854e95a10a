#include "max.h"

#include "../deflate.h"
#include "../jpeg/jpeg.h"
#include "../weights/wrap.h"
#include "coded.h"
#include "cold.h"
#include "parallel.h"
#include "records.h"

namespace zarn {

namespace {

constexpr size_t MAX_MIN_UNIT = 8 * MIB;
constexpr size_t ULTRA_MIN_UNIT = 16 * MIB;

// Codes `data` with `level` as a part of a larger job into a fresh buffer.
Bytes code_part(const uint8_t* data, size_t len, LevelFn level, size_t reserve) {
    Bytes b;
    b.reserve(reserve);
    PartScope part;
    level(data, len, b);
    return b;
}

// Whether containers opened for `level` re-create each stream only where
// its work pays for itself. The ultra and cold levels code the plain bytes
// so much better than the max level that most records pay there; the max
// level's own measure of what a record saves would turn them away.
bool weighed_for(LevelFn level) {
    return level != compress_into_ultra && level != compress_parallel_into_ultra && level != compress_into_cold &&
           level != compress_parallel_into_cold && level != compress_records_into_ultra &&
           level != compress_records_into_cold;
}

}  // namespace

bool detector_chain(const uint8_t* data, size_t len, Bytes& out, LevelFn level) {
    if (PART) return false;
    if (!deflate::is_container(data, len)) return false;
    // An image goes to the JPEG transform alone: if it declines, the bytes
    // are coded as they are, whatever else they might open as.
    if (len >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return jpeg::wrap(data, len, out);
    if (weights::wrap(data, len, out, level)) return true;
    auto opened = deflate::open_bounded(data, len, weighed_for(level));
    if (!opened) return false;

    Bytes e;
    e.reserve(opened->side.size() + opened->data.size() / 4 + 32);
    deflate::envelope(len, opened->side, e);
    {
        PartScope part;
        level(opened->data.data(), opened->data.size(), e);
    }
    opened.reset();
    const Bytes d = code_part(data, len, level, len / 2 + 64);
    const Bytes& keep = e.size() < d.size() ? e : d;
    append(out, keep.data(), keep.size());
    return true;
}

void compress_into_max(const uint8_t* data, size_t len, Bytes& out) {
    if (deflate::wrap(data, len, out)) return;
    compress_max_from(data, len, 0, false, false, out);
}

void compress_into_ultra(const uint8_t* data, size_t len, Bytes& out) {
    if (detector_chain(data, len, out, compress_into_ultra)) return;
    compress_max_from(data, len, 0, true, true, out);
}

void compress_into_max_long(const uint8_t* data, size_t len, Bytes& out) {
    if (detector_chain(data, len, out, compress_into_max_long)) return;
    compress_max_from(data, len, 0, false, true, out);
}

void compress_parallel_into_max(const uint8_t* data, size_t len, Bytes& out) {
    if (detector_chain(data, len, out, compress_parallel_into_max)) return;
    compress_parallel_with(data, len, out, compress_into_max, MAX_MIN_UNIT);
}

void compress_parallel_into_ultra(const uint8_t* data, size_t len, Bytes& out) {
    if (detector_chain(data, len, out, compress_parallel_into_ultra)) return;
    compress_parallel_with(data, len, out, compress_into_ultra, ULTRA_MIN_UNIT);
}

void compress_parallel_into_max_long(const uint8_t* data, size_t len, Bytes& out) {
    if (detector_chain(data, len, out, compress_parallel_into_max_long)) return;
    compress_parallel_with(data, len, out, compress_into_max_long, MAX_MIN_UNIT);
}

}  // namespace zarn
