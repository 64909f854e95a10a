// The range encoder's byte output.
#include "jpeg/coder.h"

namespace zarn::jpg::coder {

// The buffer starts with the first byte of every stream, 0.
Encoder::Encoder() : buffer_(std::make_unique<Bytes>(kBlockBytes)) {
    next_ = buffer_->data() + 1;
    end_ = buffer_->data() + buffer_->size();
}

Encoder::Cursor Encoder::grow(Bytes& buffer, Cursor at, size_t n) {
    uint8_t* const base = buffer.data();
    const size_t used = static_cast<size_t>(at.next - base);
    buffer.resize(std::max(2 * buffer.size(), used + n));
    uint8_t* const now = buffer.data();
    return {now + used, now + buffer.size()};
}

Bytes Encoder::finish() {
    reserve(5);
    for (int i = 0; i < 5; ++i) shift_low();
    // Without the last byte: the fifth shift writes the top of a zero
    // `low`, the byte the format still holds back then.
    buffer_->resize(static_cast<size_t>(next_ - buffer_->data()) - 1);
    return std::move(*buffer_);
}

}  // namespace zarn::jpg::coder
