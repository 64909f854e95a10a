// Reflate streams over the real corpus: every stream that parses and that
// open_in accepts closes to its exact bytes, zlib's own streams are all
// accepted with tiny side info, and the other producers' acceptance is
// tallied.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <thread>

#include "reflate/corpus.h"
#include "reflate/make.h"
#include "reflate/mod.h"
#include "reflate/zlib.h"
#include "record/varint.h"

namespace zarn::reflate {
namespace {

using test::deflate_raw;
using test::words;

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
    const auto packs = test::files_in(test::fixtures_dir() + "/zlib");
    ASSERT_GE(packs.size(), 9u) << "no reflate corpus in " << test::fixtures_dir() << ": run tests/reflate/fixtures.sh";
    // Every 4th stream (the full corpus takes a minute); sanitizer builds
    // every 29th, the long set all. Both strides cycle through the strategies and memLevels.
    const size_t stride = zarn::test::long_run() ? 1 : zarn::test::kSanitized ? 29 : 4;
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
    const auto tools = test::files_in(root + "/tools");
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
    for (const auto& path : test::files_in(root + "/man")) {
        const auto f = zarn::test::read_file(path.string());
        const auto body = test::gzip_body(f);
        ASSERT_TRUE(body) << path;
        run("man (gzip -9)", f.data() + *body, f.size() - *body, path.filename().string());
    }
    for (const auto& path : test::files_in(root + "/jar")) {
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

// The fields of a side info, read back.
struct SideChunk {
    uint64_t plain = 0, blocks = 0;
    uint8_t start_bit = 0;
    Bytes coded;
};
std::vector<SideChunk> chunks_of(const Bytes& side) {
    size_t at = 2;
    std::vector<SideChunk> out(*get_varint64(side.data(), side.size(), at));
    for (SideChunk& c : out) {
        c.plain = *get_varint64(side.data(), side.size(), at);
        c.blocks = *get_varint64(side.data(), side.size(), at);
        c.start_bit = side[at++];
        const size_t n = *get_varint64(side.data(), side.size(), at);
        c.coded.assign(side.begin() + static_cast<long>(at), side.begin() + static_cast<long>(at + n));
        at += n;
    }
    return out;
}

Bytes side_of(std::initializer_list<uint8_t> head, const std::vector<SideChunk>& chunks) {
    Bytes s(head);
    record::put_varint(s, chunks.size());
    for (const SideChunk& c : chunks) {
        record::put_varint(s, c.plain);
        record::put_varint(s, c.blocks);
        s.push_back(c.start_bit);
        record::put_varint(s, c.coded.size());
        s.insert(s.end(), c.coded.begin(), c.coded.end());
    }
    return s;
}

TEST(ReflateStream, OneBlockAndTheEmptyStream) {
    const Bytes text = words(1200, 1);
    const Bytes s = deflate_raw(text, 6, 8);
    auto o = open_in(s.data(), s.size(), 1 << 20);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->plain, text);
    EXPECT_EQ(o->consumed, s.size());
    EXPECT_EQ(o->side[0], 6);
    EXPECT_EQ(o->side[1] & 15, 8);
    auto c = chunks_of(o->side);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].plain, 1200u);
    EXPECT_EQ(c[0].blocks, 1u);
    EXPECT_EQ(c[0].start_bit, 0);

    // 03 00: one empty final fixed-code block.
    const Bytes empty = {0x03, 0x00};
    o = open_in(empty.data(), empty.size(), 1 << 20);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->plain.empty());
    EXPECT_EQ(o->consumed, 2u);
    c = chunks_of(o->side);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].plain, 0u);
    EXPECT_EQ(c[0].blocks, 1u);
    EXPECT_EQ(c[0].start_bit, 0);
}

TEST(ReflateStream, FillBitsAndTrailingBytes) {
    struct Case {
        const char* what;
        Bytes stream;
        bool ok;
        size_t consumed;
    };
    const Case cases[] = {
        {"03 00", {0x03, 0x00}, true, 2},
        {"a 1 in the fill bits after the final block", {0x03, 0x04}, false, 0},
        {"empty final stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, true, 5},
        {"a 1 in a stored block's fill bits", {0x09, 0x00, 0x00, 0xFF, 0xFF}, false, 0},
        {"the same before a final block", {0x08, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00}, false, 0},
        {"bytes after the stream", {0x03, 0x00, 0x12, 0x34, 0x56}, true, 2},
        {"no final block", {0x00, 0x00, 0x00, 0xFF, 0xFF}, false, 0},
    };
    for (const Case& c : cases) {
        auto o = open_in(c.stream.data(), c.stream.size(), 1 << 20);
        EXPECT_EQ(o.has_value(), c.ok) << c.what;
        if (o) {
            EXPECT_EQ(o->consumed, c.consumed) << c.what;
        }
    }
    // A real stream with a trailer behind it.
    const Bytes text = words(5000, 2);
    Bytes s = deflate_raw(text, 9, 8);
    const size_t n = s.size();
    s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    auto o = open_in(s.data(), s.size(), 1 << 20);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->consumed, n);
    EXPECT_EQ(o->plain, text);
}

