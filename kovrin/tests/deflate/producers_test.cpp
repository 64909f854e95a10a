// The parser over the corpus of real producers that tests/reflate/fixtures.sh
// makes: for every stream the plain text equals zlib's, the bytes consumed
// equal zlib's, and writing the parsed blocks from bit 0 gives exactly those
// bytes; streams a producer makes that the engine cannot reproduce must be
// refused, each with its code, and only the refusals listed here occur.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "deflate/deflate_reader.h"
#include "deflate/deflate_writer.h"
#include "deflate/producer_corpus.h"
#include "test_util.h"

namespace kovrin::deflate {
namespace {

namespace fs = std::filesystem;
using namespace test::corpus;
using test::Bytes;

struct Tally {
    size_t accepted = 0;
    std::map<std::string, size_t> refused;  // "code text" -> count
    std::vector<std::string> refused_streams;
};

// Parses one stream and checks it against zlib; a refusal is counted, not failed.
void check_stream(const std::string& what, const Bytes& stream, Tally& tally) {
    SCOPED_TRACE(what);
    const auto oracle = test::zlib_inflate(stream.data(), stream.size());
    ASSERT_TRUE(oracle.ok) << "zlib does not read it";
    DeflateParser parser(uint64_t{1} << 34);
    auto r = parser.parse(stream);
    if (!r.ok()) {
        const std::string& m = r.error().message();
        const std::string why = std::to_string(static_cast<int>(r.error().exit_code())) + " " + m.substr(0, m.find('\n'));
        ++tally.refused[why];
        tally.refused_streams.push_back(what + ": " + why);
        return;
    }
    ++tally.accepted;
    ASSERT_TRUE(parser.final_block_read());
    const auto text = parser.plain_text().text();
    ASSERT_TRUE(std::equal(text.begin(), text.end(), oracle.plain.begin(), oracle.plain.end()));
    ASSERT_EQ(r->compressed_size, oracle.consumed);
    DeflateWriter w;
    for (const auto& b : r->blocks) ASSERT_TRUE(w.encode_block(b).ok());
    auto [out, bits] = w.finish();
    EXPECT_EQ(bits, 0u);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), stream.begin(), stream.begin() + static_cast<long>(oracle.consumed)));
    ASSERT_EQ(out.size(), oracle.consumed);
}

void print(const std::map<std::string, Tally>& tallies) {
    std::cout << "producer: streams accepted; refusals by code\n";
    for (const auto& [producer, t] : tallies) {
        std::cout << "  " << producer << ": " << t.accepted << " accepted";
        for (const auto& [why, n] : t.refused) std::cout << "; " << n << " x " << why;
        std::cout << "\n";
        for (const auto& s : t.refused_streams) std::cout << "    refused " << s << "\n";
    }
}

// The refusals each producer may meet: streams the writer could not
// reproduce bit for bit.
const std::map<std::string, std::set<std::string>>& allowed_refusals() {
    static const std::map<std::string, std::set<std::string>> allowed = {
        // Incomplete distance codes: one symbol of length 1 where a block
        // uses a single distance (zeros), none at all where it has no match
        // (Go's Huffman-only level).
        {"fflate", {"21 Invalid Huffman code lengths"}},
        {"go", {"21 Invalid Huffman code lengths"}},
    };
    return allowed;
}

void expect_only_allowed(const std::map<std::string, Tally>& tallies) {
    for (const auto& [producer, t] : tallies)
        for (const auto& [why, n] : t.refused) {
            auto it = allowed_refusals().find(producer);
            EXPECT_TRUE(it != allowed_refusals().end() && it->second.count(why)) << producer << ": " << n << " x " << why;
        }
}

TEST(DeflateProducers, ZlibOverItsParameterSpace) {
    std::map<std::string, Tally> tallies;
    // Release takes every third stream, the sanitizers every 39th (all in the long set).
    for_each_zlib_stream([&](const ZlibPackStream& z) { check_stream(z.name, z.stream, tallies["zlib"]); }, 39, 3);
    print(tallies);
    EXPECT_TRUE(tallies["zlib"].refused.empty());
    EXPECT_GT(tallies["zlib"].accepted, 0u);
}

TEST(DeflateProducers, OtherProducers) {
    std::map<std::string, Tally> tallies;
    for (const char* dir : {"tools", "man", "jar"}) {
        const auto files = files_in(corpus_dir() + "/" + dir);
        if (std::string(dir) == "tools") {
            ASSERT_GT(files.size(), 700u) << "run tests/reflate/fixtures.sh";
        }
        for (const auto& f : files) {
            const Bytes file = test::read_file(f.string());
            const auto streams = streams_of(f, file);
            // Zip members may be stored; every other file holds a stream.
            const std::string ext = f.extension().string();
            EXPECT_TRUE(!streams.empty() || ext == ".zip" || ext == ".jar") << f;
            for (size_t i = 0; i < streams.size(); ++i)
                check_stream(f.filename().string() + " #" + std::to_string(i), streams[i], tallies[producer_of(f)]);
        }
    }
    print(tallies);
    expect_only_allowed(tallies);
    for (const char* p : {"7z", "advdef", "busybox", "fflate", "go", "gzip", "igzip", "imagemagick", "libdeflate", "man",
                          "pigz", "zip", "zopfli"})
        EXPECT_GT(tallies[p].accepted + tallies[p].refused.size(), 0u) << p;
}

}  // namespace
}  // namespace kovrin::deflate
