// The C interface: thin adapters from pointers and lengths to the codec.
#include "capi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base.h"
#include "cold.h"
#include "compress.h"
#include "compress_fast.h"
#include "decompress.h"
#include "max.h"
#include "pack.h"
#include "parallel.h"
#include "records.h"
#include "zarn.h"

namespace zarn::capi {

// An empty result gets the placeholder pointer and length 0, which zarn_free ignores. A non-empty
// one is copied into a malloc block of exactly its size, which the host later passes to zarn_free.
// Returns false only when malloc fails, and then leaves *out_ptr and *out_len as they were.
bool hand_out(const Bytes& result, uint8_t** out_ptr, size_t* out_len) {
    if (result.empty()) {
        *out_ptr = kEmptyPlaceholder;
        *out_len = 0;
        return true;
    }
    auto* p = static_cast<uint8_t*>(std::malloc(result.size()));
    if (!p) return false;
    std::memcpy(p, result.data(), result.size());
    *out_ptr = p;
    *out_len = result.size();
    return true;
}

namespace {

// Return codes of the decoders into a caller's buffer.
int64_t into_code(const Result<size_t>& r) {
    // On success the decoded byte count is the return value. A buffer that is too small maps to -1
    // so the caller can retry with more room. Any other codec error maps to -2.
    if (r.ok()) return static_cast<int64_t>(*r);
    return r.error().kind() == CodecError::Kind::OutputBufferTooSmall ? -1 : -2;
}

// The fixed-buffer compressor convention: compress into a scratch buffer and
// copy it to `dst` only when it fits.
int64_t compress_fixed(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       void (*op)(const uint8_t*, size_t, Bytes&)) {
    // Capacities of 2^63 or more are refused because a fit is reported as a non-negative int64_t.
    // A null src is refused even when src_len is 0, unlike zarn_compress2.
    if (src == nullptr || dst == nullptr || dst_cap >= (uint64_t{1} << 63)) return -2;
    return guarded<int64_t>(-2, [&]() -> int64_t {
        Bytes scratch;
        // The caller's capacity is a promise about dst, not a request for
        // memory: never reserve beyond what the output can plausibly need.
        scratch.reserve(static_cast<size_t>(std::min<uint64_t>(dst_cap, zarn_max_compressed_len(src_len))));
        // The level writes its whole output into scratch whatever dst_cap is, so an undersized dst
        // costs a full compression before -1 is known.
        op(src, src_len, scratch);
        // Too large for dst: -1, and dst is left untouched.
        if (scratch.size() > dst_cap) return -1;
        // An empty output copies nothing.
        if (!scratch.empty()) std::memcpy(dst, scratch.data(), scratch.size());
        return static_cast<int64_t>(scratch.size());
    });
}

// Adapts the parallel splitter to the plain LevelFn signature, with 2 MiB units; fast_parallel and
// turbo_parallel differ only in the per-unit coder.
void default_parallel(const uint8_t* src, size_t len, Bytes& out) {
    compress_parallel_with(src, len, out, compress_into, 2 * MIB);
}

void fast_parallel(const uint8_t* src, size_t len, Bytes& out) {
    compress_parallel_with(src, len, out, compress_into_fast, 2 * MIB);
}

void turbo_parallel(const uint8_t* src, size_t len, Bytes& out) {
    compress_parallel_with(src, len, out, compress_into_turbo, 2 * MIB);
}

// The operation zarn_compress2 runs for a level: its records form, or the
// level on one thread or in parallel units; null where this build has no
// such level yet.
LevelFn level_op(int32_t level, bool records, bool parallel) {
    // The records forms have no parallel variant here, so `parallel` is ignored when `records` is
    // set.
    if (records) {
        switch (level) {
            case 0:
                return compress_records_into_default;
            case 1:
                return compress_records_into_fast;
            case 2:
                return compress_records_into_turbo;
            case 3:
                return compress_records_into_max;
            case 4:
                return compress_records_into_ultra;
            case 5:
                return compress_records_into_cold;
            case 6:
                return compress_records_into_max_long;
            default:
                return nullptr;
        }
    }
    // Levels 0 to 2 go parallel through the 2 MiB wrappers above; levels 3 to 6 use their own
    // parallel entry points.
    switch (level) {
        case 0:
            return parallel ? default_parallel : compress_into;
        case 1:
            return parallel ? fast_parallel : compress_into_fast;
        case 2:
            return parallel ? turbo_parallel : compress_into_turbo;
        case 3:
            return parallel ? compress_parallel_into_max : compress_into_max;
        case 4:
            return parallel ? compress_parallel_into_ultra : compress_into_ultra;
        case 5:
            return parallel ? compress_parallel_into_cold : compress_into_cold;
        case 6:
            return parallel ? compress_parallel_into_max_long : compress_into_max_long;
        default:
            return nullptr;
    }
}

}  // namespace

// Decodes straight into the buffer that is handed out, so that the bytes
// are written once and no second buffer is faulted in. Only for a plausible
// claimed length; nothing is handed out unless it is Done.
InPlace decode_in_place(const uint8_t* src, size_t len, uint8_t** out_ptr, size_t* out_len) {
    // Falls back (Skipped) when the claimed length cannot be read, is zero, or is rejected by
    // reserve_up_front against the input length, so a tiny input claiming gigabytes never causes a
    // huge allocation here.
    auto total = decompressed_len(src, len);
    if (!total.ok() || *total == 0 || !detail::reserve_up_front(*total, len)) return InPlace::Skipped;
    // The buffer is kOutputSlack bytes larger than the claim; `cap` is also the limit passed to
    // the decoder.
    const size_t cap = static_cast<size_t>(*total) + kOutputSlack;
    auto* p = static_cast<uint8_t*>(std::malloc(cap));
    if (!p) return InPlace::Skipped;
    // Zero bytes decoded counts as Skipped, not Done, so the general path then produces the
    // result.
    auto n = decompress_parallel_into(src, len, p, cap);
    if (!n.ok() || *n == 0) {
        std::free(p);
        // A container that restores more than its recorded length is left to
        // the general path, which sizes by what decodes; any other failure
        // is the answer.
        const bool too_small = !n.ok() && n.error().kind() == CodecError::Kind::OutputBufferTooSmall;
        // Only an OutputBufferTooSmall error or a zero-length success is Skipped; every other
        // error is Failed, so zarn_decompress2 returns -2 without decoding again.
        return too_small || n.ok() ? InPlace::Skipped : InPlace::Failed;
    }
    // Shrinking keeps the block (and its bytes) in place or moves them.
    auto* exact = static_cast<uint8_t*>(std::realloc(p, *n));
    *out_ptr = exact ? exact : p;
    *out_len = *n;
    // If realloc fails, the larger block p is handed out, still valid with *n bytes in use.
    return InPlace::Done;
}

namespace {

// The level functions a pack body may be coded with; null for others.
LevelFn pack_level(int32_t level) {
    // Only levels 3 to 6 may code a pack body; any other level makes zarn_pack return -1 before
    // any work.
    switch (level) {
        case 3:
            return compress_into_max;
        case 4:
            return compress_into_ultra;
        case 5:
            return compress_into_cold;
        case 6:
            return compress_into_max_long;
        default:
            return nullptr;
    }
}

}  // namespace

}  // namespace zarn::capi