// 48 blocks of 64 KiB each (Z_BLOCK flushes, so blocks begin inside bytes):
// chunks close after the block whose end reaches 1 MiB exactly, and 1 and 8
// workers make the same side info and the same bytes.
TEST(ReflateStream, ChunksAndWorkers) {
    const Bytes text = words(48 << 16, 3);
    std::vector<size_t> every_64k;
    for (size_t at = 1 << 16; at < text.size(); at += 1 << 16) every_64k.push_back(at);
    const Bytes s = deflate_raw(text, 1, 9, Z_DEFAULT_STRATEGY, 15, every_64k, Z_BLOCK);
    auto p = parse(s.data(), s.size());
    ASSERT_TRUE(p);
    ASSERT_EQ(p->blocks.size(), 48u);
    auto one = open_in(s.data(), s.size(), 1 << 20, 1);
    auto eight = open_in(s.data(), s.size(), 1 << 20, 8);
    ASSERT_TRUE(one && eight);
    EXPECT_EQ(one->side, eight->side);
    const auto c = chunks_of(one->side);
    ASSERT_EQ(c.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c[i].plain, 1u << 20);
        EXPECT_EQ(c[i].blocks, 16u);
        EXPECT_EQ(c[i].start_bit, p->blocks[16 * i].start_bit & 7);
    }
    EXPECT_LT(one->side.size() * 200, s.size());
    for (size_t workers : {1, 8}) {
        auto back = close(one->plain.data(), one->plain.size(), one->side.data(), one->side.size(), workers);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == s) << workers << " workers";
    }
    // A stream without flushes over 1 MiB also gives several chunks.
    const Bytes plain = deflate_raw(Bytes(text.begin(), text.begin() + (5 << 19)), 6, 8);
    auto o = open_in(plain.data(), plain.size(), 1 << 20, 8);
    ASSERT_TRUE(o);
    const auto natural = chunks_of(o->side);
    ASSERT_EQ(natural.size(), 3u);
    EXPECT_GE(natural[0].plain, 1u << 20);
    EXPECT_GE(natural[1].plain, 1u << 20);
}

// A chunk that begins at bit 5 of a byte: its start-bit byte is 5 and the
// seam byte is the OR of both chunks' bytes.
TEST(ReflateStream, SeamInsideAByte) {
    std::vector<Block> blocks(2);
    blocks[0].kind = BlockKind::Fixed;
    for (uint8_t b : {uint8_t{'a'}, uint8_t{'b'}, uint8_t{'c'}, uint8_t{0xF0}, uint8_t{0xF1}, uint8_t{0xF2}}) blocks[0].tokens.push_back(Token::literal(b));
    blocks[1].kind = BlockKind::Fixed;
    blocks[1].final = true;
    for (uint8_t b : {'x', 'y'}) blocks[1].tokens.push_back(Token::literal(b));
    BitWriter w;
    for (const Block& b : blocks) ASSERT_TRUE(write_block(w, b));
    w.flush();
    auto p = parse(w.out.data(), w.out.size());
    ASSERT_TRUE(p);
    ASSERT_EQ(p->blocks[1].start_bit, 61u);  // 3 + 3 * 8 + 3 * 9 + 7
    for (size_t workers : {1, 8}) {
        auto o = open_in(w.out.data(), w.out.size(), 1, workers);
        ASSERT_TRUE(o);
        const auto c = chunks_of(o->side);
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0].start_bit, 0);
        EXPECT_EQ(c[1].start_bit, 5);
        auto back = close(o->plain.data(), o->plain.size(), o->side.data(), o->side.size(), workers);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, w.out);
    }
}

