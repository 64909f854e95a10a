// Streams the model makes from parameters alone, over every hash, add policy,
// matcher and block kind: each one that parses inflates (by zlib) to its
// plain text, parses into the very blocks the model made, and predicted
// with the same parameters needs no correction at all (an empty coder output).
#include <gtest/gtest.h>

#include <cstdio>

#include "deflate/deflate_reader.h"
#include "model_streams.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin::test {
namespace {

// Text, a binary and long runs, each across a 32 KiB window and several 4 KiB tails.
std::vector<std::pair<std::string, Bytes>> texts() {
    std::vector<std::pair<std::string, Bytes>> out;
    Bytes text = real_text(40000);
    EXPECT_EQ(text.size(), 40000u);
    out.emplace_back("text", std::move(text));
    Bytes binary = read_file("/bin/sh");
    EXPECT_GE(binary.size(), 40000u);
    binary.resize(std::min<size_t>(binary.size(), 40000));
    out.emplace_back("binary", std::move(binary));
    Bytes runs;
    for (uint32_t i = 0; runs.size() < 40000; ++i) {
        runs.insert(runs.end(), 300 + i % 97, static_cast<uint8_t>(i % 3));
        for (uint32_t k = 0; k < 40 + i % 13; ++k) runs.push_back(static_cast<uint8_t>("abcabcabd"[k % 9] + i % 5));
    }
    out.emplace_back("runs", std::move(runs));
    return out;
}

TEST(ModelStreams, NoCorrectionsBothWays) {
    const auto inputs = texts();
    size_t made = 0, parsed = 0, n = 0;
    for (const ModelSetting& s : model_settings()) {
        for (const auto& [text_name, bytes] : inputs) {
            // The sanitizer build takes every 7th.
            if (kSanitized && n++ % 7 != 0) continue;
            SCOPED_TRACE(s.name + ", " + text_name);
            kovrin_input::PlainText plain;
            plain.data = bytes;
            auto stream = model_stream(s.params, plain);
            ASSERT_TRUE(stream.ok()) << stream.error().message();
            ++made;
            deflate::DeflateParser parser(uint64_t{1} << 30);
            auto contents = parser.parse(stream.value());
            // The code builder's leaves-only fix-up can give an over-full code, which no parser takes.
            if (!contents.ok()) continue;
            ++parsed;
            ASSERT_TRUE(parser.final_block_read());
            EXPECT_EQ(contents.value().compressed_size, stream.value().size());
            ASSERT_TRUE(parser.plain_text().data == bytes);
            const Inflated inflated = zlib_inflate(stream.value().data(), stream.value().size());
            EXPECT_TRUE(inflated.ok && inflated.plain == bytes);

            auto corrections = predict_blocks(contents.value().blocks, parser.plain_text(), s.params);
            ASSERT_TRUE(corrections.ok()) << corrections.error().message();
            EXPECT_TRUE(corrections.value().empty()) << corrections.value().size() << " correction bytes";
            const std::vector<uint8_t> none;
            auto again = recreate_blocks(plain, s.params, none, bytes.size() + 1);
            ASSERT_TRUE(again.ok());
            EXPECT_TRUE(again.value() == contents.value().blocks);
        }
    }
    std::printf("model streams: %zu made, %zu parse\n", made, parsed);
    EXPECT_GT(parsed, made * 9 / 10);
}

}  // namespace
}  // namespace kovrin::test
