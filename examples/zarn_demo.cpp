// zarn_demo FILE: reports what the library can do with a file so far.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "format/checksum.h"
#include "zarn.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    // Reads the whole file as raw bytes, without skipping whitespace.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Each checksum is timed over a single pass, so the speeds include a cold first call.
    auto t0 = std::chrono::steady_clock::now();
    uint32_t crc = zarn::format::crc32c(data.data(), data.size());
    auto t1 = std::chrono::steady_clock::now();
    uint32_t sum = zarn::format::checksum32(data.data(), data.size());
    auto t2 = std::chrono::steady_clock::now();

    // Megabytes per second of the whole file between two time points, or 0 when no time was
    // measured.
    auto mbps = [&](auto a, auto b) {
        double s = std::chrono::duration<double>(b - a).count();
        return s > 0 ? data.size() / s / 1e6 : 0.0;
    };
    std::printf("zarn %s\n", zarn_version());
    std::printf("file        %s\n", argv[1]);
    std::printf("bytes       %zu\n", data.size());
    std::printf("crc32c      0x%08X  (%.0f MB/s)\n", crc, mbps(t0, t1));
    std::printf("checksum32  0x%08X  (%.0f MB/s)\n", sum, mbps(t1, t2));
    // Only the bound for this length is printed; the file is not compressed.
    std::printf("max compressed length %llu\n",
                static_cast<unsigned long long>(zarn_max_compressed_len(data.size())));
    return 0;
}