// Plain bytes held in a buffer of exactly their length close to the same
// stream as the bytes padded in place, on 1 and 8 workers: the chunks that
// end near the plain bytes' end read a padded copy of the stream's tail
// only, which begins a window before the first of them. Windows of 512
// bytes to 32 KiB, chunks that begin inside the first window, a last chunk
// shorter than the reach of a match (so the one before reads the copy too),
// and data that the writer's buffers must grow for.
// A budget is asked with the stream's plain bytes, its length and the work
// estimated from samples, the same on any worker count; the coding counts
// its work against the answer and asks once more when it passes it. An
// estimate of more than twice the answer, detection past its cap, and a
// stream estimated past the most any answer allows are refused at once.
TEST(ReflateStream, WorkBudgetDecidesByCountedWork) {
    // Enough tokens to be sampled; chunks of 256 KiB, so that several code at once.
    const Bytes text = words(3 << 18, 11);
    const Bytes s = deflate_raw(text, 6);
    const size_t chunk = size_t{1} << 18;
    auto free_open = open_in(s.data(), s.size(), chunk, 1);
    ASSERT_TRUE(free_open);
    std::vector<uint64_t> asked;
    // `answers` gives the answer to the budget's first question and to its second.
    auto with = [&](std::function<uint64_t(size_t, uint64_t)> answers, size_t workers, WorkBudget b = {}) {
        asked.clear();
        b.allow = [&](std::span<const uint8_t> plain, uint64_t consumed, uint64_t work) {
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), text.begin(), text.end()));
            EXPECT_EQ(consumed, s.size());
            asked.push_back(work);
            return answers(asked.size(), work);
        };
        return open_in(s.data(), s.size(), chunk, workers, UINT64_MAX, 0, &b);
    };
    const uint64_t plenty = uint64_t{1} << 40;
    auto o = with([&](size_t, uint64_t) { return plenty; }, 1);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->side, free_open->side);
    ASSERT_EQ(asked.size(), 1u);
    const uint64_t estimate = asked[0];
    // At least a unit per plain byte and a search's per token.
    EXPECT_GT(estimate, text.size() + WORK_PER_SEARCH * (text.size() / 258));
    for (size_t workers : {1, 8}) {
        const uint64_t half = estimate / 2;
        EXPECT_FALSE(with([&](size_t, uint64_t) { return half - 1; }, workers));
        EXPECT_EQ(asked, std::vector<uint64_t>{estimate});
        // The coding takes about the estimate: it passes half of it.
        EXPECT_FALSE(with([&](size_t, uint64_t) { return half; }, workers));
        EXPECT_EQ(asked, (std::vector<uint64_t>{estimate, half + 1}));
        auto again = with([&](size_t n, uint64_t) { return n == 1 ? half : plenty; }, workers);
        ASSERT_TRUE(again) << workers << " workers";
        EXPECT_EQ(again->side, free_open->side);
        EXPECT_EQ(asked, (std::vector<uint64_t>{estimate, half + 1}));
    }

    WorkBudget no_detection;
    no_detection.detection_per_byte = 0;
    EXPECT_FALSE(with([&](size_t, uint64_t) { return plenty; }, 1, no_detection));
    WorkBudget no_work;
    no_work.most_per_byte = 0;
    EXPECT_FALSE(with([&](size_t, uint64_t) { return plenty; }, 1, no_work));
    EXPECT_TRUE(asked.empty());
}

TEST(ReflateStream, ClosesFromExactlyThePlainBytes) {
    struct Case {
        const char* what;
        Bytes text;
        int level, mem, wbits;
        size_t chunk_min;
        std::vector<size_t> flushes;
    };
    const size_t k64 = size_t{1} << 16;
    Bytes noise(200000);
    uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const Case cases[] = {
        {"level 6, a 1,000-byte last chunk", words(5 * k64 + 1000, 7), 6, 8, 15, k64, {k64, 2 * k64, 3 * k64, 4 * k64, 5 * k64}},
        {"level 9, window 512", words(5 * k64 + 100, 8), 9, 9, 9, k64, {k64, 2 * k64, 3 * k64, 4 * k64, 5 * k64}},
        {"level 1, window 4 KiB", words(6 * k64, 9), 1, 5, 12, k64, {k64, 2 * k64, 3 * k64, 4 * k64, 5 * k64}},
        {"chunks inside the first window", words(20000, 10), 6, 8, 15, 4096, {4096, 8192, 12288, 16384}},
        {"natural blocks of memLevel 1", words(3 * k64 + 777, 11), 6, 1, 15, size_t{1} << 14, {}},
        {"incompressible", noise, 6, 8, 15, k64, {k64, 2 * k64}},
    };
    for (const Case& c : cases) {
        const Bytes s = deflate_raw(c.text, c.level, c.mem, Z_DEFAULT_STRATEGY, c.wbits, c.flushes, Z_BLOCK);
        auto o = open_in(s.data(), s.size(), c.chunk_min);
        ASSERT_TRUE(o) << c.what;
        ASSERT_EQ(o->plain, c.text) << c.what;
        EXPECT_GE(chunks_of(o->side).size(), 3u) << c.what;
        const auto exact = std::make_unique<uint8_t[]>(o->plain.size());
        std::memcpy(exact.get(), o->plain.data(), o->plain.size());
        const Bytes padded = zlib::pad(o->plain);
        for (size_t workers : {1, 8}) {
            auto back = close(exact.get(), o->plain.size(), o->side.data(), o->side.size(), workers);
            ASSERT_TRUE(back) << c.what << ", " << workers << " workers";
            EXPECT_TRUE(*back == s) << c.what << ", " << workers << " workers";
            auto in_place = close_padded(padded.data(), padded.size(), o->side.data(), o->side.size(), workers);
            ASSERT_TRUE(in_place) << c.what;
            EXPECT_TRUE(*in_place == s) << c.what << ", " << workers << " workers";
        }
    }
}

