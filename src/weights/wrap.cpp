// The detector chain's entry to the weights envelope.
#include "wrap.h"

#include "envelope.h"

namespace zarn::weights {

bool wrap(const uint8_t* data, size_t len, Bytes& out, LevelFn level) {
    return write_envelope(data, len, out, level);
}

}  // namespace zarn::weights
