// Deflate streams of 16 MiB and more of inflated data, recorded in chunks
// that the kovrin engine predicts and re-creates independently: where the
// chunked path starts, what it records, when it gives up, and how closing
// treats damaged chunk lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <kovrin.h>

#include "deflate/fakes.h"
#include "deflate/kovrin.h"
#include "deflate/produce.h"
#include "deflate/records.h"
#include "deflate/roundtrip.h"
#include "deflate/walks.h"
#include "lib/coded.h"
#include "lib/level.h"
#include "reflate/mod.h"
#include "support.h"

namespace zarn::deflate {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// Real text (the system's C headers) of exactly n bytes.
Bytes text_of(size_t n) {
    Bytes t = zarn::test::corpus("/usr/include", n);
    EXPECT_EQ(t.size(), n) << "not enough text below /usr/include";
    t.resize(n);
    return t;
}

Bytes read_fixture(const std::string& name) {
    const std::string path = test::fixtures_dir("kovrin-chunked") + "/" + name;
    Bytes b = zarn::test::read_file(path);
    EXPECT_FALSE(b.empty()) << path << ": run tests/deflate/fixtures.sh";
    return b;
}

// The gzip member's raw deflate stream (libdeflate-gzip writes a 10-byte
// header without a name).
View member_stream(const Bytes& gz) { return View(gz).subspan(std::min<size_t>(10, gz.size())); }

// The one record `stream` becomes when a kovrin-only walk finds it at 0,
// with the Builder that holds it; the kind is -1 when it was refused.
struct Decided {
    Builder b{0, 0, true};
    int kind = -1;
    uint64_t consumed = 0;
};

Decided decide(View stream) {
    Decided d;
    auto [ok, consumed] = d.b.deflate(stream, 0, stream.size());
    if (ok) {
        d.kind = d.b.records.empty() ? -1 : d.b.records[0];
        d.consumed = consumed;
    }
    return d;
}

// The chunk list of a kind 7 record that opens the Builder's records.
std::vector<ChunkEntry> chunks_of(const Builder& b) {
    Reader r{b.records, b.plain, b.raw, b.count};
    r.rec_pos = 1;
    auto c = r.chunks();
    EXPECT_TRUE(c);
    return c ? *c : std::vector<ChunkEntry>{};
}

// The Builder's one record closed again: the stream it was made from.
void closes_to(const Builder& b, View stream, const std::string& what) {
    auto parts = Builder(b).into_parts(stream, b.covered);
    ASSERT_TRUE(parts) << what;
    EXPECT_EQ(close_inner_with(test::reader_of(*parts), true, {}), Bytes(stream.begin(), stream.end())) << what;
}

// 16 MiB of inflated bytes is where the chunked path starts: one byte less
// is analysed whole. Both restore, and the chunked record's lengths add up.
TEST(DeflateChunked, SixteenMiBSwitch) {
    const Bytes text = text_of(16 * MiB);
    for (size_t n : {16 * MiB, 16 * MiB - 1}) {
        if (zarn::test::kSanitized && n != 16 * MiB) continue;  // the whole-stream analysis takes minutes there
        const Bytes stream = test::raw_deflate(View(text).first(n), 6);
        Decided d = decide(stream);
        const std::string what = std::to_string(n);
        ASSERT_EQ(d.kind, n == 16 * MiB ? 7 : 1) << what;
        EXPECT_EQ(d.consumed, stream.size()) << what;
        if (d.kind == 7) {
            const auto entries = chunks_of(d.b);
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_GE(entries[0].plain_len, 8 * MiB);
            EXPECT_EQ(entries[0].plain_len + entries[1].plain_len, n);
        }
        closes_to(d.b, stream, what);
    }
}

// A single block of 16 MiB: one chunk, n = 1.
TEST(DeflateChunked, OneHugeBlockIsOneChunk) {
    const Bytes text = text_of(16 * MiB);
    const Bytes zlib = test::raw_deflate(text, 6);
    auto parsed = reflate::parse(zlib.data(), zlib.size());
    ASSERT_TRUE(parsed);
    reflate::Block one;
    one.kind = reflate::BlockKind::Fixed;
    one.final = true;
    for (const reflate::Block& b : parsed->blocks) {
        ASSERT_NE(b.kind, reflate::BlockKind::Stored);
        one.tokens.insert(one.tokens.end(), b.tokens.begin(), b.tokens.end());
    }
    reflate::BitWriter w;
    ASSERT_TRUE(reflate::write_block(w, one));
    w.flush();
    const Bytes stream = std::move(w.out);
    Decided d = decide(stream);
    ASSERT_EQ(d.kind, 7);
    const auto entries = chunks_of(d.b);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].plain_len, text.size());
    EXPECT_EQ(entries[0].start_bit, 0);
    closes_to(d.b, stream, "one block");
}

