// Large buffers that are filled soon after they are made.
#pragma once

#include <cstddef>

#include "../bytes.h"

namespace zarn {

// Makes room for n bytes in the empty `out` and asks the system to back it
// with large pages: on some machines a first touch of small pages costs
// more than the work that fills a buffer of tens of MiB.
void reserve_large(Bytes& out, size_t n);

}  // namespace zarn
