#include "support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zarn::test {

namespace fs = std::filesystem;

Buf read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Buf random_bytes(size_t n, uint64_t seed) {
    Buf out(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

Buf from_string(const std::string& s) { return Buf(s.begin(), s.end()); }

Buf corpus(const std::string& dir, size_t limit) {
    Buf out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        if (out.size() >= limit) break;
        Buf b = read_file(f.string());
        size_t take = std::min(b.size(), limit - out.size());
        out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return out;
}

Buf from_hex(const std::string& hex) {
    Buf out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

}  // namespace zarn::test
