// The zlib simulation and parameter detection: small cases of its rules, and
// the Python zlib corpus, where the simulation at a stream's true parameters
// must predict every token and detection must find parameters that do.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "reflate/corpus.h"
#include "reflate/trees.h"
#include "reflate/zlib.h"

namespace zarn::reflate::zlib {
namespace {

namespace fs = std::filesystem;

// Blocks whose type zlib's size rule predicts wrongly: Huffman-coded blocks
// predicted stored, of which those whose start had left the window by the
// block's end (where zlib cannot send a stored block).
struct TypeMisses {
    uint64_t stored = 0, slid = 0;
    uint64_t stored_slid = 0;  // stored blocks of levels 1-9 whose start had left the window
};

// Wrong predictions over all blocks from the start, without budget.
uint64_t count_all(const Bytes& padded, const Params& p, const std::vector<Block>& blocks,
                   TypeMisses* types = nullptr) {
    Zlib z = Zlib::new_at(padded.data(), padded.size(), p, 0);
    uint32_t pos = 0;
    uint64_t wrong = 0;
    for (const Block& b : blocks) {
        const uint32_t start = pos;
        if (b.kind == BlockKind::Stored) {
            pos = z.stored_walk(pos, pos + static_cast<uint32_t>(b.stored.size()));
            if (types && p.level > 0) types->stored_slid += start < z.base();
            continue;
        }
        for (const Token& t : b.tokens) {
            wrong += !(z.predict(pos) == t);
            pos = z.commit(pos, t);
        }
        if (types && trees::choose(trees::build(b.tokens), pos - start, p.fixed).stored) {
            ++types->stored;
            types->slid += start < z.base();
        }
    }
    return wrong;
}

Params true_params(const test::ZlibStream& s) {
    Params p;
    p.level = static_cast<uint8_t>(s.level);
    p.mem_level = static_cast<uint8_t>(s.mem);
    p.window_bits = static_cast<uint8_t>(s.wbits);
    p.filtered = s.strategy == test::Z_FILTERED_;
    p.fixed = s.strategy == test::Z_FIXED_;
    return p;
}

std::string describe(const std::string& input, const test::ZlibStream& s) {
    return input + " level " + std::to_string(s.level) + " wbits " + std::to_string(s.wbits) + " mem " +
           std::to_string(s.mem) + " strategy " + std::to_string(s.strategy);
}

Params at_level(uint8_t level, bool filtered = false) {
    Params p;
    p.level = level;
    p.filtered = filtered;
    return p;
}

// The predictions along a token list, each committed as predicted.
std::vector<Token> run_own(const Bytes& plain, const Params& p) {
    const Bytes padded = pad(plain);
    Zlib z = Zlib::new_at(padded.data(), padded.size(), p, 0);
    std::vector<Token> out;
    for (uint32_t pos = 0; pos < plain.size();) {
        out.push_back(z.predict(pos));
        pos = z.commit(pos, out.back());
    }
    return out;
}

TEST(ReflateZlib, SelectionRules) {
    // Under 3 bytes, and at level 0, every prediction is a literal.
    for (const Bytes& b : {Bytes{}, Bytes{'a'}, Bytes{'a', 'a'}})
        for (uint8_t level : {0, 1, 6, 9})
            for (const Token& t : run_own(b, at_level(level))) EXPECT_FALSE(t.is_match());
    for (const Token& t : run_own(Bytes(1000, 'x'), at_level(0))) EXPECT_FALSE(t.is_match());

    // A run is matched at distance 1 once the chain holds a position past
    // window offset 0 (offset 0 is never a candidate).
    auto run = run_own(Bytes(20, 'x'), at_level(6));
    ASSERT_GE(run.size(), 2u);
    EXPECT_EQ(run[0], Token::literal('x'));
    EXPECT_EQ(run[1], Token::literal('x'));
    EXPECT_EQ(run[2], Token::match(18, 1));

    // Strings at window offset 0 are never candidates: the inputs below
    // start with a byte that is not repeated.
    // A 4-byte repeat: predicted, except with the filtered flag at the lazy
    // levels, where matches of 5 bytes or less are not taken.
    Bytes four = {'#', 'p', 'q', 'r', 's', 'A', 'B', 'p', 'q', 'r', 's', 'C', 'D'};
    auto count_matches = [](const std::vector<Token>& t) {
        return std::count_if(t.begin(), t.end(), [](const Token& x) { return x.is_match(); });
    };
    EXPECT_EQ(count_matches(run_own(four, at_level(6))), 1);
    EXPECT_EQ(count_matches(run_own(four, at_level(6, true))), 0);
    EXPECT_EQ(count_matches(run_own(four, at_level(2, true))), 1);

    // A 3-byte match more than 4096 bytes back: only the greedy levels take it.
    Bytes far = {'#', 'z', 'k', 'w'};
    for (int i = 0; i < 5000; ++i) far.push_back(static_cast<uint8_t>('0' + i % 7 + (i / 7) % 3 * 10));
    far.insert(far.end(), {'z', 'k', 'w', '#'});
    auto ends_with_match = [&](const Params& p) {
        for (const Token& t : run_own(far, p))
            if (t.is_match() && t.dist() > 4096) return true;
        return false;
    };
    EXPECT_TRUE(ends_with_match(at_level(1)));
    EXPECT_FALSE(ends_with_match(at_level(6)));

    // Lazy: a longer match one position on defers the match as a literal.
    Bytes lazy;
    for (const char* s : {"#abcXbcdefgh", "..", "abc", "defgh"}) lazy.insert(lazy.end(), s, s + std::strlen(s));
    auto t6 = run_own(lazy, at_level(6));
    auto t1 = run_own(lazy, at_level(1));
    // Greedy takes "abc" at position 14; lazy waits for "bcdefgh" one later.
    EXPECT_EQ(t1[14], Token::match(3, 13));
    EXPECT_EQ(t6[14], Token::literal('a'));
    EXPECT_EQ(t6[15], Token::match(7, 10));

    // A 259 mark advances by 258 bytes.
    const Bytes padded = pad(Bytes(300, 'y'));
    Zlib z = Zlib::new_at(padded.data(), padded.size(), at_level(6), 0);
    EXPECT_EQ(z.commit(1, Token::match(259, 1)), 259u);
}

// The committed Python zlib streams: every token predicted at the true
// parameters, and detection finds parameters that predict them too.
TEST(ReflateZlib, CommittedStreams) {
    const std::string dir = std::string(ZARN_TEST_DATA) + "/reflate/";
    struct Case {
        const char* file;
        Params params;
    };
    const Case cases[] = {{"small.zlib-9-w10-m3-filtered.raw", {true, false, 9, 3, 10}},
                          {"small.zlib-1-w15-m1.raw", {false, false, 1, 1, 15}}};
    for (const Case& c : cases) {
        const auto f = zarn::test::read_file(dir + c.file);
        auto p = parse(f.data(), f.size());
        ASSERT_TRUE(p) << c.file;
        const Bytes padded = pad(p->plain);
        EXPECT_EQ(count_all(padded, c.params, p->blocks), 0u) << c.file;
        const Params d = detect(padded.data(), padded.size(), p->blocks);
        EXPECT_EQ(count_all(padded, d, p->blocks), 0u) << c.file;
    }
}

TEST(ReflateZlib, DetectionFromBlocks) {
    // Window bits from the largest distance.
    for (auto [d, w] : {std::pair{250u, 9}, {251u, 10}, {16122u, 14}, {16123u, 15}}) {
        Bytes plain(d + 3, 'q');
        Block b;
        b.kind = BlockKind::Fixed;
        b.final = true;
        for (unsigned i = 0; i < d; ++i) b.tokens.push_back(Token::literal('q'));
        b.tokens.push_back(Token::match(3, static_cast<uint16_t>(d)));
        const Bytes padded = pad(plain);
        const Params p = detect(padded.data(), padded.size(), {b});
        EXPECT_EQ(p.window_bits, w) << d;
        EXPECT_TRUE(p.fixed);
    }
    // Stored blocks only: the defaults.
    Block s;
    s.final = true;
    s.stored = Bytes(100, 'r');
    const Bytes padded = pad(s.stored);
    const Params p = detect(padded.data(), padded.size(), {s});
    EXPECT_EQ(p, (Params{false, false, 6, 8, 9}));
    // A full non-final block of 127 tokens names memLevel 1.
    Bytes plain;
    Block full, last;
    full.kind = last.kind = BlockKind::Dynamic;
    last.final = true;
    for (int i = 0; i < 127; ++i) {
        plain.push_back(static_cast<uint8_t>(i));
        full.tokens.push_back(Token::literal(static_cast<uint8_t>(i)));
    }
    plain.push_back(1);
    last.tokens.push_back(Token::literal(1));
    const Bytes padded2 = pad(plain);
    EXPECT_EQ(detect(padded2.data(), padded2.size(), {full, last}).mem_level, 1);
}

TEST(ReflateZlib, PythonStreamsPredictedAtTrueParameters) {
    const std::string dir = test::fixtures_dir() + "/zlib";
    ASSERT_TRUE(fs::is_directory(dir)) << "no reflate corpus in " << dir << ": run tests/reflate/fixtures.sh";
    // Every parameter set of the corpus is covered by some input: a stride
    // that does not divide the count of parameter sets shifts from input to
    // input. Detection, which tries up to 144 candidates, runs on fewer.
    const size_t stride = zarn::test::long_run() ? 1 : zarn::test::kSanitized ? 31 : 3;
    const size_t detect_stride = 5;
    size_t input = 0;
    size_t streams = 0, tokens = 0, failed = 0, detected = 0, mem_known = 0;
    TypeMisses types;
    // By true level: streams whose detection samples kept wrong predictions,
    // and their wrong predictions over the whole stream at the detected parameters.
    std::map<int, size_t> sample_misses, whole_misses;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto pack = test::read_pack(e.path().string());
        ASSERT_TRUE(pack);
        ++input;
        for (size_t i = input % stride; i < pack->size(); i += stride) {
            const auto& s = (*pack)[i];
            if (s.strategy == test::Z_RLE_ || s.strategy == test::Z_HUFFMAN_ONLY_) continue;
            auto p = parse(s.stream.data(), s.stream.size());
            ASSERT_TRUE(p);
            const Bytes padded = pad(p->plain);
            const uint64_t wrong = count_all(padded, true_params(s), p->blocks, &types);
            ++streams;
            for (const Block& b : p->blocks) tokens += b.tokens.size();
            const std::string what = describe(e.path().stem().string(), s);
            if (wrong) {
                if (++failed <= 10) ADD_FAILURE() << what << ": " << wrong << " wrong";
            }

            // Detection: the true memLevel whenever a full block that does
            // not end the stream shows it; on its samples no more wrong
            // predictions than the true parameters (in the detected window),
            // unless it stopped early below 1 %.
            if ((i / stride) % detect_stride != input % detect_stride) continue;
            const Params d = detect(padded.data(), padded.size(), p->blocks);
            ++detected;
            std::vector<uint32_t> starts(p->blocks.size() + 1, 0);
            for (size_t k = 0; k < p->blocks.size(); ++k)
                starts[k + 1] = starts[k] + static_cast<uint32_t>(plain_len(p->blocks[k]));
            auto sample = [&](const Params& q) {
                uint64_t c = mismatches(Zlib::new_at(padded.data(), padded.size(), q, 0), p->blocks, starts, 0, UINT64_MAX);
                if (p->blocks.size() >= 9) {
                    const size_t mid = p->blocks.size() / 2;
                    c += mismatches(Zlib::new_at(padded.data(), padded.size(), q, starts[mid]), p->blocks, starts, mid,
                                    UINT64_MAX);
                }
                return c;
            };
            const uint64_t c = sample(d);
            Params t = true_params(s);
            t.window_bits = d.window_bits;
            const uint64_t c_true = sample(t);
            EXPECT_TRUE(c <= c_true || c * 100 < 8192) << what << ": " << c << " against " << c_true;
            if (c > 0) {
                ++sample_misses[s.level];
                whole_misses[s.level] += count_all(padded, d, p->blocks);
            }
            const size_t full = (size_t{1} << (s.mem + 6)) - 1;
            bool shows_mem = false;
            for (const Block& b : p->blocks)
                shows_mem |= !b.final && b.kind != BlockKind::Stored && b.tokens.size() == full;
            if (shows_mem) {
                ++mem_known;
                EXPECT_EQ(d.mem_level, s.mem) << what;
            }
        }
    }
    std::printf("%zu streams, %zu tokens, %zu streams with wrong predictions; %zu detected (%zu with a full block)\n",
                streams, tokens, failed, detected, mem_known);
    // Every Huffman-coded block that the size rule calls stored began before
    // zlib's window when it ended.
    std::printf("Huffman-coded blocks predicted stored: %llu, of which started before the window: %llu\n",
                static_cast<unsigned long long>(types.stored), static_cast<unsigned long long>(types.slid));
    EXPECT_EQ(types.stored, types.slid);
    // Stored blocks that began there too: a window rule would not explain them.
    std::printf("stored blocks of levels 1-9 that started before the window at their end: %llu\n",
                static_cast<unsigned long long>(types.stored_slid));
    std::printf("detection samples not predicted exactly, by level (streams / wrong tokens over the whole streams):");
    for (const auto& [l, n] : sample_misses) std::printf(" %d: %zu/%zu", l, n, whole_misses[l]);
    std::printf("\n");
}

// Producers that are not zlib: how many tokens the best detected parameters
// mispredict. Nothing is asserted on the counts (the next stage codes these
// producers' differences); the table goes to the report.
TEST(ReflateZlib, OtherProducersMispredictions) {
    const std::string root = test::fixtures_dir();
    ASSERT_TRUE(fs::is_directory(root + "/tools")) << "no reflate corpus in " << root << ": run tests/reflate/fixtures.sh";
    struct Tally {
        size_t streams = 0, tokens = 0, wrong = 0;
    };
    std::map<std::string, Tally> by;
    auto run = [&](const std::string& who, const uint8_t* data, size_t len) -> size_t {
        auto p = parse(data, len);
        EXPECT_TRUE(p) << who;
        if (!p) return 0;
        const Bytes padded = pad(p->plain);
        const Params d = detect(padded.data(), padded.size(), p->blocks);
        Tally& t = by[who];
        ++t.streams;
        for (const Block& b : p->blocks) t.tokens += b.tokens.size();
        t.wrong += count_all(padded, d, p->blocks);
        return p->consumed;
    };
    // The larger inputs at every level of gzip, zip and pigz (one level
    // each in sanitizer builds), every 4th manual page, the jars' entries.
    const std::vector<std::string> inputs = {"text", "binary", "mixed"};
    for (const std::string tool : {"gzip", "zip", "pigz"}) {
        for (int level = 1; level <= 9; level += zarn::test::kSanitized ? 9 : 1) {
            for (const auto& in : inputs) {
                const std::string path = root + "/tools/" + tool + "-" + std::to_string(level) + "." + in +
                                         (tool == "zip" ? ".zip" : ".gz");
                const auto f = zarn::test::read_file(path);
                const auto body = tool == "zip" ? test::zip_body(f) : test::gzip_body(f);
                ASSERT_TRUE(body) << path;
                run(tool, f.data() + *body, f.size() - *body);
            }
        }
    }
    size_t k = 0;
    for (const auto& e : fs::directory_iterator(root + "/man")) {
        if (k++ % (zarn::test::kSanitized ? 20 : 4)) continue;
        const auto f = zarn::test::read_file(e.path().string());
        const auto body = test::gzip_body(f);
        ASSERT_TRUE(body) << e.path();
        run("man (gzip -9)", f.data() + *body, f.size() - *body);
    }
    if (fs::is_directory(root + "/jar")) {
        for (const auto& e : fs::directory_iterator(root + "/jar")) {
            const auto f = zarn::test::read_file(e.path().string());
            test::for_each_jar_entry(f, zarn::test::kSanitized ? 2u : 40u, [&](const uint8_t* d, size_t n) {
                return run("jar", d, n);
            });
        }
    }
    ASSERT_GE(by["gzip"].streams, 3u);
    std::printf("%-16s %8s %10s %10s %8s\n", "producer", "streams", "tokens", "wrong", "wrong %");
    for (const auto& [who, t] : by)
        std::printf("%-16s %8zu %10zu %10zu %8.2f\n", who.c_str(), t.streams, t.tokens, t.wrong,
                    t.tokens ? 100.0 * static_cast<double>(t.wrong) / static_cast<double>(t.tokens) : 0.0);
}

}  // namespace
}  // namespace zarn::reflate::zlib
