// GGUF and safetensors headers read into candidate tensor regions.
#include "parse.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "../safetensors.h"
#include "model_file.h"

namespace zarn::weights::parse {

namespace {

using K = kinds::RegionKind;

// candidates() drops every region shorter than this, measured after trimming to whole units.
constexpr uint64_t kMinRegion = 4096;
// A general.alignment of 0 or above this fails the whole header rather than falling back to 32.
constexpr uint64_t kMaxAlignment = 1048576;
// skip() fails once its depth exceeds this; the top-level value has depth 0.
constexpr uint32_t kMaxSkipDepth = 4;
// GGUF metadata value type codes: uint32, string and array.
constexpr uint32_t kTypeUint32 = 4;
constexpr uint32_t kTypeString = 8;
constexpr uint32_t kTypeArray = 9;

// Size of a fixed-size GGUF value type; 0 for STRING, ARRAY and unknown types.
uint64_t value_size(uint32_t t) {
    static constexpr uint8_t kSize[13] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    // Any type code of 13 or more yields 0, so skip() rejects it unless it is a string or array
    // code.
    return t < 13 ? kSize[t] : 0;
}

// A ggml tensor type the envelope codes: its region kind and the block
// elements and bytes of its unit.
struct GgmlType {
    uint32_t type;
    K kind;
    uint8_t width;  // Planes only
    // Elements per block and bytes per block. For example, a Q4_K tensor of 4096 elements is 16
    // blocks of 144 bytes, or 2304 bytes.
    uint64_t block_elems;
    uint64_t block_bytes;
};

// Types not listed here are not errors; gguf() silently leaves their tensors out.
constexpr GgmlType kGgml[] = {
    {0, K::Planes, 4, 1, 4},      {1, K::F16, 0, 1, 2},        {2, K::Q4_0, 0, 32, 18},
    {3, K::Q4_1, 0, 32, 20},      {6, K::Q5_0, 0, 32, 22},     {7, K::Q5_1, 0, 32, 24},
    {8, K::Q8_0, 0, 32, 34},      {12, K::Q4_K, 0, 256, 144},  {13, K::Q5_K, 0, 256, 176},
    {14, K::Q6_K, 0, 256, 210},   {20, K::IQ4_NL, 0, 32, 18},  {23, K::IQ4_XS, 0, 256, 136},
    {24, K::Bytes, 0, 1, 1},      {25, K::Planes, 2, 1, 2},    {26, K::Planes, 4, 1, 4},
    {27, K::Planes, 8, 1, 8},     {28, K::Planes, 8, 1, 8},    {30, K::Bf16, 0, 1, 2},
    {39, K::MXFP4, 0, 32, 17},
};

// Linear search that returns the first entry with code t, or null when there is none.
const GgmlType* ggml_type(uint32_t t) {
    for (const auto& g : kGgml)
        if (g.type == t) return &g;
    return nullptr;
}

// Only Planes carries a parameter, its width; other kinds keep the default params and variant.
kinds::Spec make_spec(K kind, uint8_t width) {
    kinds::Spec s;
    s.kind = static_cast<uint8_t>(kind);
    if (kind == K::Planes) s.params = {width};
    return s;
}

struct TensorInfo {
    // The first dimension, kept so that rows can be checked to be whole blocks.
    uint64_t dim0;
    uint64_t elems;
    uint32_t type;
    uint64_t offset;
};

std::optional<std::vector<Cand>> gguf(const uint8_t* data, size_t len) {
    // The caller reaches this only after is_gguf; the counts sit at bytes 8 and 16 of the fixed
    // 24-byte header.
    const uint64_t tensor_count = load_u64le(data + 8);
    const uint64_t kv_count = load_u64le(data + 16);
    // Each key/value pair and each tensor entry starts with an 8-byte length, so a count above len
    // / 8 cannot fit. Rejecting it early also bounds the loops below.
    if (tensor_count > len / 8 || kv_count > len / 8) return std::nullopt;

    Cur c{data, len, 24};
    // The GGUF default when the metadata sets no general.alignment.
    uint64_t align = 32;
    for (uint64_t i = 0; i < kv_count; ++i) {
        auto key_len = c.u64();
        if (!key_len) return std::nullopt;
        const uint64_t key_pos = c.pos;
        if (!c.advance(*key_len)) return std::nullopt;
        auto type = c.u32();
        if (!type) return std::nullopt;
        // The alignment key counts only when it is stored as uint32. The peek copy reads the value
        // without moving c, so the skip below moves past it like any other value.
        if (*key_len == 17 && *type == kTypeUint32 && std::memcmp(data + key_pos, "general.alignment", 17) == 0) {
            Cur peek = c;
            auto a = peek.u32();
            if (!a) return std::nullopt;
            if (*a < 1 || *a > kMaxAlignment) return std::nullopt;
            align = *a;
        }
        // Every value, including the alignment, is passed over by type; one malformed value fails
        // the whole header.
        if (!c.skip(*type, 0)) return std::nullopt;
    }

    std::vector<TensorInfo> infos;
    for (uint64_t i = 0; i < tensor_count; ++i) {
        auto name_len = c.u64();
        // Names are passed over; only dimensions, type and offset are kept.
        if (!name_len || !c.advance(*name_len)) return std::nullopt;
        auto n_dims = c.u32();
        if (!n_dims || *n_dims < 1 || *n_dims > 8) return std::nullopt;
        TensorInfo t{};
        t.elems = 1;
        for (uint32_t d = 0; d < *n_dims; ++d) {
            auto dim = c.u64();
            if (!dim) return std::nullopt;
            if (d == 0) t.dim0 = *dim;
            // Rejects an element count that would overflow. A zero dimension makes elems 0, and
            // cand() then drops that tensor.
            if (*dim != 0 && t.elems > UINT64_MAX / *dim) return std::nullopt;
            t.elems *= *dim;
        }
        auto type = c.u32();
        // The offset is read only when the type read succeeded.
        auto offset = type ? c.u64() : std::nullopt;
        if (!offset) return std::nullopt;
        t.type = *type;
        t.offset = *offset;
        infos.push_back(t);
    }

    if (c.pos > UINT64_MAX - (align - 1)) return std::nullopt;
    // The data section begins at the end of the tensor table, rounded up to the alignment: for
    // example, position 1000 with alignment 32 gives 1024. Division is used, so the alignment need
    // not be a power of two.
    const uint64_t data_start = (c.pos + align - 1) / align * align;

    std::vector<Cand> out;
    for (const auto& t : infos) {
        const GgmlType* g = ggml_type(t.type);
        if (!g) continue;
        // Both the first dimension and the whole tensor must be whole blocks; otherwise the tensor
        // is skipped, not failed.
        if (t.dim0 % g->block_elems != 0 || t.elems % g->block_elems != 0) continue;
        const uint64_t blocks = t.elems / g->block_elems;
        if (blocks > UINT64_MAX / g->block_bytes) continue;
        const uint64_t bytes = blocks * g->block_bytes;
        // Tensor offsets are relative to data_start. Regions that overflow or run past the input
        // are dropped one by one.
        if (t.offset > UINT64_MAX - data_start) continue;
        const uint64_t start = data_start + t.offset;
        if (bytes > UINT64_MAX - start || start + bytes > len) continue;
        // cand() can still drop the region when no whole unit fits.
        if (auto r = cand(start, bytes, make_spec(g->kind, g->width))) out.push_back(std::move(*r));
    }
    return out;
}

// The region kind of a safetensors dtype text, and its unit.
kinds::Spec dtype_spec(const std::string& d) {
    if (d == "F16") return make_spec(K::F16, 0);
    if (d == "BF16") return make_spec(K::Bf16, 0);
    if (d == "U16" || d == "I16") return make_spec(K::Planes, 2);
    if (d == "U32" || d == "I32" || d == "F32") return make_spec(K::Planes, 4);
    if (d == "U64" || d == "I64" || d == "F64") return make_spec(K::Planes, 8);
    return make_spec(K::Bytes, 0);
}

// A header that fails to parse gives none. Otherwise each tensor's byte range becomes a candidate
// under its dtype's spec, and any other dtype falls back to Bytes.
std::optional<std::vector<Cand>> from_safetensors(const uint8_t* data, size_t len) {
    auto typed = safetensors::tensors_typed(data, len);
    if (!typed) return std::nullopt;
    std::vector<Cand> out;
    for (const auto& [t, dtype] : *typed)
        if (auto r = cand(t.start, t.end - t.start, dtype_spec(dtype))) out.push_back(std::move(*r));
    return out;
}

}  // namespace

bool Cur::advance(uint64_t n) {
    // The first test guards the subtraction; comparing n with len - pos avoids overflowing pos +
    // n. On failure pos is unchanged.
    if (pos > len || n > len - pos) return false;
    pos += n;
    return true;
}

std::optional<uint32_t> Cur::u32() {
    // The position is captured before advancing, so a failed read leaves the cursor where it was.
    const uint64_t p = pos;
    if (!advance(4)) return std::nullopt;
    return load_u32le(data + p);
}

std::optional<uint64_t> Cur::u64() {
    const uint64_t p = pos;
    if (!advance(8)) return std::nullopt;
    return load_u64le(data + p);
}

bool Cur::skip(uint32_t type, uint32_t depth) {
    // Only arrays of strings or arrays recurse, so depth counts their nesting.
    if (depth > kMaxSkipDepth) return false;
    if (type == kTypeString) {
        auto n = u64();
        return n && advance(*n);
    }
    if (type == kTypeArray) {
        auto elem = u32();
        auto count = elem ? u64() : std::nullopt;
        if (!count) return false;
        // Fixed-size elements are passed in one step, with an overflow check: 1000 uint32 elements
        // advance 4000 bytes.
        if (const uint64_t size = value_size(*elem)) {
            if (*count > UINT64_MAX / size) return false;
            return advance(*count * size);
        }
        // Each variable-size element takes at least 8 bytes, which bounds the loop. An empty array
        // of an unknown element type still succeeds.
        if (*count > len / 8) return false;
        for (uint64_t i = 0; i < *count; ++i)
            if (!skip(*elem, depth + 1)) return false;
        return true;
    }
    const uint64_t size = value_size(type);
    return size != 0 && advance(size);
}

std::optional<Cand> cand(uint64_t offset, uint64_t len, kinds::Spec spec) {
    const uint64_t u = spec.unit_bytes();
    if (u == 0) return std::nullopt;
    // Drops the partial unit at the end: a length of 4100 with a 34-byte unit keeps 120 units, or
    // 4080 bytes. The offset stays as given.
    const uint64_t whole = len - len % u;
    if (whole == 0) return std::nullopt;
    return Cand{std::move(spec), offset, whole};
}

std::optional<std::vector<Cand>> candidates(const uint8_t* data, size_t len) {
    std::optional<std::vector<Cand>> found;
    // GGUF is tested first; any other input is tried as safetensors.
    if (is_gguf(data, len))
        found = gguf(data, len);
    else
        found = from_safetensors(data, len);
    if (!found) return std::nullopt;

    auto& c = *found;
    c.erase(std::remove_if(c.begin(), c.end(), [](const Cand& x) { return x.len < kMinRegion; }), c.end());
    // The stable sort keeps equal offsets in parse order, and the overlap test below then rejects
    // them.
    std::stable_sort(c.begin(), c.end(), [](const Cand& a, const Cand& b) { return a.offset < b.offset; });
    // A single overlap rejects the whole file instead of dropping one region. Regions that only
    // touch, where one ends exactly at the next offset, are allowed.
    for (size_t i = 1; i < c.size(); ++i)
        if (c[i - 1].offset + c[i - 1].len > c[i].offset) return std::nullopt;
    return found;
}

}  // namespace zarn::weights::parse
