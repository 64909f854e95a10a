// Any bytes as a base and a delta: decoding against a base must return the
// source or an error, never crash, and agree with the envelope's own count.
//
// Layout of a fuzz input: a u16 (little-endian) base length b, then b bytes
// of base (fewer when the input ends), then the delta.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "lib/base.h"
#include "lib/decompress.h"
#include "zarn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t b = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
    if (b > size - 2) b = size - 2;
    const std::span<const uint8_t> base(data + 2, b);
    const std::span<const uint8_t> delta(data + 2 + b, size - 2 - b);

    auto r = zarn::decompress_with_base(base, delta);
    auto env = zarn::base_envelope(delta.data(), delta.size());
    if (r.ok() && env && r->size() != env->total) std::abort();
    if (env) {
        // The driver refuses the envelope but reports its length.
        auto len = zarn::decompressed_len(delta.data(), delta.size());
        if (delta.size() >= 16 && (!len.ok() || *len != env->total)) std::abort();
        if (delta.size() >= 16 && zarn::decompress(delta.data(), delta.size()).ok()) std::abort();
    }

    uint8_t* out = nullptr;
    size_t out_len = 0;
    int32_t rc = zarn_decompress_with_base(base.data(), base.size(), delta.data(), delta.size(), &out, &out_len);
    if ((rc == 0) != r.ok()) std::abort();
    if (rc == 0) {
        if (out_len != r->size() || (out_len && std::memcmp(out, r->data(), out_len) != 0)) std::abort();
        zarn_free(out, out_len);
    }
    return 0;
}