extern "C" {

ZARN_API const char* zarn_version(void) {
    // A static array, so the returned pointer stays valid for the life of the program and must not
    // be freed.
    static const char kVersion[] = ZARN_VERSION_STRING;
    return kVersion;
}

ZARN_API void zarn_free(uint8_t* ptr, size_t len) {
    // A null pointer or a zero length frees nothing. This is what lets hand_out's empty
    // placeholder, which is paired with length 0, come back here.
    if (ptr == nullptr || len == 0) return;
    std::free(ptr);
}

// Each fixed-buffer compressor returns the bytes written to dst, -1 when they do not fit in
// dst_cap, and -2 for bad arguments or out of memory.
ZARN_API int64_t zarn_compress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return zarn::capi::compress_fixed(src, src_len, dst, dst_cap, zarn::compress_into);
}

ZARN_API int64_t zarn_compress_fast(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return zarn::capi::compress_fixed(src, src_len, dst, dst_cap, zarn::compress_into_fast);
}

ZARN_API int64_t zarn_compress_turbo(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return zarn::capi::compress_fixed(src, src_len, dst, dst_cap, zarn::compress_into_turbo);
}

ZARN_API int64_t zarn_compress_max(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return zarn::capi::compress_fixed(src, src_len, dst, dst_cap, zarn::compress_into_max);
}