// Inflated bytes that begin like a JPEG image never get a chunked record:
// the whole-stream analysis takes them (and, as they pack to nothing, keeps
// them plain). A truncated large stream is refused outright.
TEST(DeflateChunked, JpegSignedAndTruncated) {
    Bytes text = text_of(16 * MiB);
    const Bytes truncated = [&] {
        Bytes s = test::raw_deflate(text, 6);
        s.resize(s.size() / 2);
        return s;
    }();
    EXPECT_EQ(decide(truncated).kind, -1);
    if (zarn::test::kSanitized) return;  // a whole-stream analysis of 16 MiB
    const uint8_t soi[] = {0xFF, 0xD8, 0xFF, 0xE0};
    std::memcpy(text.data(), soi, sizeof soi);
    const Bytes stream = test::raw_deflate(text, 6);
    Decided d = decide(stream);
    EXPECT_EQ(d.kind, 1);
    closes_to(d.b, stream, "jpeg-signed");
}

// The whole-stream record made from the chunked parse is the engine's own
// whole-stream analysis, byte for byte.
TEST(DeflateChunked, WholeFromParseIsTheEngines) {
    const Bytes text = text_of(2 * MiB);
    for (int level : {1, 6, 9}) {
        const Bytes stream = test::raw_deflate(text, level);
        Decided d = decide(stream);
        ASSERT_EQ(d.kind, 1) << level;
        auto whole = kovrin::analyse_whole(stream, kovrin::Config{plain_text_limit(stream.size()), 4096, true});
        ASSERT_TRUE(whole) << level;
        Reader r{d.b.records, d.b.plain, d.b.raw, d.b.count};
        r.rec_pos = 1;
        auto len = r.varint();
        ASSERT_TRUE(len) << level;
        EXPECT_EQ(Bytes(d.b.raw.begin(), d.b.raw.begin() + static_cast<ptrdiff_t>(*len)), whole->corrections) << level;
        EXPECT_EQ(d.consumed, whole->consumed) << level;
    }
}

// The gzip file in a "ZARNDEF3" envelope opened kovrin-only (as a base is
// re-opened), which the C interface restores through the chunked record.
Bytes kovrin_only_container(const Bytes& gz) {
    auto o = open_with(gz.data(), gz.size(), true);
    EXPECT_TRUE(o);
    Bytes e;
    if (!o) return e;
    envelope(gz.size(), o->side, e);
    PartScope part;
    compress_max_from(o->data.data(), o->data.size(), 0, false, false, e);
    return e;
}

