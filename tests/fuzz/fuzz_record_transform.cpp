// Any bytes as text for the record transform: it either declines or gives an
// image from which the inverse rebuilds exactly those bytes, within a cap of
// their own length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "record/inverse.h"
#include "record/transform.h"

using namespace zarn;
using namespace zarn::record;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto image = transform(data, size);
    if (!image) return 0;
    if (transform(data, size) != image) std::abort();
    Bytes out;
    auto r = inverse_into(*image, out, size);
    if (!r.ok() || out.size() != size || (size && std::memcmp(out.data(), data, size) != 0)) std::abort();
    return 0;
}
