#include "wrap.h"

namespace zarn::weights {

bool wrap(const uint8_t*, size_t, Bytes&, LevelFn) { return false; }

}  // namespace zarn::weights
