// The gate over real producers' streams (tests/reflate/fixtures.sh) and the
// model's own: analysis with verification refuses with a code or yields a
// record from which re-creation rebuilds the consumed bytes exactly, never
// other bytes. The chunked path runs over the same streams with 64 KiB
// chunks (many seams, odd start bits), its chunks on several threads, and
// must join into the stream. A table per producer and level is printed:
// streams accepted (record at most a quarter of the stream), refusals by
// code, and the record's share of the stream; then the same over the
// streams of 64 KiB of plain text or more, where the goals are set. The
// measured figures, with some room, are regression thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "deflate/deflate_reader.h"
#include "deflate/producer_corpus.h"
#include "kovrin.h"
#include "model_streams.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin {
namespace {

using namespace test::corpus;
using test::Bytes;

struct Tally {
    size_t streams = 0;
    size_t accepted = 0;
    uint64_t compressed = 0;  // of the verified streams
    uint64_t records = 0;
    size_t chunked = 0;  // streams that went through the chunked path
    size_t unpayable = 0;  // analysed streams shorter than 4 x the smallest record: none can pay
    std::map<int, size_t> refused;
    std::map<int, size_t> chunk_refused;  // by parse or predict
    size_t grouped = 0;          // streams parsed in pieces as the plain parse parses them
    size_t groups_declined = 0;  // streams the pieces left to the plain parse
};

// The smallest record the layout allows: every parameter in its narrowest
// form and no correction byte.
constexpr size_t kSmallestRecord = 21;

stream_processor::AnalyzeConfig client_config(size_t length) {
    const uint64_t limit = std::clamp<uint64_t>(200 * uint64_t{length}, uint64_t{256} << 20, uint64_t{8} << 30);
    return {limit, 4096, true};
}

// Runs f(i) for i in [0, n) on `threads` threads.
template <class F>
void parallel(size_t n, unsigned threads, F f) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < n;) f(i);
        });
    for (auto& t : pool) t.join();
}

// The parse in pieces of `group_bytes` gives the plain parse's result for
// a stream read through its final block, or leaves it to the plain parse
// (counted); the estimation that follows plays no part.
void grouped_parse_matches(const Bytes& stream, unsigned threads, uint64_t group_bytes, Tally& tally) {
    const uint64_t limit = client_config(stream.size()).plain_text_limit;
    deflate::DeflateParser parser(limit);
    auto whole = parser.parse(stream);
    const ParallelFor on_threads = [&](size_t n, const std::function<void(size_t)>& work) {
        parallel(n, threads, work);
    };
    auto grouped = deflate::parse_in_groups(stream, limit, on_threads, group_bytes);
    if (!whole.ok() || !parser.final_block_read()) {
        EXPECT_FALSE(grouped) << "the pieces took a stream the plain parse refuses";
        return;
    }
    if (!grouped) {
        ++tally.groups_declined;
        return;
    }
    ++tally.grouped;
    const auto& [contents, plain] = *grouped;
    EXPECT_EQ(contents.compressed_size, whole.value().compressed_size);
    EXPECT_EQ(contents.block_start_bits, whole.value().block_start_bits);
    EXPECT_TRUE(contents.blocks == whole.value().blocks);
    EXPECT_TRUE(plain.data == parser.plain_text().data);
}

