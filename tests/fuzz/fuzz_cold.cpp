// Cold envelopes with small claims (8 KiB in all, so that the models stay
// cheap and the envelope handling gets the time): the entry points return a
// value or an error and agree. The model itself is the cm target's; the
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
    if (env->total > (8u << 10)) return 0;

    auto whole = zarn::decompress(data, size);
    const int64_t claimed = zarn_decompressed_len(data, size);
    if (claimed != static_cast<int64_t>(env->total)) std::abort();
    std::vector<uint8_t> out(static_cast<size_t>(env->total) + 1);
    const int64_t seq = zarn_decompress(data, size, out.data(), out.size());
    uint8_t* alloc = nullptr;
    size_t alloc_len = 0;
    const int32_t rc = zarn_decompress2(data, size, &alloc, &alloc_len);
    if (whole.ok()) {
        if (whole->size() != env->total || seq != static_cast<int64_t>(whole->size()) || rc != 0 ||
            alloc_len != whole->size())
            std::abort();
        if (!whole->empty() && (std::memcmp(out.data(), whole->data(), whole->size()) != 0 ||
                                std::memcmp(alloc, whole->data(), whole->size()) != 0))
            std::abort();
        zarn_free(alloc, alloc_len);
    } else if (seq != -2 || rc != -2) {
        std::abort();
    }
    return 0;
}