TEST(ReflateStream, CloseRefusesDamagedSideInfo) {
    const Bytes text = words(3000, 4);
    const Bytes s = deflate_raw(text, 6, 8);
    auto o = open_in(s.data(), s.size(), 1 << 20);
    ASSERT_TRUE(o);
    const auto chunk = chunks_of(o->side)[0];
    auto with = [&](uint64_t plain, uint64_t blocks, uint8_t start_bit) {
        SideChunk c = chunk;
        c.plain = plain;
        c.blocks = blocks;
        c.start_bit = start_bit;
        return c;
    };
    const SideChunk good = chunk;
    const uint8_t p0 = o->side[0], p1 = o->side[1];
    Bytes trailing = o->side;
    trailing.insert(trailing.end(), {1, 2, 3});
    Bytes short_coded = side_of({p0, p1}, {good});
    short_coded.resize(short_coded.size() - 1);
    Bytes huge_count = {p0, p1};
    record::put_varint(huge_count, uint64_t{1} << 40);
    struct Case {
        const char* what;
        Bytes plain;
        Bytes side;
        bool ok;
    };
    const Case cases[] = {
        {"as written", text, o->side, true},
        {"bits 6-7 of byte 0 set", text, side_of({static_cast<uint8_t>(p0 | 0xC0), p1}, {good}), true},
        {"bytes after the last chunk", text, trailing, true},
        {"no side info", text, {}, false},
        {"one byte", text, {p0}, false},
        {"level 10", text, side_of({10, p1}, {good}), false},
        {"window bits 8", text, side_of({p0, 0x8F}, {good}), false},
        {"memLevel 0", text, side_of({p0, 0xF0}, {good}), false},
        {"memLevel 10", text, side_of({p0, 0xFA}, {good}), false},
        {"no chunks, no plain bytes", {}, side_of({p0, p1}, {}), true},
        {"no chunks, plain bytes", text, side_of({p0, p1}, {}), false},
        {"chunks short of the plain bytes", text, side_of({p0, p1}, {with(2999, 1, 0)}), false},
        {"chunks beyond the plain bytes", text, side_of({p0, p1}, {with(3001, 1, 0)}), false},
        {"coded bytes cut short", text, short_coded, false},
        {"a chunk count the side info cannot hold", text, huge_count, false},
        {"a start bit above 7", text, side_of({p0, p1}, {with(1500, 1, 0), with(1500, 1, 13)}), false},
        {"a first chunk not at bit 0", text, side_of({p0, p1}, {with(3000, 1, 3)}), false},
        {"a billion blocks", text, side_of({p0, p1}, {with(3000, 1000000000, 0)}), false},
    };
    for (const Case& c : cases) {
        auto r = close(c.plain.data(), c.plain.size(), c.side.data(), c.side.size());
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (r && !c.plain.empty()) {
            EXPECT_EQ(*r, s) << c.what;
        }
    }
    auto empty = close(nullptr, 0, side_of({p0, p1}, {}).data(), 3);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ReflateEach, ResultsByIndexOnAnyWorkerCount) {
    EXPECT_TRUE(each(0, [](size_t) { return 1; }).empty());
    const auto caller = std::this_thread::get_id();
    const auto one = each(1, [&](size_t) { return std::this_thread::get_id() == caller; }, 8);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0]);
    for (size_t workers : {1, 3, 8}) {
        // Items that finish in reverse order still come back by index; an
        // empty result stays empty beside the others.
        const auto r = each(
            40,
            [](size_t i) -> std::optional<size_t> {
                std::this_thread::sleep_for(std::chrono::microseconds(40 - i));
                if (i % 7 == 3) return std::nullopt;
                return i * i;
            },
            workers);
        ASSERT_EQ(r.size(), 40u);
        for (size_t i = 0; i < 40; ++i) EXPECT_EQ(r[i], i % 7 == 3 ? std::nullopt : std::optional<size_t>(i * i));
    }
}

}  // namespace
}  // namespace zarn::reflate
