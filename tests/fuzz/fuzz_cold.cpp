// Cold envelopes with small claims (256 bytes and 4 chunks in all: every
// chunk sets up a model of several MiB and decodes every claimed byte bit by
// bit, slow under the fuzzer's instrumentation, and the envelope handling
// should get the time): the sequential and allocating decoders return a value or an error
// and agree. The model itself is the cm target's; the
// claims of real cold chunks are left to the tests, the container walks to
// the other targets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/cold.h"
#include "lib/decompress.h"
#include "zarn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kNone = 0;
    if (data == nullptr) data = &kNone;
    auto env = zarn::cold_envelope(data, size);
    if (!env) return 0;
    if (env->total > 256 || env->units.size() > 4) return 0;

    auto whole = zarn::decompress(data, size);
    const int64_t claimed = zarn_decompressed_len(data, size);
    if (claimed != static_cast<int64_t>(env->total)) std::abort();
    std::vector<uint8_t> out(static_cast<size_t>(env->total) + 1);
    const int64_t seq = zarn_decompress(data, size, out.data(), out.size());
    if (whole.ok()) {
        if (whole->size() != env->total || seq != static_cast<int64_t>(whole->size())) std::abort();
        if (!whole->empty() && std::memcmp(out.data(), whole->data(), whole->size()) != 0) std::abort();
    } else if (seq != -2) {
        std::abort();
    }
    return 0;
}