// Every chunk predicted and re-created on its own, on `threads` threads
// (the parse in pieces on them too); the joined pieces must be the consumed
// bytes.
void chunked_round_trip(const Bytes& stream, uint64_t min_chunk, unsigned threads, Tally& tally) {
    const ParallelFor on_threads = [&](size_t n, const std::function<void(size_t)>& work) {
        parallel(n, threads, work);
    };
    // Pieces far smaller than the engine's own: most streams in many of them.
    if (stream.size() >= 4096) grouped_parse_matches(stream, threads, std::max<uint64_t>(stream.size() / 16, 1024), tally);
    auto parsed = chunked::parse(stream, client_config(stream.size()), threads > 1 ? on_threads : ParallelFor{});
    if (!parsed.ok()) {
        ++tally.chunk_refused[int(parsed.error().exit_code())];
        return;
    }
    const chunked::Parsed& p = parsed.value();
    const auto chunks = chunked::plan(p, min_chunk);
    std::vector<Bytes> blobs(chunks.size());
    std::vector<int> failed(chunks.size(), 0);
    parallel(chunks.size(), threads, [&](size_t i) {
        auto blob = chunked::predict(p, chunks[i]);
        if (blob.ok()) blobs[i] = std::move(blob.value());
        else failed[i] = 1 + int(blob.error().exit_code());
    });
    for (int f : failed)
        if (f) {
            ++tally.chunk_refused[f - 1];
            return;
        }
    auto params = chunked::parameters(blobs.at(0));
    ASSERT_TRUE(params.ok());
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> pieces(chunks.size());
    parallel(chunks.size(), threads, [&](size_t i) {
        const auto& c = chunks[i];
        auto piece = chunked::recreate(params.value(), p.plain_text.text(), c.plain_start, c.plain_end, blobs[i],
                                       c.first_block == 0, c.start_bit % 8);
        if (piece.ok()) pieces[i] = std::move(piece.value());
        else failed[i] = 1;
    });
    ASSERT_EQ(std::count(failed.begin(), failed.end(), 1), 0) << "a predicted chunk does not re-create";
    const Bytes joined = chunked::join(pieces);
    ASSERT_EQ(joined.size(), p.compressed_size);
    ASSERT_TRUE(std::equal(joined.begin(), joined.end(), stream.begin())) << chunks.size() << " chunks";
    ++tally.chunked;
}

// Whole-stream analysis and re-creation of one stream, counted in `tally`
// and, when it holds 64 KiB of plain text or more, in `large` too.
void gate(const std::string& what, const Bytes& stream, Tally& tally, Tally& large, bool chunks = true) {
    SCOPED_TRACE(what);
    const bool is_large = test::zlib_inflate(stream.data(), stream.size()).plain.size() >= (64 << 10);
    std::vector<Tally*> tallies{&tally};
    if (is_large) tallies.push_back(&large);
    for (Tally* t : tallies) ++t->streams;
    auto r = stream_processor::kovrin_whole_deflate_stream(stream, client_config(stream.size()));
    if (!r.ok()) {
        for (Tally* t : tallies) ++t->refused[int(r.error().exit_code())];
    } else {
        const auto& result = r.value().first;
        auto back = stream_processor::recreate_whole_deflate_stream(r.value().second.text(), result.corrections);
        ASSERT_TRUE(back.ok()) << back.error().message();
        ASSERT_EQ(back.value().size(), result.compressed_size);
        ASSERT_TRUE(std::equal(back.value().begin(), back.value().end(), stream.begin()));
        for (Tally* t : tallies) {
            t->compressed += result.compressed_size;
            t->records += result.corrections.size();
            if (result.corrections.size() * 4 <= result.compressed_size) ++t->accepted;
            else if (result.compressed_size < 4 * kSmallestRecord) ++t->unpayable;
        }
    }
    if (chunks) chunked_round_trip(stream, 64 << 10, tally.streams % 2 ? 8 : 1, tally);
}

void print(const char* title, const std::map<std::string, Tally>& tallies) {
    std::printf("%s\n| producer | streams | accepted | too short to pay | chunked | record %% of stream "
                "| refused (code x count) | chunks refused | parsed in pieces / left |\n",
                title);
    for (const auto& [producer, t] : tallies) {
        if (t.streams == 0) continue;
        std::string refused, chunk_refused;
        for (const auto& [code, k] : t.refused) refused += std::to_string(code) + " x " + std::to_string(k) + " ";
        for (const auto& [code, k] : t.chunk_refused)
            chunk_refused += std::to_string(code) + " x " + std::to_string(k) + " ";
        std::printf("| %s | %zu | %zu | %zu | %zu | %.3f | %s| %s| %zu / %zu |\n", producer.c_str(), t.streams,
                    t.accepted, t.unpayable, t.chunked, t.compressed ? 100.0 * double(t.records) / double(t.compressed) : 0.0, refused.c_str(),
                    chunk_refused.c_str(), t.grouped, t.groups_declined);
    }
}

