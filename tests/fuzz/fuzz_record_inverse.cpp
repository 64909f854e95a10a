// Any bytes as a record image for the inverse, with a cap of 1 MiB on the
// text: it either fails with a "record image: " text and an empty output, or
// gives a text within the cap that a cap one byte smaller refuses. Whatever
// the image names, the inverse holds memory in proportion to the cap and the
// image, never to counts it has not read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "record/inverse.h"

using namespace zarn;
using namespace zarn::record;

namespace {

constexpr uint64_t CAP = 1 << 20;

bool is_record_error(const CodecError& e) {
    return e.kind() == CodecError::Kind::CorruptedBitstream && e.text() &&
           std::strncmp(e.text(), "record image: ", 14) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView image(data, size);
    Bytes out;
    auto r = inverse_into(image, out, CAP);
    if (!r.ok()) {
        if (!is_record_error(r.error()) || !out.empty()) std::abort();
        return 0;
    }
    if (out.size() > CAP) std::abort();
    if (!out.empty()) {
        Bytes again{1, 2, 3};
        auto s = inverse_into(image, again, out.size() - 1);
        if (s.ok() || !again.empty() || std::strcmp(s.error().text(), kTextTooLong) != 0) std::abort();
    }
    return 0;
}
