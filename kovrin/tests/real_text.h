// Real text from the machine for the engine's suites.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace kovrin::test {

// The headers under /usr/include/linux in name order, cut at `limit` bytes;
// callers check that they got enough.
inline std::vector<uint8_t> real_text(size_t limit) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator("/usr/include/linux")) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (out.size() >= limit) break;
    }
    out.resize(std::min(out.size(), limit));
    return out;
}

}  // namespace kovrin::test