// "gzip-6.text.gz" -> "gzip-6"; man pages and jars by folder.
std::string producer_and_level(const std::string& name, const std::string& producer) {
    if (producer == "man" || producer == "jar") return producer;
    return name.substr(0, name.find('.'));
}

// The record's share of the stream (per cent) per producer family, as
// measured with some room: a regression threshold for the model and the
// estimator. The whole corpus runs only without the sanitizers.
double share_limit(const std::string& producer) {
    static const std::pair<const char*, double> limits[] = {
        {"7z", 9.5}, {"advdef", 9}, {"busybox", 0.5}, {"fflate", 2.8}, {"go", 3}, {"gzip", 0.5},
        {"igzip", 11}, {"imagemagick", 0.95}, {"jar", 2.6}, {"libdeflate", 9}, {"man", 1.9}, {"pigz", 9.2},
        {"zip", 0.36}, {"zopfli", 9}, {"zlib", 1.45}, {"model", 0.4},
    };
    for (const auto& [prefix, limit] : limits)
        if (producer.rfind(prefix, 0) == 0) return limit;
    return 100;
}

void check_shares(const std::map<std::string, Tally>& tallies) {
    if (test::kSanitized) return;
    for (const auto& [producer, t] : tallies)
        if (t.compressed) {
            EXPECT_LE(100.0 * double(t.records) / double(t.compressed), share_limit(producer)) << producer;
        }
}

// On streams of 64 KiB of plain text or more, per producer and level: the
// largest record share (per cent) and the fewest streams accepted (per
// cent), as measured with some room. Producers not named here have none.
struct LargeLimit {
    const char* producer;  // a prefix of "producer-level"
    double share;
    double accepted;
};
constexpr LargeLimit kLargeLimits[] = {
    {"7z", 14, 50},          {"advdef", 14, 50},     {"busybox", 0.3, 50},    {"fflate", 4.2, 50},
    {"go-2", 100, 0},        {"go", 4.5, 50},        {"gzip", 0.37, 50},      {"igzip", 18.5, 50},
    {"imagemagick", 0.53, 100}, {"libdeflate", 14, 50}, {"man", 0.2, 100},   {"pigz-11", 14, 50},
    {"pigz", 0.37, 50},      {"zip", 0.37, 50},      {"zopfli", 14, 50},
    // zlib's own: every stream is accepted but those of 64 KiB of zeros
    // made in 83 bytes (levels 4-9, and the run-length strategy at 1-3),
    // where the smallest record the layout allows (21 bytes: every field in
    // its narrowest form, no correction byte) is more than a quarter.
    {"zlib level 0", 0.1, 99}, {"zlib level 1", 0.3, 97}, {"zlib level 2", 0.32, 97}, {"zlib level 3", 0.3, 97},
    // Levels 4-9 with the filtered strategy: about 4-6 % (zlib drops the
    // matches of 3-5 bytes its search finds; the model has no such rule).
    {"zlib level", 1.8, 70},
};

void check_large(const std::map<std::string, Tally>& large) {
    if (test::kSanitized) return;
    for (const auto& [producer, t] : large) {
        if (t.streams == 0) continue;
        for (const LargeLimit& l : kLargeLimits) {
            if (producer.rfind(l.producer, 0) != 0) continue;
            if (t.compressed) {
                EXPECT_LE(100.0 * double(t.records) / double(t.compressed), l.share) << producer;
            }
            EXPECT_GE(100.0 * double(t.accepted) / double(t.streams), l.accepted) << producer;
            break;
        }
    }
}

