// Writes small GGUF files for the tests: metadata of any type, tensor infos,
// alignment padding and a data section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace zarn::test {

enum GgufValue : uint32_t {
    kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
    kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

struct Gguf {
    uint32_t version = 3;
    uint64_t align = 32;  // used for the padding only; set the key with kv_u32
    Bytes kv;
    uint64_t kv_count = 0;
    Bytes infos;
    uint64_t tensor_count = 0;

    static void str(Bytes& b, const std::string& s) {
        append_u64le(b, s.size());
        b.insert(b.end(), s.begin(), s.end());
    }
    // A metadata entry whose value bytes are given raw.
    void kv_raw(const std::string& key, uint32_t type, const Bytes& value) {
        str(kv, key);
        append_u32le(kv, type);
        kv.insert(kv.end(), value.begin(), value.end());
        ++kv_count;
    }
    void kv_u32(const std::string& key, uint32_t v) {
        Bytes b;
        append_u32le(b, v);
        kv_raw(key, kU32, b);
    }
    void tensor(const std::string& name, const std::vector<uint64_t>& dims, uint32_t type, uint64_t offset) {
        str(infos, name);
        append_u32le(infos, static_cast<uint32_t>(dims.size()));
        for (uint64_t d : dims) append_u64le(infos, d);
        append_u32le(infos, type);
        append_u64le(infos, offset);
        ++tensor_count;
    }
    // Header length before padding.
    uint64_t header_len() const { return 24 + kv.size() + infos.size(); }
    uint64_t data_start() const { return (header_len() + align - 1) / align * align; }
    // The file with `data_len` bytes of data (a counting pattern).
    Bytes build(uint64_t data_len) const {
        Bytes f = {'G', 'G', 'U', 'F'};
        append_u32le(f, version);
        append_u64le(f, tensor_count);
        append_u64le(f, kv_count);
        f.insert(f.end(), kv.begin(), kv.end());
        f.insert(f.end(), infos.begin(), infos.end());
        f.resize(data_start(), 0);
        for (uint64_t i = 0; i < data_len; ++i) f.push_back(static_cast<uint8_t>(i * 7 + (i >> 9)));
        return f;
    }
};

}  // namespace zarn::test
