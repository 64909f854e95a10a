// Tensor discovery over generated GGUF and safetensors files, and the quick
// model-file test.
#include "weights/parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>

#include "support.h"
#include "weights/gguf_builder.h"
#include "weights/model_file.h"

namespace zarn::weights::parse {
namespace {

using test::Gguf;
using K = kinds::RegionKind;

// A width of 0 leaves params empty, which is how a Planes spec without a width is built.
kinds::Spec spec(K kind, uint8_t width = 0) {
    kinds::Spec s;
    s.kind = static_cast<uint8_t>(kind);
    if (width) s.params = {width};
    return s;
}

// Gives nullopt when the file is refused, and an empty list when it is accepted with no regions.
std::optional<std::vector<Cand>> run(const Bytes& f) { return candidates(f.data(), f.size()); }

// Four little-endian bytes, the raw form of a u32, i32 or f32 value.
Bytes value_u32(uint32_t v) {
    Bytes b;
    append_u32le(b, v);
    return b;
}

// An array of `depth` nested arrays around `count` elements of `inner`
// (fixed-size values given raw per element, or strings).
Bytes nested_array(int depth, uint32_t inner, uint64_t count, const Bytes& element) {
    // Depth 1 is the innermost array: element type, u64 count, and `count` copies of the element.
    // Each further level wraps it in an array holding one array, so depth 2 gives kArray, 1, then
    // the depth-1 bytes.
    Bytes b;
    if (depth == 1) {
        append_u32le(b, inner);
        append_u64le(b, count);
        for (uint64_t i = 0; i < count; ++i) b.insert(b.end(), element.begin(), element.end());
        return b;
    }
    append_u32le(b, test::kArray);
    append_u64le(b, 1);
    Bytes in = nested_array(depth - 1, inner, count, element);
    b.insert(b.end(), in.begin(), in.end());
    return b;
}

Bytes string_value(const std::string& s) {
    Bytes b;
    Gguf::str(b, s);
    return b;
}

TEST(WeightParse, GgufEveryKind) {
    // Sizes follow the element counts: f32 {1024, 2} is 2048 * 4 = 8192, 8192 q4_0 elements are
    // 256 blocks of 18 = 4608, and 4096 q8_0 elements are 128 blocks of 34 = 4352. Types q8_1 and
    // q2_k give no region. Neither do q4_0 rows of 100 elements, a 1023-element f32 of 4092 bytes,
    // or an empty tensor.
    struct T {
        const char* name;
        std::vector<uint64_t> dims;
        uint32_t type;
        uint64_t bytes;  // 0: no region expected
        kinds::Spec spec;
    } tensors[] = {
        {"f32", {1024, 2}, 0, 8192, spec(K::Planes, 4)},
        {"f16", {4096}, 1, 8192, spec(K::F16)},
        {"q4_0", {8192}, 2, 4608, spec(K::Q4_0)},
        {"q4_1", {8192}, 3, 5120, spec(K::Q4_1)},
        {"q5_0", {8192}, 6, 5632, spec(K::Q5_0)},
        {"q5_1", {8192}, 7, 6144, spec(K::Q5_1)},
        {"q8_0", {4096}, 8, 4352, spec(K::Q8_0)},
        {"q8_1", {4096}, 9, 0, {}},
        {"q2_k", {256, 32}, 10, 0, {}},
        {"q4_k", {256, 32}, 12, 4608, spec(K::Q4_K)},
        {"q5_k", {256, 32}, 13, 5632, spec(K::Q5_K)},
        {"q6_k", {256, 32}, 14, 6720, spec(K::Q6_K)},
        {"iq4_nl", {8192}, 20, 4608, spec(K::IQ4_NL)},
        {"iq4_xs", {256, 32}, 23, 4352, spec(K::IQ4_XS)},
        {"i8", {4096}, 24, 4096, spec(K::Bytes)},
        {"i16", {2048}, 25, 4096, spec(K::Planes, 2)},
        {"i32", {1024}, 26, 4096, spec(K::Planes, 4)},
        {"i64", {512}, 27, 4096, spec(K::Planes, 8)},
        {"f64", {512}, 28, 4096, spec(K::Planes, 8)},
        {"bf16", {2048, 1, 1, 1, 1, 1, 1, 1}, 30, 4096, spec(K::Bf16)},
        {"mxfp4", {8192}, 39, 4352, spec(K::MXFP4)},
        {"q4_0 rows of 100", {100, 32}, 2, 0, {}},
        {"too small", {1023}, 0, 0, {}},
        {"empty", {0, 5}, 0, 0, {}},
    };
    // Unsupported and unaligned tensors still take space in the data.
    auto size_of = [](const T& t) -> uint64_t { return t.bytes ? t.bytes : 4096; };

    // Versions 3 and 2 are both accepted with the same content.
    for (uint32_t version : {3u, 2u}) {
        Gguf g;
        g.version = version;
        // Metadata of every value type, nested arrays and a large token list.
        g.kv_raw("u8", test::kU8, {7});
        g.kv_raw("i8", test::kI8, {0xF9});
        g.kv_raw("u16", test::kU16, {1, 2});
        g.kv_raw("i16", test::kI16, {1, 2});
        g.kv_raw("u32", test::kU32, value_u32(5));
        g.kv_raw("i32", test::kI32, value_u32(5));
        g.kv_raw("f32", test::kF32, value_u32(0x3F800000));
        g.kv_raw("bool", test::kBool, {1});
        g.kv_raw("general.name", test::kString, string_value("tiny"));
        g.kv_raw("u64", test::kU64, Bytes(8, 1));
        g.kv_raw("i64", test::kI64, Bytes(8, 2));
        g.kv_raw("f64", test::kF64, Bytes(8, 3));
        // Four levels of string arrays, the deepest the header cases accept.
        g.kv_raw("nested", test::kArray, nested_array(4, test::kString, 3, string_value("abc")));
        Bytes tokens;
        append_u32le(tokens, test::kString);
        append_u64le(tokens, 20000);
        // 20000 tokens plus 20000 scores make the metadata large, so the tensor infos sit far from
        // the file start.
        for (int i = 0; i < 20000; ++i) Gguf::str(tokens, "tok" + std::to_string(i));
        g.kv_raw("tokenizer.ggml.tokens", test::kArray, tokens);
        g.kv_raw("scores", test::kArray, nested_array(1, test::kF32, 20000, value_u32(0)));
        // The key and g.align carry the same 64, so the parser's data start matches
        // g.data_start().
        g.kv_u32("general.alignment", 64);
        g.align = 64;

        uint64_t off = 0;
        std::vector<std::pair<uint64_t, const T*>> placed;
        for (const auto& t : tensors) {
            g.tensor(t.name, t.dims, t.type, off);
            placed.push_back({off, &t});
            // Each next offset rounds up to 64. After the 8192-byte f32 at 0 it is 8192; after the
            // 4608-byte q4_0 at 16384 it is 20992.
            off = (off + size_of(t) + 63) / 64 * 64;
        }
        // Needs 8192 bytes where only 4096 follow, so it is dropped while the file is still
        // accepted.
        g.tensor("past the end", {2048}, 0, off);  // 8192 bytes, only 4096 there
        Bytes f = g.build(off + 4096);

        std::vector<Cand> want;
        for (auto [o, t] : placed)
            if (t->bytes) want.push_back(Cand{t->spec, g.data_start() + o, t->bytes});
        auto got = run(f);
        ASSERT_TRUE(got) << version;
        ASSERT_EQ(got->size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i], want[i]) << i;
        EXPECT_TRUE(is_model_file(f.data(), f.size()));
    }
}

TEST(WeightParse, GgufHeaderCases) {
    // Alignment 0 and anything above 1 MiB refuse the file; 96 shows no power of two is required.
    // A 0 refuses even when a valid key follows, but of two valid keys the later one applies. A
    // u64-typed key is ignored, leaving 32. Strings nest four array levels and u8 five. An unknown
    // element type passes only in an empty array. A string past the end, an overflowing byte
    // count, or a string count above an eighth of the length refuses the file.
    struct Case {
        const char* what;
        void (*add)(Gguf&);
        uint64_t align;  // expected data alignment; 0: none
    } cases[] = {
        {"no alignment key", [](Gguf&) {}, 32},
        {"alignment 1", [](Gguf& g) { g.kv_u32("general.alignment", 1); }, 1},
        {"alignment 1 MiB", [](Gguf& g) { g.kv_u32("general.alignment", 1048576); }, 1048576},
        {"alignment 96", [](Gguf& g) { g.kv_u32("general.alignment", 96); }, 96},
        {"alignment 0", [](Gguf& g) { g.kv_u32("general.alignment", 0); }, 0},
        {"alignment 1 MiB + 1", [](Gguf& g) { g.kv_u32("general.alignment", 1048577); }, 0},
        {"later key wins",
         [](Gguf& g) {
             g.kv_u32("general.alignment", 0);
             g.kv_u32("general.alignment", 64);
         },
         0},
        {"later key wins, valid first",
         [](Gguf& g) {
             g.kv_u32("general.alignment", 128);
             g.kv_u32("general.alignment", 64);
         },
         64},
        {"alignment as u64 ignored", [](Gguf& g) { g.kv_raw("general.alignment", test::kU64, Bytes{64, 0, 0, 0, 0, 0, 0, 0}); },
         32},
        {"four nested arrays of strings",
         [](Gguf& g) { g.kv_raw("a", test::kArray, nested_array(4, test::kString, 2, string_value("x"))); }, 32},
        {"five nested arrays of strings",
         [](Gguf& g) { g.kv_raw("a", test::kArray, nested_array(5, test::kString, 2, string_value("x"))); }, 0},
        {"five nested arrays of u8", [](Gguf& g) { g.kv_raw("a", test::kArray, nested_array(5, test::kU8, 3, {1})); },
         32},
        {"six nested arrays of u8", [](Gguf& g) { g.kv_raw("a", test::kArray, nested_array(6, test::kU8, 3, {1})); },
         0},
        {"array of unknown type, empty", [](Gguf& g) { g.kv_raw("a", test::kArray, nested_array(1, 13, 0, {})); }, 32},
        {"array of unknown type, one", [](Gguf& g) { g.kv_raw("a", test::kArray, nested_array(1, 13, 1, {1})); }, 0},
        {"unknown value type", [](Gguf& g) { g.kv_raw("a", 13, {}); }, 0},
        {"string past the end", [](Gguf& g) { g.kv_raw("a", test::kString, Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}); },
         0},
        {"huge fixed array",
         [](Gguf& g) {
             Bytes b;
             append_u32le(b, test::kU64);
             append_u64le(b, uint64_t{1} << 61);  // times 8 overflows
             g.kv_raw("a", test::kArray, b);
         },
         0},
        {"string array count above length / 8",
         [](Gguf& g) {
             Bytes b;
             append_u32le(b, test::kString);
             append_u64le(b, uint64_t{1} << 40);
             g.kv_raw("a", test::kArray, b);
         },
         0},
    };
    for (const auto& c : cases) {
        Gguf g;
        c.add(g);
        // Refused cases still build with 32, so the file differs from a valid one only by the
        // added keys.
        g.align = c.align ? c.align : 32;
        g.tensor("w", {2048}, 0, 0);
        Bytes f = g.build(8192);
        auto got = run(f);
        if (!c.align) {
            EXPECT_FALSE(got) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what;
        ASSERT_EQ(got->size(), 1u) << c.what;
        // One f32 tensor of 2048 elements: a 4-byte Planes region of 8192 bytes at the data start.
        EXPECT_EQ((*got)[0], (Cand{spec(K::Planes, 4), g.data_start(), 8192})) << c.what;
    }
}

TEST(WeightParse, GgufTensorInfoCases) {
    auto one = [](std::vector<uint64_t> dims) {
        Gguf g;
        g.tensor("w", dims, 0, 0);
        return run(g.build(8192));
    };
    // No dimensions or nine refuse the file; eight are accepted.
    EXPECT_FALSE(one({}));
    EXPECT_FALSE(one({1, 1, 1, 1, 1, 1, 1, 1, 2048}));
    EXPECT_EQ(one({1, 1, 1, 1, 1, 1, 1, 2048})->size(), 1u);
    // 2^32 * 2^32 overflows 64 bits and refuses the file. A zero dimension gives an accepted file
    // with no region, even beside two 2^40 dimensions.
    EXPECT_FALSE(one({uint64_t{1} << 32, uint64_t{1} << 32}));  // element count overflows
    EXPECT_EQ(one({0, uint64_t{1} << 40, uint64_t{1} << 40})->size(), 0u);  // zero times anything

    // Two tensors of 4096 bytes or more overlapping by one byte: none; when
    // one of them is too small it is dropped first.
    for (uint64_t second : {2048u, 1000u}) {
        Gguf g;
        g.tensor("a", {2048}, 0, 0);
        // b starts at 8191, one byte inside a's 8192 bytes. With 1000 elements b is only 4000
        // bytes, so it is dropped and a remains.
        g.tensor("b", {second}, 0, 8191);
        auto got = run(g.build(8191 + second * 4));
        if (second == 2048) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), 1u);
        }
    }
    // Touching regions are fine; the list comes sorted by offset.
    Gguf g;
    // Listed in reverse; b is an F16 of 4096 bytes starting right where a's 8192 bytes end.
    g.tensor("b", {2048}, 1, 8192);
    g.tensor("a", {2048}, 0, 0);
    auto got = run(g.build(12288));
    ASSERT_TRUE(got && got->size() == 2);
    EXPECT_EQ((*got)[0].offset, g.data_start());
    EXPECT_EQ((*got)[1], (Cand{spec(K::F16), g.data_start() + 8192, 4096}));
    // Offset plus data start overflowing leaves the tensor out.
    Gguf h;
    h.tensor("w", {2048}, 0, UINT64_MAX - 10);
    EXPECT_EQ(run(h.build(8192))->size(), 0u);
    // No tensors at all.
    EXPECT_EQ(run(Gguf{}.build(65536))->size(), 0u);
    // Counts above length / 8 are refused before reading.
    Bytes big = Gguf{}.build(100);
    // Byte 8 holds the GGUF tensor count, right after the four-byte magic and the four-byte
    // version.
    store_u64le(&big[8], big.size() / 8 + 1);
    EXPECT_FALSE(run(big));
    // Truncated anywhere inside the header: none.
    Gguf t;
    t.kv_raw("general.name", test::kString, string_value("abc"));
    t.tensor("w", {2048}, 0, 0);
    // No data, so every cut below falls inside the header.
    Bytes full = t.build(0);
    // The first 24 bytes are magic, version and the two counts; every cut from there to the
    // header's end is refused.
    for (size_t cut = 24; cut < t.header_len(); ++cut) {
        Bytes part(full.begin(), full.begin() + cut);
        EXPECT_FALSE(run(part)) << cut;
    }
}