// The 64 MiB text gzip'd by libdeflate-gzip -6 becomes one KovrinChunked
// record of n >= 2 chunks (some starting inside a byte) when only the kovrin
// engine may take it, and restores through the C interface; the default
// walk prefers the reflate engine, whose side info pays for this producer:
// the 17 MiB file of the same text restores that way at levels 3 and 4,
// threads 1 and 0, identical on one worker and on all (in Release, and only
// in the long set: a whole minute of CI on two processors; CI takes level 3
// on every worker). Sanitized builds take the 17 MiB file for the chunked
// record too.
TEST(DeflateChunked, LibdeflateTextRoundTrips) {
    const Bytes gz = read_fixture(zarn::test::kSanitized ? "text-17m.gz" : "text-64m.gz");
    ASSERT_GT(gz.size(), 18u);
    const View stream = member_stream(gz);
    Decided d = decide(stream);
    ASSERT_EQ(d.kind, 7);
    const auto entries = chunks_of(d.b);
    EXPECT_GE(entries.size(), 2u);
    EXPECT_TRUE(std::any_of(entries.begin() + 1, entries.end(), [](const ChunkEntry& e) { return e.start_bit != 0; }));
    // On restore, plain lengths one byte off either way, or no chunks at all.
    View plain = d.b.plain;
    for (int delta : {-1, 1}) {
        auto off = entries;
        off.back().plain_len += static_cast<uint64_t>(delta);
        EXPECT_FALSE(recreate_chunked(off, plain)) << delta;
    }
    EXPECT_FALSE(recreate_chunked({}, plain));

    auto p = test::opens_and_closes(gz, 0, true);
    ASSERT_TRUE(p);
    const auto kinds = test::kinds_of(*p);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 7), 1);
    test::restores(kovrin_only_container(gz), gz, "kovrin-only");
    if (zarn::test::kSanitized) return;
    const Bytes text = read_fixture("text-17m.gz");
    if (zarn::test::long_run()) test::round_trips(text, "libdeflate-gzip -6");
    else test::restores(test::compress2(text, 3, 0), text, "libdeflate-gzip -6 at level 3");
}

// Opening the 64 MiB stream in chunks and closing its description again
// stay within three times its inflated size.
TEST(DeflateChunked, MemoryInProportionToTheInflatedSize) {
    if (zarn::test::kSanitized) return;  // shadow memory is no measure of ours
    const Bytes gz = read_fixture("text-64m.gz");
    // Each worker adds its chunk's working set (about 15-20 MiB here), so the
    // bound is checked on two processors, the same on every machine, with
    // room for the allocator: a second copy of the stream, or of the plain
    // text, would pass it. The bench gives the figures on every processor.
    const uint64_t grown = test::on_processors(2, [&] {
        return zarn::test::peak_rss_growth([&] {
            auto p = open_parts(gz.data(), gz.size(), 0, true);
            ASSERT_TRUE(p);
            auto back = close_inner_with(test::reader_of(*p), true, {});
            ASSERT_TRUE(back);
            EXPECT_TRUE(*back == gz);
        });
    });
    EXPECT_LE(grown, 7 * 32 * MiB) << grown / MiB << " MiB";
}

// Closing re-creates no more chunks than the decision writes: every chunk
// but the last holds CHUNK_MIN inflated bytes or more. Re-creating a chunk
// of any size may make a MiB of empty blocks before the engine's budget
// stops it, so 7,793 chunks of no inflated bytes in 40 KB of records took
// 65 CPU s (hours under the fuzzer); they are refused at once, in little
// memory. The engine's own chunks of a stream cut at 64 KiB are refused too;
// the same stream as one chunk restores.
TEST(DeflateChunked, ClosesOnlyChunkListsTheDecisionWrites) {
    const Bytes text = text_of(300 * 1024);
    const Bytes stream = test::raw_deflate(text, 6);
    auto parsed = kovrin::parse(stream, kovrin::Config{plain_text_limit(stream.size()), 4096, true});
    ASSERT_TRUE(parsed);
    std::vector<Bytes> blobs;
    auto entries_of = [&](uint64_t min_chunk) {
        std::vector<ChunkEntry> out;
        blobs.clear();
        const auto chunks = kovrin::plan(*parsed, min_chunk);
        for (const auto& c : chunks) {
            auto blob = kovrin::predict(*parsed, c);
            EXPECT_TRUE(blob);
            blobs.push_back(blob ? *blob : Bytes{});
        }
        for (size_t i = 0; i < chunks.size(); ++i)
            out.push_back({blobs[i], chunks[i].plain_end - chunks[i].plain_start, uint8_t(chunks[i].start_bit & 7)});
        return out;
    };
    const auto whole = entries_of(UINT64_MAX);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(recreate_chunked(whole, text), stream);
    const auto small = entries_of(64 * 1024);
    ASSERT_GE(small.size(), 2u);
    EXPECT_FALSE(recreate_chunked(small, text));

    // Corrections that ask for another block after every block, the empty
    // ones past the plain text too, as every chunk after the whole stream.
    Bytes endless;
    {
        ::kovrin::statistical_codec::PredictionEncoderCabac e(endless);
        e.encode_correction(::kovrin::statistical_codec::CorrectionType::EndOfBlocks, 1);
        e.finish();
    }
    auto many = entries_of(UINT64_MAX);
    many.resize(7793, ChunkEntry{endless, 0, 0});
    const uint64_t grown = zarn::test::peak_rss_growth([&] { EXPECT_FALSE(recreate_chunked(many, text)); });
    EXPECT_LE(grown, 64 * MiB) << grown / MiB << " MiB";
}

