// A ustar archive of named files (mode 0644, no owner, time 0, checksummed
// headers), for tests and benches that need a tar made in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zarn::test {

inline std::vector<uint8_t> tar_of(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    std::vector<uint8_t> out;
    for (const auto& [name, body] : files) {
        std::vector<uint8_t> h(512, 0);
        std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 99));
        std::memcpy(h.data() + 100, "0000644", 7);
        char size[12];
        std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(body.size()));
        std::memcpy(h.data() + 124, size, 11);
        h[156] = '0';
        std::memcpy(h.data() + 257, "ustar\0" "00", 8);
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t c : h) sum += c;
        std::snprintf(reinterpret_cast<char*>(h.data()) + 148, 8, "%06o", sum);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), body.begin(), body.end());
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    out.resize(out.size() + 1024, 0);
    return out;
}

}  // namespace zarn::test
