// Debug forms of the plain text and its cursor (they appear in search-state
// dumps and predictor messages).
#include "kovrin_input.h"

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

}  // namespace kovrin::kovrin_input
