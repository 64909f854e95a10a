// Detection against an exhaustive search: on zlib's own streams (Python's
// zlib over level, memLevel, window bits and the default and filtered
// strategies; Pillow's PNG files; Python's zipfile) the corrections coded at
// the detected parameters are at most 1.1 times those at the best
// parameters of every level, memLevel, filtered flag and window, and every
// stream still closes exactly. A fixed sample runs in the regular set, the
// whole corpus in the long one. Detection's own rules (the window from a
// zlib header) have a table of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "reflate/corpus.h"
#include "reflate/make.h"
#include "reflate/zlib.h"

namespace zarn::reflate::zlib {
namespace {

// Coded corrections of the whole stream as one chunk.
size_t corrections(const Bytes& padded, const Params& p, const std::vector<Block>& blocks) {
    return predict(padded.data(), padded.size(), p, blocks.data(), blocks.size(), 0).size();
}

// Wrong predictions of `p` over the whole stream, stopping at `limit`.
uint64_t wrong(const Bytes& padded, const Params& p, const std::vector<Block>& blocks, uint64_t limit) {
    Zlib z = Zlib::new_at(padded.data(), padded.size(), p, 0);
    uint32_t pos = 0;
    uint64_t n = 0;
    for (const Block& b : blocks) {
        if (b.kind == BlockKind::Stored) {
            pos = z.stored_walk(pos, pos + static_cast<uint32_t>(b.stored.size()));
            continue;
        }
        for (const Token& t : b.tokens) {
            if (n >= limit) return n;
            n += !(z.predict(pos) == t);
            pos = z.commit(pos, t);
        }
    }
    return n;
}

// memLevels that split the stream's strings into the same hash classes
// fill the same chains: the same predictions, so the same wrong count.
std::vector<uint8_t> mem_family(const Bytes& padded) {
    const uint32_t end = static_cast<uint32_t>(padded.size() - PAD);
    std::vector<std::vector<uint32_t>> classes(10);
    std::vector<uint8_t> rep(10, 0);
    for (uint8_t m = 1; m <= 9; ++m) {
        const uint32_t bits = m + 7u, shift = (bits + 2) / 3, mask = (1u << bits) - 1;
        std::vector<uint32_t> first(size_t{1} << bits, UINT32_MAX);
        for (uint32_t p = 0; p + 2 < end; ++p) {
            uint32_t& f = first[Zlib::hash3(padded.data() + p, shift, mask)];
            if (f == UINT32_MAX) f = p;
            classes[m].push_back(f);
        }
        rep[m] = m;
        for (uint8_t k = 1; k < m; ++k)
            if (rep[k] == k && classes[k] == classes[m]) {
                rep[m] = k;
                break;
            }
    }
    return rep;
}

// The fewest coded corrections of any parameters with the detected fixed
// flag: every level, memLevel and filtered flag, in the detected window and
// the largest one. The long set searches every window from the detected
// one up, and codes only the candidates that mispredict no more tokens over
// the whole stream than the detected parameters (coding them all would take
// hours over the whole corpus). Windows that hold the whole stream predict
// alike and code the same corrections, and memLevels of one hash family
// mispredict alike: each such class is simulated once.
size_t exhaustive(const Bytes& padded, const std::vector<Block>& blocks, const Params& detected, size_t at_detected,
                  bool long_set) {
    size_t best = at_detected;
    // Without a token the corrections code only block kinds and lengths,
    // which no parameter changes: every candidate codes the same bytes.
    if (std::all_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.tokens.empty(); })) return best;
    const uint64_t detected_wrong = long_set ? wrong(padded, detected, blocks, UINT64_MAX) : 0;
    const uint32_t end = static_cast<uint32_t>(padded.size() - PAD);
    const std::vector<uint8_t> family = long_set ? mem_family(padded) : std::vector<uint8_t>{};
    // Wrong counts by (family, level, filtered) within one window class.
    std::map<std::tuple<uint8_t, uint8_t, bool>, uint64_t> wrongs;
    bool whole_window_done = false;
    for (uint8_t w = detected.window_bits; w <= 15; ++w) {
        if (!long_set && w != detected.window_bits && w != 15) continue;
        const bool whole_window = end <= (1u << w) - 262;
        if (whole_window && whole_window_done) continue;
        whole_window_done |= whole_window;
        wrongs.clear();
        for (uint8_t m = 1; m <= 9; ++m)
            for (uint8_t level = 0; level <= 9; ++level)
                for (bool filtered : {false, true}) {
                    if (filtered && level < 4) continue;
                    const Params p{filtered, detected.fixed, level, m, w};
                    if (long_set) {
                        const auto key = std::make_tuple(family[m], level, filtered);
                        auto at = wrongs.find(key);
                        if (at == wrongs.end())
                            at = wrongs.emplace(key, wrong(padded, p, blocks, detected_wrong + 1)).first;
                        if (at->second > detected_wrong) continue;
                    }
                    best = std::min(best, corrections(padded, p, blocks));
                }
    }
    return best;
}

