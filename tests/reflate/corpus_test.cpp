// Every stream of the generated corpus (Python zlib over its parameter space,
// the other producers at every level, the system's manual pages) inflates to
// what zlib inflates, and its parsed blocks write back to its exact bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "reflate/corpus.h"
#include "reflate/mod.h"

namespace zarn::reflate {
namespace {

namespace fs = std::filesystem;

// zlib's raw inflate: the plain bytes and the input bytes it used.
bool zlib_inflate(const uint8_t* data, size_t len, Bytes& out, size_t& used) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return false;
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(len);
    out.assign(len * 4 + 1024, 0);
    int rc;
    for (;;) {
        s.next_out = out.data() + s.total_out;
        s.avail_out = static_cast<uInt>(out.size() - s.total_out);
        rc = inflate(&s, Z_NO_FLUSH);
        if (rc != Z_OK) break;
        if (s.avail_out == 0) out.resize(out.size() * 2);
    }
    out.resize(s.total_out);
    used = s.total_in;
    inflateEnd(&s);
    return rc == Z_STREAM_END;
}

struct Tally {
    size_t streams = 0;
    size_t blocks[3] = {};
    size_t marks = 0;        // tokens of length 259
    size_t fill_misses = 0;  // streams whose stored-block fill bits are not zero
    size_t plain = 0;
};

// Inflates the stream at the start of `data` (anything may follow it) and
// writes its blocks back. Returns the consumed length, 0 after a failure.
size_t check_stream(const uint8_t* data, size_t len, const std::string& what, Tally& t) {
    auto p = parse(data, len);
    EXPECT_TRUE(p) << what << ": refused";
    if (!p) return 0;
    Bytes z;
    size_t used = 0;
    EXPECT_TRUE(zlib_inflate(data, len, z, used)) << what;
    EXPECT_TRUE(p->plain == z) << what << ": inflates differently from zlib";
    EXPECT_EQ(p->consumed, used) << what;

    BitWriter w;
    for (const Block& b : p->blocks) {
        EXPECT_TRUE(write_block(w, b)) << what;
        ++t.blocks[static_cast<int>(b.kind)];
        for (const Token& k : b.tokens) t.marks += k.length() == 259;
    }
    const uint64_t end_bit = w.out.size() * 8 + w.count;
    w.flush();
    EXPECT_EQ(w.out.size(), p->consumed) << what;
    ++t.streams;
    t.plain += p->plain.size();
    if (w.out.size() != p->consumed) return 0;
    if (std::equal(w.out.begin(), w.out.end(), data)) return p->consumed;

    // Only fill bits may differ: those after a stored block's header up to
    // the byte boundary, and those after the final block.
    Bytes mask(p->consumed, 0xFF);
    auto clear = [&](uint64_t from, uint64_t to) {
        for (uint64_t b = from; b < to; ++b) mask[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
    };
    for (const Block& b : p->blocks)
        if (b.kind == BlockKind::Stored) clear(b.start_bit + 3, (b.start_bit + 3 + 7) / 8 * 8);
    clear(end_bit, uint64_t{p->consumed} * 8);
    for (size_t i = 0; i < p->consumed; ++i)
        if ((w.out[i] & mask[i]) != (data[i] & mask[i])) {
            ADD_FAILURE() << what << ": written back differently at byte " << i;
            return 0;
        }
    ++t.fill_misses;
    return p->consumed;
}

std::string row(const std::string& name, const Tally& t) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%-12s %6zu streams %7zu stored %7zu fixed %7zu dynamic %5zu len-259 %4zu fill-misses %8.1f MB\n",
                  name.c_str(), t.streams, t.blocks[0], t.blocks[1], t.blocks[2], t.marks, t.fill_misses,
                  static_cast<double>(t.plain) / 1e6);
    return buf;
}

