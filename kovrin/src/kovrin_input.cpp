// Debug forms of the plain text and its cursor (they appear in search-state
// dumps and predictor messages).
#include "kovrin_input.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kovrin::kovrin_input {

std::string PlainText::debug_string() const {
    return "PlainText { prefix_length: " + std::to_string(prefix_length) + ", pos_offset:" +
           std::to_string(pos_offset) + " data: len=" + std::to_string(data.size()) + " }";
}

std::string KovrinInput::debug_string() const {
    const std::string data = data_ ? data_->debug_string()
                                   : "PlainText { prefix_length: " + std::to_string(prefix_length_) +
                                         ", pos_offset:" + std::to_string(pos_offset_) +
                                         " data: len=" + std::to_string(bytes_.size()) + " }";
    return "KovrinInput { data: " + data + ", pos: " + std::to_string(pos_) + " }";
}

void reserve_large(std::vector<uint8_t>& bytes, size_t n) {
    bytes.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + bytes.capacity()) & ~(kHuge - 1);
    // Only a hint, for the whole large pages inside the room; failure is harmless.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace kovrin::kovrin_input