TEST(WeightParse, GgufVersions) {
    // Versions 0, 1, 4 and 5 are refused both by the tensor scan and by the quick check.
    for (uint32_t v : {0u, 1u, 4u, 5u}) {
        Gguf g;
        g.version = v;
        g.tensor("w", {2048}, 0, 0);
        Bytes f = g.build(8192);
        EXPECT_FALSE(run(f)) << v;
        EXPECT_FALSE(is_model_file(f.data(), f.size())) << v;
    }
}

TEST(WeightParse, Safetensors) {
    // An 8-byte little-endian header length, the JSON header, then `data` bytes of value 1.
    auto file = [](const std::string& header, size_t data) {
        Bytes f;
        append_u64le(f, header.size());
        f.insert(f.end(), header.begin(), header.end());
        f.resize(f.size() + data, 1);
        return f;
    };
    // a spans 4099 bytes and trims to 4096, while b spans 4095 and gives no region. d (BF16) spans
    // 4097 and trims to 4096, and g (I64) spans 8192. F8_E5M2 and h's lowercase bf16 are listed as
    // Bytes, and __metadata__ gives no tensor.
    std::string h = R"({"a":{"dtype":"F32","data_offsets":[0,4099]},"b":{"dtype":"I8","data_offsets":[4099,8194]},)"
                    R"("c":{"dtype":"F8_E5M2","data_offsets":[8194,12290]},"d":{"dtype":"BF16","data_offsets":[12290,16387]},)"
                    R"("e":{"dtype":"F16","data_offsets":[16387,20483]},"f":{"dtype":"U16","data_offsets":[20483,24579]},)"
                    R"("g":{"dtype":"I64","data_offsets":[24579,32771]},"h":{"dtype":"bf16","data_offsets":[32771,36867]},)"
                    R"("__metadata__":{"format":"pt"}})";
    Bytes f = file(h, 36867);
    // Data offsets count from the end of the header: 8 length bytes plus the JSON.
    const uint64_t d = h.size() + 8;
    auto got = run(f);
    ASSERT_TRUE(got);
    std::vector<Cand> want = {
        {spec(K::Planes, 4), d, 4096},       {spec(K::Bytes), d + 8194, 4096},
        {spec(K::Bf16), d + 12290, 4096},    {spec(K::F16), d + 16387, 4096},
        {spec(K::Planes, 2), d + 20483, 4096}, {spec(K::Planes, 8), d + 24579, 8192},
        {spec(K::Bytes), d + 32771, 4096},
    };
    EXPECT_EQ(*got, want);  // "b" has 4095 bytes: no region
    // An empty header is accepted with no regions. Spans that overlap, 8996 falling below a's end
    // at 9000, refuse the file.
    EXPECT_EQ(run(file("{}", 70000))->size(), 0u);
    EXPECT_FALSE(run(file(R"({"a":{"dtype":"F32","data_offsets":[0,9000]},"b":{"dtype":"F32","data_offsets":[8996,20000]}})",
                          20000)));
}

