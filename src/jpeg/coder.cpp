// The range encoder's byte output.
#include "jpeg/coder.h"

namespace zarn::jpg::coder {

void Encoder::put_run(Bytes& out, uint8_t byte, uint64_t count) { out.insert(out.end(), count, byte); }

Bytes Encoder::finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return std::move(out_);
}

}  // namespace zarn::jpg::coder
