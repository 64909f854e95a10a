// Where the JPEG producer corpus that tests/jpeg/fixtures.sh builds lives:
// accept/ holds the files the codec must re-create, refuse/ the others.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zarn::jpg::test {

inline std::string fixtures_dir() {
    const char* env = std::getenv("ZARN_JPEG_FIXTURES");
    return std::string(env ? env : ZARN_TEST_DATA "/../../build-fixtures/jpeg");
}

// The files of `dir`, sorted; none when it does not exist.
inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace zarn::jpg::test
