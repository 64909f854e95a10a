// The range encoder's byte output.
#include "jpeg/coder.h"

namespace zarn::jpg::coder {

void Encoder::shift_low() {
    if ((low_ >> 24) != 0xFF) {
        const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        out_.push_back(static_cast<uint8_t>(cache_ + carry));
        for (; pending_ > 1; --pending_) out_.push_back(static_cast<uint8_t>(0xFF + carry));
        cache_ = static_cast<uint8_t>(low_ >> 24);
        pending_ = 1;
    } else {
        ++pending_;
    }
    low_ = (low_ << 8) & 0xFFFFFFFF;
}

Bytes Encoder::finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return std::move(out_);
}

}  // namespace zarn::jpg::coder