struct Tally {
    size_t streams = 0, worse = 0;
    uint64_t detected = 0, best = 0;
};

// One stream of the corpus and what its check found.
struct Case {
    std::string group, what;
    std::shared_ptr<const Bytes> file;
    size_t offset = 0, len = 0;
    uint8_t header_window = 0;
    size_t got = 0, best = 0;
};

// Detects the stream's parameters, compares its corrections with the
// exhaustive best and checks that the stream opens and closes exactly.
void check(Case& c, bool long_set, size_t workers) {
    const uint8_t* data = c.file->data() + c.offset;
    const size_t len = c.len;
    auto p = parse(data, len);
    ASSERT_TRUE(p) << c.what;
    const Bytes padded = pad(p->plain);
    const Params d = detect(padded.data(), padded.size(), p->blocks, c.header_window);
    c.got = corrections(padded, d, p->blocks);
    c.best = exhaustive(padded, p->blocks, d, c.got, long_set);
    // A tenth more, and the one byte that a different final coder state
    // may take when the best is a handful of bytes.
    if (c.got * 10 > c.best * 11 + 10)
        ADD_FAILURE() << c.what << ": " << c.got << " bytes of corrections at level " << int{d.level} << " mem "
                      << int{d.mem_level} << " wbits " << int{d.window_bits} << " filtered " << d.filtered
                      << ", the best " << c.best;
    const auto o = open_in(data, len, size_t{1} << 20, workers, UINT64_MAX, c.header_window);
    ASSERT_TRUE(o) << c.what;
    const auto back = close(o->plain.data(), o->plain.size(), o->side.data(), o->side.size(), workers);
    ASSERT_TRUE(back && back->size() == o->consumed && std::equal(back->begin(), back->end(), data)) << c.what;
}