// A stand-in engine for the chunked path's own tests: the stream is cut
// into pieces at given bits, each chunk's blob is only as long as asked,
// and re-creating a chunk gives back its piece.
struct Script {
    Bytes stream;
    Bytes plain;
    std::vector<kovrin::Chunk> chunks;
    std::vector<kovrin::Piece> pieces;
    std::vector<size_t> blob_sizes;
};
Script script;

// The stream cut at the bit positions `cuts` (ascending), pieces written as
// the engine writes them: from the start bit on, zero bits around.
void cut(const Bytes& stream, const std::vector<uint64_t>& cuts) {
    script.stream = stream;
    script.plain = Bytes(stream.size() * 2, 'p');
    script.chunks.clear();
    script.pieces.clear();
    std::vector<uint64_t> bounds = {0};
    bounds.insert(bounds.end(), cuts.begin(), cuts.end());
    bounds.push_back(stream.size() * 8);
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const uint64_t from = bounds[i], to = bounds[i + 1];
        kovrin::Piece p;
        for (uint64_t byte = from / 8; byte < (to + 7) / 8; ++byte) {
            uint8_t v = stream[byte];
            if (byte == from / 8) v &= static_cast<uint8_t>(0xFF << (from % 8));
            if (byte == to / 8 && to % 8 != 0) v &= static_cast<uint8_t>((1u << (to % 8)) - 1);
            p.bytes.push_back(v);
        }
        p.bits = static_cast<uint32_t>(to % 8);
        const uint64_t plain_from = script.plain.size() * i / (bounds.size() - 1);
        const uint64_t plain_to = script.plain.size() * (i + 1) / (bounds.size() - 1);
        script.chunks.push_back(kovrin::Chunk{i, i + 1, plain_from, plain_to, from});
        script.pieces.push_back(std::move(p));
    }
}

std::vector<kovrin::Chunk> script_plan(const kovrin::Parsed&, uint64_t min_chunk) {
    if (min_chunk == UINT64_MAX) return {kovrin::Chunk{0, script.chunks.size(), 0, script.plain.size(), 0}};
    return script.chunks;
}

size_t chunk_index(uint64_t plain_start) {
    for (size_t i = 0; i < script.chunks.size(); ++i)
        if (script.chunks[i].plain_start == plain_start) return i;
    return SIZE_MAX;
}

std::optional<Bytes> script_predict(const kovrin::Parsed&, const kovrin::Chunk& c) {
    if (c.end_block - c.first_block != 1) return Bytes(script.stream.size(), 'P');  // the whole stream never pays
    const size_t i = chunk_index(c.plain_start);
    Bytes blob(script.blob_sizes[i], i == 0 ? 'P' : 'C');
    return blob;
}

std::optional<kovrin::Piece> script_chunk(const kovrin::ChunkParams&, View, uint64_t start, uint64_t, View blob,
                                          bool first, uint8_t start_bit) {
    const size_t i = chunk_index(start);
    if (i == SIZE_MAX || blob.empty() || blob[0] != (first ? 'P' : 'C') || start_bit != script.chunks[i].start_bit % 8)
        return std::nullopt;
    return script.pieces[i];
}

std::optional<kovrin::ChunkParams> script_params(View blob) {
    if (blob.empty() || blob[0] != 'P') return std::nullopt;
    return kovrin::ChunkParams{};
}

const kovrin::Engine kScriptEngine{test::fake_parse, test::fake_analyse, test::fake_whole, script_params,
                                   script_chunk,     script_plan,        script_predict};

