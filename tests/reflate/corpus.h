// The corpus of real deflate streams that tests/reflate/fixtures.sh builds:
// where it lives, its Python zlib packs with their parameters, and the raw
// deflate stream inside a gzip or zip file.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reflate/walk.h"
#include "support.h"

namespace zarn::reflate::test {

inline std::string fixtures_dir() {
    const char* env = std::getenv("ZARN_REFLATE_FIXTURES");
    return std::string(env ? env : ZARN_TEST_DATA "/../../build-fixtures/reflate");
}

// The files of a corpus folder in name order; none when it is missing.
inline std::vector<std::filesystem::path> files_in(const std::string& dir) {
    std::vector<std::filesystem::path> out;
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// One Python zlib stream and the parameters that made it.
struct ZlibStream {
    int level = 0, wbits = 0, mem = 0, strategy = 0;
    std::vector<uint8_t> stream;
};

// zlib's strategy numbers.
enum : int { Z_DEFAULT = 0, Z_FILTERED_ = 1, Z_HUFFMAN_ONLY_ = 2, Z_RLE_ = 3, Z_FIXED_ = 4 };

// The streams of one pack; none when the file is missing or damaged.
inline std::optional<std::vector<ZlibStream>> read_pack(const std::string& path) {
    auto data = zarn::test::read_file(path);
    if (data.empty()) return std::nullopt;
    std::vector<ZlibStream> out;
    size_t p = 0;
    while (p < data.size()) {
        if (data.size() - p < 8) return std::nullopt;
        ZlibStream s;
        s.level = data[p];
        s.wbits = data[p + 1];
        s.mem = data[p + 2];
        s.strategy = data[p + 3];
        size_t n = data[p + 4] | data[p + 5] << 8 | data[p + 6] << 16 | size_t{data[p + 7]} << 24;
        p += 8;
        if (data.size() - p < n) return std::nullopt;
        s.stream.assign(data.begin() + static_cast<long>(p), data.begin() + static_cast<long>(p + n));
        p += n;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace zarn::reflate::test
