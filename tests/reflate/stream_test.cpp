// Reflate streams over the real corpus: every stream that parses and that
// open_in accepts closes to its exact bytes, zlib's own streams are all
// accepted with tiny side info, and the other producers' acceptance is
// tallied.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "reflate/corpus.h"
#include "reflate/mod.h"

namespace zarn::reflate {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const std::string& dir) {
    std::vector<fs::path> out;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

struct Tally {
    size_t streams = 0, accepted = 0;
    uint64_t consumed = 0, side = 0;  // over the accepted streams
    double worst = 0;                 // largest side / consumed of streams of 32 bytes or more
};

// Opens the stream at the start of data; when open_in accepts it, close must
// give back exactly the consumed bytes and the pay test (side at most a
// quarter of the stream) is tallied by the caller.
std::optional<Opened> check_open(const uint8_t* data, size_t len, const std::string& what, Tally& t) {
    ++t.streams;
    auto o = open_in(data, len, 1 << 20);
    if (!o) return o;
    auto c = close(o->plain.data(), o->plain.size(), o->side.data(), o->side.size());
    EXPECT_TRUE(c) << what;
    if (!c) return std::nullopt;
    EXPECT_EQ(c->size(), o->consumed) << what;
    EXPECT_TRUE(c->size() <= len && std::equal(c->begin(), c->end(), data)) << what;
    ++t.accepted;
    t.consumed += o->consumed;
    t.side += o->side.size();
    if (o->consumed >= 32) t.worst = std::max(t.worst, static_cast<double>(o->side.size()) / static_cast<double>(o->consumed));
    return o;
}

std::string row(const std::string& name, const Tally& t) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%-14s %6zu streams %6zu accepted  side %.3f %% of the stream (worst %.2f %%)\n",
                  name.c_str(), t.streams, t.accepted,
                  t.consumed ? 100.0 * static_cast<double>(t.side) / static_cast<double>(t.consumed) : 0.0,
                  100.0 * t.worst);
    return buf;
}

TEST(ReflateStreamCorpus, PythonZlibStreamsCloseAndPay) {
    const auto packs = files_in(test::fixtures_dir() + "/zlib");
    ASSERT_GE(packs.size(), 9u) << "no reflate corpus in " << test::fixtures_dir() << ": run tests/reflate/fixtures.sh";
    // Every 4th stream (the full corpus takes a minute); sanitizer builds
    // every 29th. Both strides cycle through the strategies and memLevels.
    const size_t stride = zarn::test::kSanitized ? 29 : 4;
    std::map<int, Tally> by_level;
    for (const auto& pack : packs) {
        auto streams = test::read_pack(pack.string());
        ASSERT_TRUE(streams) << pack;
        for (size_t i = 0; i < streams->size(); i += stride) {
            const auto& s = (*streams)[i];
            const std::string what = pack.stem().string() + " level " + std::to_string(s.level) + " wbits " +
                                     std::to_string(s.wbits) + " mem " + std::to_string(s.mem) + " strategy " +
                                     std::to_string(s.strategy);
            auto o = check_open(s.stream.data(), s.stream.size(), what, by_level[s.level]);
            ASSERT_TRUE(o) << what << ": refused";
            EXPECT_EQ(o->consumed, s.stream.size()) << what;
            // The pay test of the deflate stream decision. Side info takes at
            // least 8 bytes, so streams of a few bytes (inputs of 0 to 2
            // bytes) cannot pass it.
            if (o->consumed >= 32) {
                EXPECT_GE(o->consumed, 4 * o->side.size()) << what;
            }
        }
    }
    std::string table;
    for (const auto& [level, t] : by_level) table += row("zlib level " + std::to_string(level), t);
    std::printf("%s", table.c_str());
}

// Every file of the other producers, the manual pages and the jars' entries:
// whatever open_in accepts closes exactly; gzip's own levels (zlib inside)
// are all accepted.
TEST(ReflateStreamCorpus, OtherProducers) {
    const std::string root = test::fixtures_dir();
    const auto tools = files_in(root + "/tools");
    ASSERT_GE(tools.size(), 400u) << "no reflate corpus in " << root << ": run tests/reflate/fixtures.sh";
    std::map<std::string, Tally> by;
    auto run = [&](const std::string& who, const uint8_t* d, size_t n, const std::string& what) -> size_t {
        auto p = parse(d, n);
        if (!p) return 0;
        auto o = check_open(d, n, what, by[who]);
        if (o) {
            EXPECT_EQ(o->consumed, p->consumed) << what;
        }
        return p->consumed;
    };
    const size_t stride = zarn::test::kSanitized ? 9 : 1;
    for (size_t i = 0; i < tools.size(); i += stride) {
        const auto& path = tools[i];
        const std::string name = path.filename().string();
        const std::string tool = name.substr(0, name.find('-'));
        const std::string level = name.substr(name.find('-') + 1, name.find('.') - name.find('-') - 1);
        const auto f = zarn::test::read_file(path.string());
        const bool zip = path.extension() == ".zip";
        const auto body = zip ? test::zip_body(f) : test::gzip_body(f);
        if (!body) continue;  // zip stores empty and incompressible files
        run(tool == "gzip" ? "gzip -" + level : tool, f.data() + *body, f.size() - *body, name);
    }
    for (const auto& path : files_in(root + "/man")) {
        const auto f = zarn::test::read_file(path.string());
        const auto body = test::gzip_body(f);
        ASSERT_TRUE(body) << path;
        run("man (gzip -9)", f.data() + *body, f.size() - *body, path.filename().string());
    }
    for (const auto& path : files_in(root + "/jar")) {
        const auto f = zarn::test::read_file(path.string());
        test::for_each_jar_entry(f, zarn::test::kSanitized ? 2u : 1000u, [&](const uint8_t* d, size_t n) {
            return run("jar", d, n, path.filename().string());
        });
    }
    std::string table;
    for (const auto& [who, t] : by) table += row(who, t);
    std::printf("%s", table.c_str());
    // gzip is zlib: every stream it made re-creates.
    for (int level = 1; level <= 9; ++level) {
        const Tally& t = by["gzip -" + std::to_string(level)];
        EXPECT_EQ(t.accepted, t.streams) << "gzip -" << level;
    }
}

}  // namespace
}  // namespace zarn::reflate
