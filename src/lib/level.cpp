#include "level.h"

namespace zarn {

thread_local bool PART = false;

}  // namespace zarn
