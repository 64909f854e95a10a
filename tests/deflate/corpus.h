// Where the containers that tests/deflate/fixtures.sh builds live: one
// directory per family (fixtures.d/NAME.sh writes NAME/).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace zarn::deflate::test {

inline std::string fixtures_dir(const std::string& family) {
    const char* env = std::getenv("ZARN_DEFLATE_FIXTURES");
    return std::string(env ? env : ZARN_TEST_DATA "/../../build-fixtures/deflate") + "/" + family;
}

// The regular files at the top of a family's directory, in name order; the
// test fails when the fixture script has not made them.
inline std::vector<std::filesystem::path> fixtures(const std::string& family) {
    std::vector<std::filesystem::path> out;
    const std::string dir = fixtures_dir(family);
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    EXPECT_FALSE(out.empty()) << dir << ": run tests/deflate/fixtures.sh";
    return out;
}

// "pigz-6.text.gz" -> "pigz", "header-all-python.text.gz" -> "header-all-python",
// "hand-lf.rec.pdf" -> "hand".
inline std::string producer(const std::filesystem::path& f) {
    std::string p = f.filename().string();
    p = p.substr(0, p.find('.'));
    if (p.rfind("hand-", 0) == 0) return "hand";
    const size_t dash = p.find_last_of('-');
    if (dash != std::string::npos && dash + 1 < p.size() && std::isdigit(static_cast<unsigned char>(p[dash + 1])))
        p.resize(dash);
    return p;
}

}  // namespace zarn::deflate::test
