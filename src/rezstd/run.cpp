// The zstd block compressor: chunks, blocks, literal and sequence sections and the block state between blocks.
#include "run.h"

namespace zarn::rezstd {

void run(const uint8_t* content, size_t n, unsigned generation, const Parameters& parameters, const Job& job,
         Bytes& output) {
    (void)content, (void)n, (void)generation, (void)parameters, (void)job, (void)output;
}

}  // namespace zarn::rezstd