// Checks every case, the cases spread over the processors (each check then
// runs on one), and prints the tally per producer.
void run(std::vector<Case>& cases, bool long_set) {
    const size_t n = std::max<size_t>(1, std::min(threads(), cases.size()));
    std::atomic<size_t> next{0};
    // The long set reports its progress: it runs for a while.
    const auto began = std::chrono::steady_clock::now();
    auto work = [&] {
        for (size_t i; (i = next++) < cases.size();) {
            check(cases[i], long_set, n > 1 ? 1 : threads());
            if (long_set && i % 250 == 0)
                std::fprintf(stderr, "%zu of %zu streams begun, %.0f s\n", i, cases.size(),
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < n; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    std::map<std::string, Tally> tally;
    for (const Case& c : cases) {
        Tally& t = tally[c.group];
        ++t.streams;
        t.worse += c.got * 10 > c.best * 11 + 10;
        t.detected += c.got;
        t.best += c.best;
    }
    std::printf("%-14s %8s %8s %14s %12s\n", "producer", "streams", "> 1.1x", "detected bytes", "best bytes");
    for (const auto& [who, t] : tally)
        std::printf("%-14s %8zu %8zu %14llu %12llu\n", who.c_str(), t.streams, t.worse,
                    static_cast<unsigned long long>(t.detected), static_cast<unsigned long long>(t.best));
}

// Every `stride`-th stream of the Python zlib packs of `inputs` with the
// default or filtered strategy, the start shifting from input to input so
// that every parameter set is met.
void python_matrix(const std::vector<std::string>& inputs, size_t stride, std::vector<Case>& cases) {
    const std::string dir = test::fixtures_dir() + "/zlib/";
    size_t k = 0;
    for (const auto& in : inputs) {
        auto pack = test::read_pack(dir + in + ".pack");
        ASSERT_TRUE(pack) << "no reflate corpus in " << dir << ": run tests/reflate/fixtures.sh";
        for (size_t i = k++ % stride; i < pack->size(); i += stride) {
            auto& s = (*pack)[i];
            if (s.strategy != test::Z_DEFAULT && s.strategy != test::Z_FILTERED_) continue;
            Case c;
            c.group = "python zlib";
            c.what = in + " level " + std::to_string(s.level) + " wbits " + std::to_string(s.wbits) + " mem " +
                     std::to_string(s.mem) + " strategy " + std::to_string(s.strategy);
            c.len = s.stream.size();
            c.file = std::make_shared<const Bytes>(std::move(s.stream));
            cases.push_back(std::move(c));
        }
    }
}

// Pillow's PNG files of `images` and Python's zipfile archives of `files`,
// at every `step`-th level from 1.
void pillow_and_zipfile(const std::vector<std::string>& images, const std::vector<std::string>& files, int step,
                        std::vector<Case>& cases) {
    const std::string root = test::fixtures_dir();
    for (int level = 1; level <= 9; level += step) {
        for (const auto& name : images) {
            const std::string path = root + "/pillow/pillow-" + std::to_string(level) + "." + name + ".png";
            const auto s = test::png_stream(zarn::test::read_file(path));
            ASSERT_TRUE(s) << path << ": run tests/reflate/fixtures.sh";
            Case c;
            c.group = "pillow";
            c.what = path;
            c.len = s->deflate.size();
            c.file = std::make_shared<const Bytes>(s->deflate.begin(), s->deflate.end());
            c.header_window = s->window_bits;
            cases.push_back(std::move(c));
        }
        for (const auto& name : files) {
            const std::string path = root + "/pyzip/pyzip-" + std::to_string(level) + "." + name + ".zip";
            auto f = zarn::test::read_file(path);
            const auto body = test::zip_body(f);
            ASSERT_TRUE(body) << path << ": run tests/reflate/fixtures.sh";
            Case c;
            c.group = "zipfile";
            c.what = path;
            c.offset = *body;
            c.len = f.size() - *body;
            c.file = std::make_shared<const Bytes>(f.begin(), f.end());
            cases.push_back(std::move(c));
        }
    }
}

TEST(ReflateDetect, WindowFromHeader) {
    // A short stream whose matches reach 300 bytes back: window 10 from
    // the distances; a header names a larger window, which is taken, and a
    // smaller one, which the distances overrule; 0 and values out of range
    // mean no header.
    Bytes plain;
    Block b;
    b.kind = BlockKind::Fixed;
    b.final = true;
    for (int i = 0; i < 300; ++i) {
        plain.push_back(static_cast<uint8_t>(i * 7));
        b.tokens.push_back(Token::literal(static_cast<uint8_t>(i * 7)));
    }
    plain.insert(plain.end(), plain.begin(), plain.begin() + 20);
    b.tokens.push_back(Token::match(20, 300));
    const Bytes padded = pad(plain);
    for (auto [header, expect] : {std::pair<uint8_t, uint8_t>{0, 10}, {15, 15}, {12, 12}, {9, 10}, {16, 10}, {8, 10}})
        EXPECT_EQ(detect(padded.data(), padded.size(), {b}, header).window_bits, expect) << int{header};
}

TEST(ReflateDetect, LevelOneFirstWhereTheStreamShowsIt) {
    // Random strings each repeated once, 16 bytes at a time: level 1 and
    // level 6 make the same stream, and no match starts inside another, as
    // in level 1's own streams. With enough such matches level 1 is tried
    // first and keeps the tie; with few the lazy levels keep their place
    // before it. Word text at levels 1 and 6 is found at its own level.
    auto repeats = [](int n) {
        Bytes plain;
        uint32_t x = 11;
        auto random = [&](size_t k) {
            Bytes r(k);
            for (uint8_t& b : r) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
            return r;
        };
        std::vector<Bytes> strings;
        for (int i = 0; i < n; ++i) {
            strings.push_back(random(16));
            append(plain, strings.back().data(), 16);
            const Bytes gap = random(8);
            append(plain, gap.data(), gap.size());
        }
        for (const Bytes& r : strings) {
            append(plain, r.data(), r.size());
            const Bytes gap = random(8);
            append(plain, gap.data(), gap.size());
        }
        return plain;
    };
    struct Row {
        Bytes plain;
        int level;     // the stream's own
        int detected;  // the level found
        bool alike;    // levels 1 and 6 make the same stream
    };
    const Row rows[] = {
        {repeats(24), 1, 1, true}, {repeats(24), 6, 1, true}, {repeats(8), 1, 6, true},
        {test::words(3000, 4), 1, 1, false}, {test::words(3000, 4), 6, 6, false},
    };
    for (const Row& row : rows) {
        const Bytes s = test::deflate_raw(row.plain, row.level);
        EXPECT_EQ(s == test::deflate_raw(row.plain, row.level == 1 ? 6 : 1), row.alike);
        const auto o = open_in(s.data(), s.size(), size_t{1} << 20);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->side[0] & 15, row.detected) << row.plain.size() << " at level " << row.level;
        const auto back = close(o->plain.data(), o->plain.size(), o->side.data(), o->side.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
}

TEST(ReflateDetect, LevelNineBeyondTheSamples) {
    // Word text whose samples levels 8 and 9 predict alike, then a string
    // with a 151-byte match whose next position has a longer one: level 8
    // takes the match (it is past its lazy length of 128), level 9 looks one
    // further. open_in first takes level 8 (the earlier in the fixed order),
    // its corrections show the misprediction, and it codes level 9 next.
    const Bytes text = test::words(70000, 5);
    Bytes r(400);
    uint32_t x = 3;
    for (uint8_t& b : r) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    Bytes plain = text;
    plain.insert(plain.end(), r.begin(), r.end());
    plain.push_back('#');
    plain.insert(plain.end(), r.begin() + 1, r.begin() + 151);
    plain.insert(plain.end(), {'%', '%', '%'});
    plain.insert(plain.end(), text.begin(), text.begin() + 100);
    plain.push_back('#');
    plain.insert(plain.end(), r.begin() + 1, r.end());
    plain.insert(plain.end(), text.begin() + 200, text.begin() + 300);
    ASSERT_NE(test::deflate_raw(plain, 8), test::deflate_raw(plain, 9));
    const Bytes s = test::deflate_raw(plain, 9);
    auto p = parse(s.data(), s.size());
    ASSERT_TRUE(p);
    const Bytes padded = pad(p->plain);
    bool unproven = false;
    const Params first = detect_unproven(padded.data(), padded.size(), p->blocks, 0, &unproven);
    EXPECT_TRUE(unproven);
    EXPECT_EQ(first.level, 8);
    EXPECT_EQ(detect(padded.data(), padded.size(), p->blocks).level, 9);
    // Level 8 known to mispredict: the next candidate that predicts the
    // samples exactly is the one left to prove, and detection in full
    // proves it instead of racing it against level 8.
    const Params next = detect_unproven(padded.data(), padded.size(), p->blocks, 0, &unproven, {first});
    EXPECT_TRUE(unproven);
    EXPECT_EQ(next.level, 9);
    EXPECT_EQ(detect(padded.data(), padded.size(), p->blocks, 0, {first}), next);
    const auto o = open_in(s.data(), s.size(), size_t{1} << 20);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->side[0] & 15, 9);
}

TEST(ReflateDetect, GreedyLevelsLeftToTheCodingOnManyBlocks) {
    // Word text at levels 1 to 3 and memLevel 1, whose blocks of 127 tokens
    // are many: the middle sample, which greedy levels cannot simulate
    // from its window alone, does not keep them from being left unproven
    // (with detection's run to go on from), and their coding then proves
    // them.
    const Bytes plain = test::words(30000, 7);
    for (int level = 1; level <= 3; ++level) {
        const Bytes s = test::deflate_raw(plain, level, 1);
        auto p = parse(s.data(), s.size());
        ASSERT_TRUE(p);
        ASSERT_GE(p->blocks.size(), 9u);
        const Bytes padded = pad(p->plain);
        bool unproven = false, exact = false;
        Resume resume;
        const Params d =
            detect_unproven(padded.data(), padded.size(), p->blocks, 0, &unproven, {}, &exact, &resume);
        EXPECT_TRUE(unproven) << level;
        EXPECT_TRUE(resume.z.has_value()) << level;
        EXPECT_EQ(d.level, level);
        EXPECT_EQ(d.mem_level, 1);
        uint64_t wrong = 0;
        (void)predict(padded.data(), padded.size(), d, p->blocks.data(), p->blocks.size(), 0, &wrong);
        EXPECT_EQ(wrong, 0u) << level;
        EXPECT_EQ(detect(padded.data(), padded.size(), p->blocks), d) << level;
    }
}

TEST(ReflateDetect, AgainstExhaustiveSample) {
    std::vector<Case> cases;
    // Sanitizer builds take a few short streams of each kind.
    if (zarn::test::kSanitized)
        python_matrix({"small"}, 131, cases);
    else
        python_matrix({"small", "mixed"}, 151, cases);
    // Sanitizer builds take levels 1, 5 and 9.
    if (zarn::test::kSanitized)
        pillow_and_zipfile({"rose"}, {"small"}, 4, cases);
    else
        pillow_and_zipfile({"rose"}, {"small", "__future__.py"}, 1, cases);
    run(cases, false);
}

TEST(ReflateDetectLong, AgainstExhaustiveWhole) {
    std::vector<Case> cases;
    python_matrix({"binary", "mixed", "random", "small", "text", "tiny0", "tiny1", "tiny2", "zeros"}, 1, cases);
    std::vector<std::string> files;
    for (const auto& f : test::files_in(test::fixtures_dir() + "/pyzip")) {
        const std::string n = f.filename().string();
        if (n.rfind("pyzip-1.", 0) == 0) files.push_back(n.substr(8, n.size() - 12));
    }
    ASSERT_GE(files.size(), 8u);
    pillow_and_zipfile({"rose", "gradient", "binary", "text", "logo"}, files, 1, cases);
    run(cases, true);
}

}  // namespace
}  // namespace zarn::reflate::zlib