// Runs the max level's parallel coder, then copies into dst like the single-thread exports.
ZARN_API int64_t zarn_compress_max_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return zarn::capi::compress_fixed(src, src_len, dst, dst_cap, zarn::compress_parallel_into_max);
}

ZARN_API int64_t zarn_compress_ultra(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return zarn::capi::compress_fixed(src, src_len, dst, dst_cap, zarn::compress_into_ultra);
}

ZARN_API int64_t zarn_compress_ultra_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return zarn::capi::compress_fixed(src, src_len, dst, dst_cap, zarn::compress_parallel_into_ultra);
}

ZARN_API int64_t zarn_compress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    return zarn::capi::compress_fixed(src, src_len, dst, dst_cap, zarn::capi::default_parallel);
}

ZARN_API int32_t zarn_compress2(const uint8_t* src, size_t src_len, int32_t level, uint32_t records,
                                uint32_t threads, uint8_t** out_ptr, size_t* out_len) {
    // src may be null only when src_len is 0. Argument errors return -1; failures inside the body
    // return -2.
    if (out_ptr == nullptr || out_len == nullptr || (src == nullptr && src_len != 0)) return -1;
    if (level < 0 || level > 6) return -1;
    // Any threads value other than 1, including 0, selects the parallel form. With records set,
    // the thread count has no effect.
    zarn::LevelFn op = zarn::capi::level_op(level, records != 0, threads != 1);
    if (op == nullptr) return -1;
    return zarn::capi::guarded<int32_t>(-2, [&]() -> int32_t {
        zarn::Bytes out;
        // This reservation is only a first guess; the output grows past it when needed.
        out.reserve(src_len / 3 + 1024);
        op(src, src_len, out);
        return zarn::capi::hand_out(out, out_ptr, out_len) ? 0 : -2;
    });
}

ZARN_API int32_t zarn_compress_with_base(const uint8_t* base, size_t base_len, const uint8_t* data,
                                         size_t data_len, int32_t ultra, uint8_t** out_ptr, size_t* out_len) {
    // base and data must be non-null even when their lengths are 0. ultra is treated as a flag:
    // any nonzero value selects it.
    if (base == nullptr || data == nullptr || out_ptr == nullptr || out_len == nullptr) return -1;
    return zarn::capi::guarded<int32_t>(-2, [&]() -> int32_t {
        zarn::Bytes out;
        zarn::compress_with_base({base, base_len}, {data, data_len}, out, ultra != 0);
        return zarn::capi::hand_out(out, out_ptr, out_len) ? 0 : -2;
    });
}

ZARN_API int64_t zarn_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    // Null pointers return -3, keeping them apart from into_code's -1 (too small) and from -2
    // (damaged input or out of memory).
    if (src == nullptr || dst == nullptr) return -3;
    return zarn::capi::guarded<int64_t>(-2, [&]() -> int64_t {
        return zarn::capi::into_code(zarn::decompress_into(src, src_len, dst, dst_cap));
    });
}

ZARN_API int64_t zarn_decompress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
    if (src == nullptr || dst == nullptr) return -3;
    return zarn::capi::guarded<int64_t>(-2, [&]() -> int64_t {
        return zarn::capi::into_code(zarn::decompress_parallel_into(src, src_len, dst, dst_cap));
    });
}

ZARN_API int32_t zarn_decompress2(const uint8_t* src, size_t src_len, uint8_t** out_ptr, size_t* out_len) {
    if (out_ptr == nullptr || out_len == nullptr || (src == nullptr && src_len != 0)) return -1;
    return zarn::capi::guarded<int32_t>(-2, [&]() -> int32_t {
        if (src_len != 0) {
            // A non-empty input first tries decoding straight into the handed-out buffer. Failed
            // returns at once, and only Skipped falls through to the general path below.
            switch (zarn::capi::decode_in_place(src, src_len, out_ptr, out_len)) {
                case zarn::capi::InPlace::Done:
                    return 0;
                case zarn::capi::InPlace::Failed:
                    return -2;
                case zarn::capi::InPlace::Skipped:
                    break;
            }
        }
        // Input that is empty, or that was skipped above, is decoded here into a buffer and then
        // copied out by hand_out.
        auto r = zarn::decompress_parallel(src, src_len);
        if (!r.ok()) return -2;
        return zarn::capi::hand_out(*r, out_ptr, out_len) ? 0 : -2;
    });
}

