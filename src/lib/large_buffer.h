// Large buffers that are filled soon after they are made.
#pragma once

#include <cstddef>

#include "../bytes.h"

namespace zarn {

// Asks the system to back the untouched memory [p, p + n) with large pages:
// on some machines a first touch of small pages costs more than the work
// that fills a buffer of tens of MiB. Only a hint.
void advise_large(void* p, size_t n);

// Makes room for n bytes in the empty `out`, advised as above.
void reserve_large(Bytes& out, size_t n);

// Takes the pages of [p, p + n) from the system on the worker pool, for a
// buffer that one thread is about to fill: its first touches (the system
// zeroing every page) then cost that thread nothing. Writes zero bytes, so
// only for memory whose contents do not matter yet.
void touch_large(uint8_t* p, size_t n);

}  // namespace zarn