TEST(ReflateCorpus, PythonZlibStreams) {
    const auto packs = test::files_in(test::fixtures_dir() + "/zlib");
    ASSERT_GE(packs.size(), 9u) << "no reflate corpus in " << test::fixtures_dir() << ": run tests/reflate/fixtures.sh";
    // Sanitizer builds take every fifth stream.
    const size_t stride = zarn::test::kSanitized ? 5 : 1;
    std::map<int, Tally> by_strategy;
    std::string table;
    for (const auto& pack : packs) {
        auto streams = test::read_pack(pack.string());
        ASSERT_TRUE(streams) << pack;
        ASSERT_GE(streams->size(), 2000u) << pack;
        const auto input = zarn::test::read_file((pack.parent_path().parent_path() / "inputs" / pack.stem()).string());
        for (size_t i = 0; i < streams->size(); i += stride) {
            const auto& s = (*streams)[i];
            const std::string what = pack.stem().string() + " level " + std::to_string(s.level) + " wbits " +
                                     std::to_string(s.wbits) + " mem " + std::to_string(s.mem) + " strategy " +
                                     std::to_string(s.strategy);
            Tally& t = by_strategy[s.strategy];
            const size_t before = t.plain;
            ASSERT_EQ(check_stream(s.stream.data(), s.stream.size(), what, t), s.stream.size()) << what;
            ASSERT_EQ(t.plain - before, input.size()) << what;
        }
    }
    const char* names[] = {"default", "filtered", "huffman", "rle", "fixed"};
    for (const auto& [k, t] : by_strategy) table += row(std::string("zlib ") + names[k], t);
    std::printf("%s", table.c_str());
    // zlib always writes zero fill bits.
    for (const auto& [k, t] : by_strategy) EXPECT_EQ(t.fill_misses, 0u) << names[k];
}

TEST(ReflateCorpus, OtherProducersAndManualPages) {
    const auto tools = test::files_in(test::fixtures_dir() + "/tools");
    const auto man = test::files_in(test::fixtures_dir() + "/man");
    ASSERT_GE(tools.size(), 400u) << "no reflate corpus in " << test::fixtures_dir() << ": run tests/reflate/fixtures.sh";
    ASSERT_GE(man.size(), 1u) << "no manual pages sampled";
    std::map<std::string, Tally> by_tool;
    auto check_file = [&](const fs::path& path, const std::string& tool) {
        const auto f = zarn::test::read_file(path.string());
        const std::string what = path.filename().string();
        const bool zip = path.extension() == ".zip";
        const auto body = zip ? test::zip_body(f) : test::gzip_body(f);
        if (zip && !body) return;  // zip stores empty and incompressible files
        ASSERT_TRUE(body) << what;
        const size_t used = check_stream(f.data() + *body, f.size() - *body, what, by_tool[tool]);
        ASSERT_GT(used, 0u) << what;
        // A single gzip member: CRC-32 and length follow the stream and end the file.
        if (!zip) {
            EXPECT_EQ(*body + used + 8, f.size()) << what;
        }
    };
    // The gzip and zip files; the raw streams and PNG files are the other engine's.
    for (const auto& path : tools)
        if (path.extension() == ".gz" || path.extension() == ".zip")
            check_file(path, path.filename().string().substr(0, path.filename().string().find('-')));
    for (const auto& path : man) check_file(path, "man");
    std::string table;
    for (const auto& [k, t] : by_tool) table += row(k, t);
    std::printf("%s", table.c_str());
}

// Small streams of the same producers kept in the tree, so that the real
// encoders' output is checked even where none of them is installed.
TEST(ReflateCorpus, CommittedStreams) {
    const std::string dir = std::string(ZARN_TEST_DATA) + "/reflate";
    const auto plain = zarn::test::read_file(dir + "/small.txt");
    ASSERT_EQ(plain.size(), 1200u);
    size_t checked = 0;
    for (const auto& path : test::files_in(dir)) {
        if (path.extension() == ".txt") continue;
        const auto f = zarn::test::read_file(path.string());
        const bool gz = path.extension() == ".gz";
        const auto body = gz ? test::gzip_body(f) : std::optional<size_t>(0);
        ASSERT_TRUE(body) << path;
        auto p = parse(f.data() + *body, f.size() - *body);
        ASSERT_TRUE(p) << path;
        EXPECT_EQ(p->plain, plain) << path;
        EXPECT_EQ(*body + p->consumed + (gz ? 8 : 0), f.size()) << path;
        BitWriter w;
        for (const Block& b : p->blocks) ASSERT_TRUE(write_block(w, b));
        w.flush();
        EXPECT_TRUE(std::equal(w.out.begin(), w.out.end(), f.begin() + static_cast<long>(*body))) << path;
        ++checked;
    }
    EXPECT_EQ(checked, 7u);
}

TEST(ReflateWrite, NonZeroStoredFillBits) {
    // Fill bits 11111 after the stored header: parsed, and written back as zeros.
    const Bytes s = {0xF9, 0x01, 0x00, 0xFE, 0xFF, 0x42};
    auto p = parse(s.data(), s.size());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->plain, Bytes{0x42});
    BitWriter w;
    ASSERT_TRUE(write_block(w, p->blocks[0]));
    Bytes expect = s;
    expect[0] = 0x01;
    EXPECT_EQ(w.out, expect);
}

}  // namespace
}  // namespace zarn::reflate