ZARN_API int32_t zarn_decompress_with_base(const uint8_t* base, size_t base_len, const uint8_t* data,
                                           size_t data_len, uint8_t** out_ptr, size_t* out_len) {
    if (base == nullptr || data == nullptr || out_ptr == nullptr || out_len == nullptr) return -1;
    return zarn::capi::guarded<int32_t>(-2, [&]() -> int32_t {
        auto r = zarn::decompress_with_base({base, base_len}, {data, data_len});
        if (!r.ok()) return -2;
        return zarn::capi::hand_out(*r, out_ptr, out_len) ? 0 : -2;
    });
}

ZARN_API int64_t zarn_decompressed_len(const uint8_t* src, size_t src_len) {
    // A null src with length 0 reports 0 bytes; null with any other length, or an unreadable
    // header, reports -1.
    if (src == nullptr) return src_len == 0 ? 0 : -1;
    return zarn::capi::guarded<int64_t>(-1, [&]() -> int64_t {
        auto r = zarn::decompressed_len(src, src_len);
        return r.ok() ? static_cast<int64_t>(*r) : -1;
    });
}

ZARN_API int32_t zarn_pack(const uint8_t* const* ptrs, const uint64_t* lens, size_t count, int32_t level,
                           uint8_t** out_ptr, size_t* out_len) {
    // ptrs and lens may be null only when count is 0; an empty pack is still encoded and handed
    // out.
    if (out_ptr == nullptr || out_len == nullptr || (count != 0 && (ptrs == nullptr || lens == nullptr))) return -1;
    // The envelope's count is a 32-bit field.
    if (uint64_t{count} > UINT32_MAX) return -1;
    zarn::LevelFn op = zarn::capi::pack_level(level);
    if (op == nullptr) return -1;
    return zarn::capi::guarded<int32_t>(-2, [&]() -> int32_t {
        // Entries with length 0 keep a default PackObject, so their ptrs[i] is never read and may
        // be null.
        std::vector<zarn::PackObject> objects(count);
        for (size_t i = 0; i < count; ++i) {
            if (lens[i] != 0) objects[i] = {ptrs[i], static_cast<size_t>(lens[i])};
        }
        zarn::Bytes out;
        zarn::compress_pack(objects, out, op);
        return zarn::capi::hand_out(out, out_ptr, out_len) ? 0 : -2;
    });
}

ZARN_API int64_t zarn_pack_len(const uint8_t* src, size_t src_len) {
    // Returns the number of objects in the pack, or -1 for a null src or a header that does not
    // parse.
    if (src == nullptr) return -1;
    return zarn::capi::guarded<int64_t>(-1, [&]() -> int64_t {
        auto count = zarn::pack_count(src, src_len);
        return count.ok() ? static_cast<int64_t>(*count) : -1;
    });
}

ZARN_API int32_t zarn_unpack_object(const uint8_t* src, size_t src_len, uint64_t object_index, uint8_t** out_ptr,
                                    size_t* out_len) {
    if (src == nullptr || out_ptr == nullptr || out_len == nullptr) return -1;
    return zarn::capi::guarded<int32_t>(-2, [&]() -> int32_t {
        // Every decode failure, including an index the pack does not hold, surfaces as -2.
        auto r = zarn::decompress_pack_object(src, src_len, object_index);
        if (!r.ok()) return -2;
        return zarn::capi::hand_out(*r, out_ptr, out_len) ? 0 : -2;
    });
}

ZARN_API uint64_t zarn_max_compressed_len(uint64_t n) {
    // The ceiling is taken without forming n + 262143, and the sum saturates,
    // so lengths near 2^64 cannot wrap to a small capacity.
    uint64_t blocks = (n >> 18) + ((n & 262143) != 0);
    if (blocks < 1) blocks = 1;
    uint64_t extra = 1024 * blocks + 64;
    return n > UINT64_MAX - extra ? UINT64_MAX : n + extra;
}

}  // extern "C"
