// Debug form of a back reference (it appears in predictor messages).
#include "deflate_token.h"

namespace kovrin::deflate {

std::string DeflateTokenReference::debug_string() const {
    return "DeflateTokenReference { len: " + std::to_string(length()) + ", dist: " + std::to_string(dist) + " }";
}

}  // namespace kovrin::deflate