TEST(StreamGate, Producers) {
    std::map<std::string, Tally> tallies, large;
    // CI takes the chunked path on every other stream (every one in the long
    // set): it costs what the whole one does.
    size_t n = 0;
    for_each_producer_stream([&](const std::string& name, const std::string& producer, const Bytes& stream) {
        const std::string key = producer_and_level(name, producer);
        gate(name, stream, tallies[key], large[key], zarn::test::long_run() || n++ % 2 == 0);
    });
    print("producers", tallies);
    print("producers, plain text of 64 KiB or more", large);
    size_t streams = 0, accepted = 0, unpayable = 0;
    for (const auto& [producer, t] : large) {
        streams += t.streams;
        accepted += t.accepted;
        unpayable += t.unpayable;
    }
    std::printf("accepted of 64 KiB or more: %zu of %zu (%zu too short for any record to pay)\n", accepted, streams,
                unpayable);
    check_shares(tallies);
    check_large(large);
    // Each producer and level has streams that pay (the sample under the
    // sanitizers may hold only small ones).
    if (!test::kSanitized) {
        for (const auto& [producer, t] : tallies) EXPECT_GT(t.accepted, 0u) << producer;
    }
}

TEST(StreamGate, Zlib) {
    std::map<std::string, Tally> tallies, large;
    // The chunked path takes every third stream: it costs what the whole one
    // does. CI takes every sixth stream in Release (every one in the long set):
    // the stride still walks every window, memory level and strategy of each
    // level.
    size_t n = 0;
    for_each_zlib_stream([&](const ZlibPackStream& z) {
        const std::string key = "zlib level " + std::to_string(z.level);
        gate(z.name, z.stream, tallies[key], large[key], n++ % 3 == 0);
    }, 39, 6);
    print("zlib", tallies);
    print("zlib, plain text of 64 KiB or more", large);
    check_shares(tallies);
    check_large(large);
    // zlib's own streams are all understood, and those of 64 KiB or more
    // all pay where any record could.
    for (const auto& [level, t] : tallies) EXPECT_EQ(t.refused.size(), 0u) << level;
    for (const auto& [level, t] : large) EXPECT_EQ(t.accepted + t.unpayable, t.streams) << level;
}

TEST(StreamGate, ModelStreams) {
    Bytes text = test::real_text(100000);
    ASSERT_EQ(text.size(), 100000u);
    kovrin_input::PlainText plain;
    plain.data = text;
    Tally tally, large;
    size_t n = 0;
    for (const auto& s : test::model_settings()) {
        if (test::kSanitized && n++ % 7 != 0) continue;
        auto stream = test::model_stream(s.params, plain);
        ASSERT_TRUE(stream.ok()) << s.name;
        gate(s.name, stream.value(), tally, large);
    }
    print("model", {{"model", tally}});
    check_shares({{"model", tally}});
    EXPECT_GT(tally.chunked, 0u);
}

// Streams of 26 MiB plain made by tests/deflate/fixtures.d/long/kovrin-large.sh,
// in 8 MiB chunks predicted and re-created on one thread and on eight.
TEST(StreamGateLong, LargeStreamsInChunks) {
    const char* env = std::getenv("ZARN_DEFLATE_FIXTURES");
    const std::string dir = std::string(env ? env : KOVRIN_SOURCE_ROOT "/build-fixtures/deflate") + "/kovrin-large";
    const auto files = files_in(dir);
    ASSERT_EQ(files.size(), 7u) << "no large streams in " << dir << ": run ZARN_TEST_LONG=1 tests/deflate/fixtures.sh";
    std::map<std::string, Tally> tallies;
    for (const auto& path : files) {
        const Bytes file = test::read_file(path.string());
        const auto streams = streams_of(path, file);
        ASSERT_EQ(streams.size(), 1u) << path;
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        Tally& t = tallies[name];
        for (unsigned threads : {1u, 8u}) chunked_round_trip(streams[0], 8 << 20, threads, t);
        // The estimator refuses some producers' deep searches (code 22);
        // zlib's kin must pass.
        size_t refused = 0;
        for (const auto& [code, k] : t.chunk_refused) {
            EXPECT_EQ(code, int(kovrin_error::ExitCode::NoCompressionCandidates));
            refused += k;
        }
        EXPECT_EQ(t.chunked + refused, 2u);
        if (name.rfind("gzip", 0) == 0 || name.rfind("pigz", 0) == 0) {
            EXPECT_EQ(t.chunked, 2u);
        }
    }
    print("large streams", tallies);
}

}  // namespace
}  // namespace kovrin