struct ScriptInstalled {
    ScriptInstalled() { kovrin::install_for_tests(&kScriptEngine); }
    ~ScriptInstalled() { kovrin::install_for_tests(nullptr); }
};

// The pay test, the seams and the comparison with the input, on pieces
// whose bytes and blob sizes the test chooses. A stream of 400 bytes cut
// inside bytes 100 and 250 and at byte 300.
TEST(DeflateChunked, GivesUpUnlessPiecesMakeTheStream) {
    ScriptInstalled engine;
    const Bytes stream = zarn::test::random_bytes(400, 61);
    struct Case {
        const char* name;
        size_t blobs;       // their total: 100 is a quarter of the stream
        int piece;          // the piece to damage, -1 for none
        int byte;           // its byte to flip (-1: the last), or 1000 to drop the last
        bool accepted;
    } cases[] = {
        {"a quarter", 100, -1, 0, true},
        {"a quarter and one byte", 101, -1, 0, false},
        {"seam byte", 100, 1, 0, false},
        {"seam byte of the piece before", 100, 0, -1, false},
        {"inside a piece", 100, 2, 10, false},
        {"a piece one byte short", 100, 3, 1000, false},
    };
    for (const Case& c : cases) {
        cut(stream, {100 * 8 + 3, 250 * 8 + 5, 300 * 8});
        script.blob_sizes = {c.blobs - 30, 10, 10, 10};
        if (c.piece >= 0) {
            Bytes& b = script.pieces[static_cast<size_t>(c.piece)].bytes;
            if (c.byte == 1000) {
                b.pop_back();
            } else {
                // A bit the seam's OR does not hide: the piece's own.
                const size_t at = c.byte < 0 ? b.size() - 1 : static_cast<size_t>(c.byte);
                const uint8_t own = c.byte < 0 && c.piece == 0 ? 0x01 : 0x80;
                b[at] ^= own;
            }
        }
        kovrin::Parsed parsed{script.plain, stream.size(), nullptr};
        Builder b(0, 0, false);
        EXPECT_EQ(b.deflate_chunked(stream, 0, parsed), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_TRUE(b.records.empty() && b.raw.empty() && b.plain.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(b.records[0], 7) << c.name;
        const auto entries = chunks_of(b);
        ASSERT_EQ(entries.size(), 4u);
        const uint8_t bits[] = {0, 3, 5, 0};
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i].start_bit, bits[i]) << i;
        EXPECT_EQ(recreate_chunked(entries, b.plain), stream) << c.name;
        EXPECT_EQ(b.covered, stream.size());
    }
    // JPEG-signed inflated bytes give up before any chunk is predicted.
    cut(stream, {100 * 8 + 3});
    script.blob_sizes = {10, 10};
    script.plain[0] = 0xFF, script.plain[1] = 0xD8, script.plain[2] = 0xFF;
    Builder b(0, 0, false);
    kovrin::Parsed jpeg{script.plain, stream.size(), nullptr};
    EXPECT_FALSE(b.deflate_chunked(stream, 0, jpeg));
}

// Joining copies the pieces on the workers once the stream passes 1 MiB and
// ORs the shared bytes afterwards: the stream comes back, as the engine's own
// join gives it, with cuts inside bytes, two cuts in one byte and pieces of
// one byte.
TEST(DeflateChunked, JoinOnTheWorkersIsTheStream) {
    for (size_t size : {size_t{5000}, 3 * MiB}) {
        SCOPED_TRACE(size);
        Bytes stream(size);
        uint32_t x = 12345;
        for (uint8_t& b : stream) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        const uint64_t bits = uint64_t{size} * 8;
        cut(stream, {bits / 7 + 3, bits / 7 + 5, bits / 3, bits / 3 + 8, bits / 2 + 1, bits / 2 + 9, bits - 13});
        std::vector<std::pair<std::vector<uint8_t>, uint32_t>> engine;
        for (const kovrin::Piece& p : script.pieces) engine.emplace_back(p.bytes, p.bits);
        const Bytes joined = kovrin::join(script.pieces);
        EXPECT_EQ(joined, stream);
        EXPECT_EQ(joined, ::kovrin::chunked::join(engine));
    }
}

}  // namespace
}  // namespace zarn::deflate
