// The corpus of real producers' streams that tests/reflate/fixtures.sh makes,
// as the engine's tests walk it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "reflate/walk.h"
#include "test_util.h"

namespace kovrin::test::corpus {

namespace fs = std::filesystem;
using kovrin::test::Bytes;

inline std::string corpus_dir() {
    const char* env = std::getenv("ZARN_REFLATE_FIXTURES");
    return env ? env : KOVRIN_SOURCE_ROOT "/build-fixtures/reflate";
}

inline std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

inline uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
inline uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The raw deflate streams inside one file, each from its first byte to the
// end of the file's bytes (the parser finds where it ends).
inline std::vector<Bytes> streams_of(const fs::path& path, const Bytes& file) {
    std::vector<Bytes> out;
    const std::string ext = path.extension().string();
    if (ext == ".deflate") {
        out.push_back(file);
    } else if (ext == ".gz") {
        if (const auto body = zarn::reflate::test::gzip_body(file))
            out.emplace_back(file.begin() + static_cast<long>(*body), file.end());
    } else if (ext == ".zip" || ext == ".jar") {
        // A member's end is where zlib's inflate of it stops.
        zarn::reflate::test::for_each_jar_entry(file, 100000, [&](const uint8_t* p, size_t n) -> size_t {
            const auto inflated = test::zlib_inflate(p, n);
            if (!inflated.ok) return 0;
            out.emplace_back(p, p + n);
            return inflated.consumed;
        });
    } else if (ext == ".png") {
        Bytes idat;
        for (size_t p = 8; p + 12 <= file.size();) {
            const uint32_t len = be32(file, p);
            if (p + 12 + len > file.size()) break;
            if (std::memcmp(&file[p + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &file[p + 8], &file[p + 8] + len);
            p += 12 + len;
        }
        if (idat.size() > 2) out.emplace_back(idat.begin() + 2, idat.end());  // past the zlib header
    }
    return out;
}

// The one stream of the corpus's tools/`name`.
inline Bytes tool_stream(const std::string& name) {
    const fs::path path = fs::path(corpus_dir()) / "tools" / name;
    const auto streams = streams_of(path, read_file(path.string()));
    EXPECT_EQ(streams.size(), 1u) << path << ": run tests/reflate/fixtures.sh";
    return streams.empty() ? Bytes{} : streams[0];
}

// "gzip-6.text.gz" -> "gzip"; "go-2.text.deflate" -> "go"; man pages and jars by folder.
inline std::string producer_of(const fs::path& path) {
    const std::string dir = path.parent_path().filename().string();
    if (dir != "tools") return dir;
    std::string name = path.filename().string();
    name = name.substr(0, name.find('.'));
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-')) name.pop_back();
    return name;
}

// Calls f(name, producer, stream) on every stream of the other producers'
// files, the manual pages and the jars; the sanitizer build takes every 11th file.
template <class F>
void for_each_producer_stream(F f) {
    size_t n = 0;
    for (const char* dir : {"tools", "man", "jar"}) {
        const auto files = files_in(corpus_dir() + "/" + dir);
        if (std::string(dir) == "tools") {
            ASSERT_GT(files.size(), 700u) << "no corpus in " << corpus_dir() << ": run tests/reflate/fixtures.sh";
        }
        for (const auto& path : files) {
            if (kSanitized && n++ % 11 != 0) continue;
            const Bytes file = read_file(path.string());
            const auto streams = streams_of(path, file);
            for (size_t i = 0; i < streams.size(); ++i)
                f(path.filename().string() + " #" + std::to_string(i), producer_of(path), streams[i]);
        }
    }
}

// One stream of the zlib packs, with the parameters zlib made it with.
struct ZlibPackStream {
    std::string name;  // "text.pack level 6 wbits 15 mem 8 strategy 0"
    uint32_t level, window_bits, mem_level, strategy;
    Bytes stream;
};

// Calls f on every stream of the zlib packs; the sanitizer build takes
// every `sanitized_stride`th, the Release build every `release_stride`th, and
// the long set (zarn::test::long_run()) every one. A stride shares no factor
// with the 203 streams of a level (7 window sizes x 29), so the sample walks
// over every window, memory level and strategy as the levels go by.
template <class F>
void for_each_zlib_stream(F f, size_t sanitized_stride = 13, size_t release_stride = 1) {
    const size_t stride = zarn::test::long_run() ? 1 : kSanitized ? sanitized_stride : release_stride;
    const auto packs = files_in(corpus_dir() + "/zlib");
    ASSERT_FALSE(packs.empty()) << "no corpus in " << corpus_dir() << ": run tests/reflate/fixtures.sh";
    size_t n = 0;
    for (const auto& pack : packs) {
        const Bytes data = read_file(pack.string());
        for (size_t p = 0; p + 8 <= data.size();) {
            const size_t len = le32(data, p + 4);
            ASSERT_LE(p + 8 + len, data.size());
            if (n % stride == 0) {
                const std::string name = pack.filename().string() + " level " + std::to_string(data[p]) + " wbits " +
                                         std::to_string(data[p + 1]) + " mem " + std::to_string(data[p + 2]) +
                                         " strategy " + std::to_string(data[p + 3]);
                f(ZlibPackStream{name, data[p], data[p + 1], data[p + 2], data[p + 3],
                                 Bytes(data.begin() + static_cast<long>(p + 8), data.begin() + static_cast<long>(p + 8 + len))});
            }
            ++n;
            p += 8 + len;
        }
    }
}

}  // namespace kovrin::test::corpus