TEST(WeightParse, CandTrimsToUnits) {
    // 4099 bytes trim to 4096, a whole number of 4-byte units.
    EXPECT_EQ(*cand(10, 4099, spec(K::Planes, 4)), (Cand{spec(K::Planes, 4), 10, 4096}));
    // Q8_0 units are 34 bytes, so 33 bytes hold none and 35 keep 34.
    EXPECT_FALSE(cand(10, 33, spec(K::Q8_0)));
    EXPECT_EQ(cand(10, 35, spec(K::Q8_0))->len, 34u);
    EXPECT_FALSE(cand(0, 100, spec(K::Planes)));  // no width: no unit
}

TEST(WeightParse, IsModelFile) {
    // Left uninitialised, so that the 100 MiB cases touch only the pages
    // the test reads.
    auto st = [](uint64_t n, size_t len, uint8_t b8) {
        std::unique_ptr<uint8_t[]> f(new uint8_t[len]);
        store_u64le(f.get(), n);
        if (len > 8) f[8] = b8;
        return is_model_file(f.get(), len);
    };
    // A buffer of only the length word fails. The header length must be at least 2 and fit the
    // buffer (3 does not fit in 10 bytes), and the header must start with '{'. The length must
    // also be at most 100 MiB: 104857600 passes, 104857601 fails.
    EXPECT_FALSE(st(2, 8, '{'));
    EXPECT_FALSE(st(1, 10, '{'));
    EXPECT_TRUE(st(2, 10, '{'));
    EXPECT_FALSE(st(2, 10, ' '));
    EXPECT_FALSE(st(3, 10, '{'));
    EXPECT_TRUE(st(104857600, 104857608, '{'));
    EXPECT_FALSE(st(104857601, 104857609, '{'));
    EXPECT_FALSE(st(UINT64_MAX, 16, '{'));
    // GGUF magic and version 3, padded to 24 bytes; one byte fewer is refused.
    Bytes g = {'G', 'G', 'U', 'F', 3, 0, 0, 0};
    g.resize(24, 0);
    EXPECT_TRUE(is_model_file(g.data(), g.size()));
    EXPECT_FALSE(is_model_file(g.data(), 23));
}


