// The pickle walk of PyTorch archives and the element widths of their
// entries, on handmade pickles and on checkpoints that torch.save wrote.
#include "torchzip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "bytes.h"
#include "support.h"

namespace zarn::torchzip {
namespace {

using test::Buf;

// Wraps raw opcode and operand bytes so the cases can spell pickles byte by byte.
Buf op(std::initializer_list<uint8_t> b) { return Buf(b); }
// Four-byte little-endian encoding, the operand form used by BINUNICODE lengths and
// LONG_BINGET/LONG_BINPUT indices.
Buf u32le(uint32_t v) {
    Bytes b;
    append_u32le(b, v);
    return b;
}
// BINUNICODE: the 'X' opcode, a four-byte little-endian length, then the bytes, with no
// terminator.
Buf binunicode(const std::string& s) {
    Buf b = {'X'};
    Buf n = u32le(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), n.begin(), n.end());
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
// GLOBAL: the 'c' opcode with module and name each ended by a line feed; a missing line feed must
// make the walk fail.
Buf global(const std::string& module, const std::string& name) { return test::from_string("c" + module + "\n" + name + "\n"); }
Buf cat(std::initializer_list<Buf> parts) { return test::concat(parts); }

// The persistent id of a storage as torch.save writes it: MARK, "storage",
// the class, the key, the location, the element count, TUPLE, BINPERSID.
Buf pid(const std::string& cls, const std::string& key) {
    // 'K', 16 is BININT1 pushing the element count 16, which the walk does not use for the width;
    // the width comes from the class name.
    return cat({op({'('}), binunicode("storage"), global("torch", cls), binunicode(key), binunicode("cpu"),
                op({'K', 16, 't', 'Q'})});
}

const Buf kStart = {0x80, 2, '}', 'q', 0};  // PROTO 2, EMPTY_DICT, BINPUT 0
const Buf kStop = {'.'};

// A failed walk prints "none", and a walk that succeeds with no storages prints "", so the two
// outcomes stay distinct. Pairs print as key:width in the container's order, which the expected
// strings show sorted by key.
std::string summary(const std::optional<Widths>& m) {
    if (!m) return "none";
    std::string s;
    for (const auto& [k, w] : *m) s += (s.empty() ? "" : " ") + k + ":" + std::to_string(w);
    return s;
}

std::string walk(const Buf& p) { return summary(storage_widths(p.data(), p.size())); }

// Each case checks the whole summary. MEMOIZE (0x94) gives indices 0, 1 and 2 to "storage", the
// global and "a", because each takes the memo's current size. APPENDS then closes the MARK frame,
// and BINGET 0, 1, 2 plus TUPLE3 rebuild the record.
TEST(TorchZip, PickleCases) {
    struct Case {
        const char* what;
        Buf pickle;
        std::string want;
    } cases[] = {
        {"one storage", cat({kStart, pid("FloatStorage", "0"), kStop}), "0:4"},
        {"every width", cat({kStart, pid("HalfStorage", "h"), pid("BFloat16Storage", "b"), pid("ShortStorage", "s"),
                             pid("IntStorage", "i"), pid("LongStorage", "l"), pid("DoubleStorage", "d"),
                             pid("ByteStorage", "u"), pid("BoolStorage", "z"), pid("UntypedStorage", "x"), kStop}),
         "b:2 d:8 h:2 i:4 l:8 s:2 u:1 x:1 z:1"},
        {"later record wins", cat({kStart, pid("FloatStorage", "0"), pid("HalfStorage", "0"), kStop}), "0:2"},
        {"no STOP", cat({kStart, pid("FloatStorage", "0")}), "none"},
        {"text opcode", cat({kStart, pid("FloatStorage", "0"), test::from_string("I1\n"), kStop}), "none"},
        {"TUPLE without MARK", cat({kStart, op({'N', 't'}), kStop}), "none"},
        {"TUPLE2 on one value", cat({op({'N', 0x86}), kStop}), "none"},
        {"TUPLE3 in stack order",
         cat({binunicode("storage"), global("torch", "IntStorage"), binunicode("k"), op({0x87, 'Q'}), kStop}), "k:4"},
        {"APPENDS on the first frame", cat({kStart, op({'e'}), kStop}), "none"},
        {"SETITEMS on the first frame", cat({kStart, op({'u'}), kStop}), "none"},
        {"SETITEMS closes a frame", cat({kStart, op({'(', 'N', 'N', 'u'}), kStop}), ""},
        {"BINGET of an unknown index", cat({op({'h', 9, 'j', 1, 2, 3, 4, 'Q'}), kStop}), ""},
        {"persistent id through the memo",
         cat({op({'('}), binunicode("storage"), global("torch", "LongStorage"), binunicode("7"),
              op({'t', 'r', 0, 1, 0, 0, 'j', 0, 1, 0, 0, 'Q'}), kStop}),
         "7:8"},
        {"MEMOIZE numbers by memo size",
         cat({op({'('}), binunicode("storage"), op({0x94}), global("torch", "HalfStorage"), op({0x94}), binunicode("a"),
              op({0x94, 'e', 'h', 0, 'h', 1, 'h', 2, 0x87, 'Q'}), kStop}),
         "a:2"},
        {"STACK_GLOBAL", cat({op({0x80, 4, 0x95, 1, 0, 0, 0, 0, 0, 0, 0, '('}), binunicode("storage"), binunicode("torch"),
                              binunicode("FloatStorage"), op({0x93}), binunicode("w"), op({'t', 'Q'}), kStop}),
         "w:4"},
        {"STACK_GLOBAL of a non-string", cat({op({'('}), binunicode("storage"), op({'N'}), binunicode("FloatStorage"),
                                              op({0x93}), binunicode("w"), op({'t', 'Q'}), kStop}),
         ""},
        {"STACK_GLOBAL on one value", cat({binunicode("torch"), op({0x93}), kStop}), "none"},
        {"GLOBAL without a line feed", cat({test::from_string("ctorch\nFloatStorage")}), "none"},
        {"operand past the end", cat({op({'X', 0xFF, 0, 0, 0, 'a'})}), "none"},
        {"other tuple shapes", cat({kStart, op({'('}), binunicode("storage "), global("torch", "FloatStorage"),
                                    binunicode("0"), op({'t', 'Q', '('}), binunicode("storage"), binunicode("x"),
                                    binunicode("0"), op({'t', 'Q', '('}), binunicode("storage"),
                                    global("torch", "FloatStorage"), op({'t', 'Q'}), kStop}),
         ""},
        {"short strings and bytes",
         cat({op({'U', 7, 's', 't', 'o', 'r', 'a', 'g', 'e', 0x8C, 1, 'q', 'C', 2, 1, 2, 'B', 1, 0, 0, 0, 9, 0x8A, 1, 5,
                  'G', 0, 0, 0, 0, 0, 0, 0, 0, 'J', 0, 0, 0, 0, 'M', 0, 0, 0x88, 0x89, ')', ']', 'a', 'b', 's', 'R',
                  0x81, 'N', 'N'}),
              kStop}),
         ""},
        {"empty", Buf{}, "none"},
    };
    // The case name is streamed into each failure so a mismatch identifies its pickle.
    for (const auto& c : cases) EXPECT_EQ(walk(c.pickle), c.want) << c.what;
    // Only the exact-case class name maps to its width; an unrecognised name yields 1, the same as
    // ByteStorage.
    EXPECT_EQ(width_of("torch.FloatStorage"), 4u);
    EXPECT_EQ(width_of("torch.floatStorage"), 1u);
}

// Pickles that would cost exponential memory, quadratic copying or deep
// recursion if values were copied: the walk stays bounded and fast.
TEST(TorchZip, HostilePicklesStayBounded) {
    // One clock covers all four pickles, so the limit at the end bounds their total time.
    auto t0 = std::chrono::steady_clock::now();
    // Each round pairs the memoised value with itself: 2^200 leaves if copied.
    auto doubling = [](int rounds) {
        // The string is memoised at index 0. Each round fetches it twice, pairs it with TUPLE2
        // (0x86) and stores the pair back at index 0, so nesting depth grows by one per round.
        Buf p = binunicode("x");
        p.insert(p.end(), {'q', 0});
        for (int i = 0; i < rounds; ++i) p.insert(p.end(), {'h', 0, 'h', 0, 0x86, 'q', 0});
        p.push_back('.');
        return p;
    };
    // 200 rounds stay inside the nesting bound and succeed with no storages; 300 exceed it and
    // fail, which places the bound between them.
    EXPECT_EQ(walk(doubling(200)), "");
    EXPECT_EQ(walk(doubling(300)), "none");  // nesting beyond the bound
    // A long chain of one-element tuples.
    Buf chain = {'N'};
    // 200000 TUPLE1 opcodes (0x85) each wrap the previous tuple, so the depth far exceeds the
    // bound and the walk must fail.
    chain.insert(chain.end(), 200000, 0x85);
    chain.push_back('.');
    EXPECT_EQ(walk(chain), "none");
    // A 1 MiB string fetched and joined again and again.
    Buf big = {'X'};
    // A 1 MiB BINUNICODE is memoised. It is then fetched twice and passed to STACK_GLOBAL 5000
    // times, so copying the string on each fetch would move gigabytes.
    Buf n = u32le(1 << 20);
    big.insert(big.end(), n.begin(), n.end());
    big.resize(big.size() + (1 << 20), 'a');
    big.insert(big.end(), {'q', 0});
    for (int i = 0; i < 5000; ++i) big.insert(big.end(), {'h', 0, 'h', 0, 0x93, 'a'});
    big.push_back('.');
    EXPECT_EQ(walk(big), "none");
    // Many frames and memo entries at wild indices.
    Buf wide;
    for (uint32_t i = 0; i < 100000; ++i) {
        // The multiplication wraps modulo 2^32, scattering the LONG_BINPUT indices across the
        // whole 32-bit range. Each iteration also opens a MARK frame that is never closed, and the
        // walk still succeeds.
        Buf idx = u32le(i * 2654435761u);
        wide.insert(wide.end(), {'(', 'N', 'r'});
        wide.insert(wide.end(), idx.begin(), idx.end());
    }
    wide.push_back('.');
    EXPECT_EQ(walk(wide), "");
    // The limit is 60 s under sanitizers and 10 s otherwise.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(test::kSanitized ? 60 : 10));
}

TEST(TorchZip, EntryWidths) {
    // The pickle names storage 0 as float, 1 as byte and 2 as half. The archive is that pickle
    // followed by 8192 zero bytes, and every data entry points into the zero bytes.
    Buf pkl = cat({kStart, pid("FloatStorage", "0"), pid("ByteStorage", "1"), pid("HalfStorage", "2"), kStop});
    const uint64_t p = pkl.size();
    Buf archive = pkl;
    archive.resize(p + 8192, 0);
    // Method 0 is stored; 8 is the zip deflate method. Entry keeps name as a string_view, so the
    // literals it views must outlive it.
    auto e = [](std::string_view name, uint64_t start, uint64_t end, uint64_t method = 0) {
        return Entry{name, start, end, method};
    };
    std::vector<Entry> entries = {
        e("m/data.pkl", 0, p),
        e("m/data/0", p, p + 4096),
        e("m/data/1", p, p + 4096),            // a byte storage
        e("m/data/2", p, p + 4094),            // a whole number of halves
        e("m/data/0", p, p + 4094),            // not of floats
        e("m/data/0", p, p + 60),              // below 64 bytes
        e("m/data/0", p, p + 64),
        e("m/data/0", p, p + 4096, 8),         // compressed
        e("data/0", p, p + 4096),              // no top directory
        e("m/x/data/0", p, p + 4096),          // two directories
        e("m/data/3", p, p + 4096),            // not named by the pickle
        e("m/data/0", p + 10, p),              // start past end
        e("m/data/0", p, p + 8193),            // past the archive
        e("m/data/", p, p + 4096),
        e("m/version", p, p + 2),
    };
    // The result holds one width per entry, in entry order, with 0 wherever no width applies.
    auto w = entry_widths(archive.data(), archive.size(), entries);
    ASSERT_TRUE(w);
    // A width is given only for a stored entry named top/data/key that the pickle declares. The
    // size must be at least 64 bytes and a multiple of the width, and the width must be at least
    // 2. So 4096 float bytes give 4, 4094 half bytes give 2 (2047 halves), and 4094 float bytes
    // give 0.
    EXPECT_EQ(*w, (std::vector<uint64_t>{0, 4, 0, 2, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Where the pickle may be.
    struct Case {
        // Only whether any pickle is found is checked. A compressed pickle is passed over, so a
        // stored one in another directory is used instead.
        std::vector<Entry> list;
        bool found;
    } cases[] = {
        {{}, false},
        {{e("data.pkl", 0, p)}, true},
        {{e("m/data.pkl", 0, p, 8)}, false},
        {{e("m/data.pkl", 0, p, 8), e("n/data.pkl", 0, p)}, true},
        {{e("a/b/data.pkl", 0, p)}, false},
        {{e("m/data.pkl", 0, archive.size() + 1)}, false},
        {{e("m/data.pkl", 5, 4)}, false},
        {{e("m/data.pkl", 0, p - 1)}, false},  // the pickle loses its STOP
        {{e("m/data.pk", 0, p)}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(entry_widths(archive.data(), archive.size(), cases[i].list).has_value(), cases[i].found) << i;
}

// Checkpoints written by torch.save with pickle protocols 2 and 4; the entry
// list and element sizes come from Python's zipfile and torch themselves.
TEST(TorchZip, RealCheckpoints) {
    // ZARN_TEST_DATA is the fixture root passed in at build time.
    const std::string dir = std::string(ZARN_TEST_DATA) + "/weights/";
    std::ifstream in(dir + "torch_expected.txt");
    ASSERT_TRUE(in) << "missing fixture list; run tests/weights/make_fixtures.py";
    std::map<std::string, std::pair<std::vector<Entry>, std::vector<uint64_t>>> files;
    // A deque is used because emplace_back never moves existing elements. A vector could
    // reallocate and leave earlier Entry name views dangling.
    std::deque<std::string> names;  // entries view their names
    std::string line;
    // Each line holds: archive file, entry name, start, end, method, element size. Blank lines and
    // lines beginning with '#' are skipped.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string file, name;
        uint64_t start, end, method, elem;
        ls >> file >> name >> start >> end >> method >> elem;
        const uint64_t len = end - start;
        // This repeats the test's width rule: elem 4 with len 4096 gives 4, elem 1 gives 0, and
        // len 60 gives 0 whatever the element size.
        const uint64_t want = elem >= 2 && len >= 64 && len % elem == 0 ? elem : 0;
        files[file].first.push_back(Entry{names.emplace_back(name), start, end, method});
        files[file].second.push_back(want);
    }
    // The fixtures must describe exactly two archives, written with protocols 2 and 4.
    ASSERT_EQ(files.size(), 2u);
    // Tallies every reported width across both archives, so the lower bounds below confirm each
    // storage kind actually occurred.
    std::map<uint64_t, int> seen;
    for (const auto& [file, v] : files) {
        Buf archive = test::read_file(dir + file);
        ASSERT_FALSE(archive.empty()) << file;
        auto w = entry_widths(archive.data(), archive.size(), v.first);
        ASSERT_TRUE(w) << file;
        EXPECT_EQ(*w, v.second) << file;
        for (uint64_t x : *w) ++seen[x];
    }
    // Float, half and bfloat16 storages give 4, 2 and 2; long and double 8.
    EXPECT_GE(seen[4], 3);
    EXPECT_GE(seen[2], 5);
    EXPECT_GE(seen[8], 2);
}

}  // namespace
}  // namespace zarn::torchzip