// Files made from gnubg's trained weights: a GGUF with F32, F16, BF16 and
// quantised Q8_0 and Q4_K tensors, and a safetensors file. The regions
// listed must be those the generator placed, and their real units split and
// rebuild exactly.
TEST(WeightParse, RealFiles) {
    const std::string dir = std::string(ZARN_TEST_DATA) + "/weights/";
    Bytes g = test::read_file(dir + "gnubg.gguf");
    // Each line of the list reads kind, offset and length; blank lines and lines starting with '#'
    // are skipped.
    std::ifstream in(dir + "gguf_expected.txt");
    ASSERT_TRUE(!g.empty() && in) << "missing fixture; run tests/weights/make_fixtures.py";
    std::vector<std::tuple<int, uint64_t, uint64_t>> want;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        int kind;
        uint64_t off, len;
        ls >> kind >> off >> len;
        want.emplace_back(kind, off, len);
    }
    auto got = run(g);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Cand& c = (*got)[i];
        EXPECT_EQ(c.spec.kind, std::get<0>(want[i]));
        EXPECT_EQ(c.offset, std::get<1>(want[i]));
        EXPECT_EQ(c.len, std::get<2>(want[i]));
        auto lay = kinds::layout(c.spec);
        ASSERT_TRUE(lay);
        std::vector<Bytes> streams(lay->size());
        // Splitting and rebuilding over whole units must reproduce the region's bytes exactly.
        kinds::split(c.spec, g.data() + c.offset, c.len, streams);
        std::vector<const uint8_t*> p;
        for (const auto& st : streams) p.push_back(st.data());
        Bytes back(c.len);
        kinds::rebuild(c.spec, p.data(), c.len / c.spec.unit_bytes(), back.data());
        EXPECT_TRUE(std::equal(back.begin(), back.end(), g.begin() + c.offset)) << i;
    }
    // Cutting the file inside its header refuses it, cutting it in the
    // alignment padding leaves no tensor, and cutting it in the data drops
    // the tensors that no longer fit.
    const uint64_t first = std::get<1>(want[0]);
    // Every seventh cut from 24 up to the first tensor. A cut 64 or more bytes before it must be
    // refused; a nearer cut may only be refused or give an empty list.
    for (size_t cut = 24; cut < first; cut += 7) {
        auto r = run(Bytes(g.begin(), g.begin() + cut));
        if (cut + 64 <= first) {
            EXPECT_FALSE(r) << cut;
        }
        EXPECT_TRUE(!r || r->empty()) << cut;
    }
    // Cutting at the third tensor's offset keeps exactly the first two.
    auto part = run(Bytes(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(std::get<1>(want[2]))));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 2u);

    Bytes s = test::read_file(dir + "gnubg.safetensors");
    auto st = run(s);
    ASSERT_TRUE(st);
    // Data offsets count from 8 length bytes plus the header.
    const uint64_t h = load_u64le(s.data()) + 8;
    // F32 8192, F16 4096, BF16 4100 -> 4100, I64 4800, U8 5000; the
    // 400-byte bias is too small.
    std::vector<Cand> expect = {
        {spec(K::Planes, 4), h, 8192},         {spec(K::F16), h + 8192, 4096},
        {spec(K::Bf16), h + 12288, 4100},      {spec(K::Planes, 8), h + 16388, 4800},
        {spec(K::Bytes), h + 21188, 5000},
    };
    EXPECT_EQ(*st, expect);
}

}  // namespace
}  // namespace zarn::weights::parse
