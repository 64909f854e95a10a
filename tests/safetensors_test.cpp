// Safetensors header reading, byte planes and the plane entropy estimate.
#include "safetensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "support.h"

namespace zarn {
namespace {

using test::Buf;

// A file of the given header text and `data_len` data bytes.
Buf st_file(const std::string& header, size_t data_len) {
    Buf f;
    append_u64le(f, header.size());
    f.insert(f.end(), header.begin(), header.end());
    f.resize(f.size() + data_len, 0x5A);
    return f;
}

// "name:begin-end/width" per tensor (offsets relative to the data section
// at `h`), joined by spaces; "none" for no result.
std::string summary(const std::optional<std::vector<safetensors::Typed>>& r, uint64_t h) {
    if (!r) return "none";
    std::string s;
    for (const auto& [t, dtype] : *r) {
        if (!s.empty()) s += ' ';
        s += t.name + ":" + std::to_string(t.start - h) + "-" + std::to_string(t.end - h) + "/" + std::to_string(t.width);
    }
    return s;
}

std::string read(const std::string& header, size_t data_len) {
    Buf f = st_file(header, data_len);
    return summary(safetensors::tensors_typed(f.data(), f.size()), header.size() + 8);
}

std::string nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(Safetensors, HeaderCases) {
    const std::string a = R"("a":{"dtype":"F32","data_offsets":[0,8]})";
    struct Case {
        std::string header;
        size_t data;
        std::string want;
    } cases[] = {
        {"{}", 0, ""},
        {"{ }", 0, ""},
        {"{\t\r\n }", 0, ""},
        {" {}", 0, "none"},  // byte 8 must be the brace
        {"{", 0, "none"},    // header length 1
        {"{" + a + "}", 8, "a:0-8/4"},
        {"{" + a + "}", 7, "none"},  // end one byte past the file
        {"{ " + a + " , \"b\" : { \"data_offsets\" : [ 8 , 16 ] , \"dtype\" : \"BF16\" } }", 16,
         "a:0-8/4 b:8-16/2"},
        {"{" + a + ",}", 8, "none"},  // trailing comma in the header
        {R"({"a":{"dtype":"F32","data_offsets":[0,8],}})", 8, "none"},  // and in a tensor
        {R"({"a":{}})", 0, "none"},
        {R"({"a":{"dtype":"F32"}})", 0, "none"},
        {R"({"a":{"data_offsets":[0,0]}})", 0, "none"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,0]}})", 0, "a:0-0/4"},
        {R"({"a":{"dtype":"F32","data_offsets":[5,4]}})", 8, "none"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,99999999999999999999]}})", 8, "none"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,18446744073709551615]}})", 8, "none"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,8,16]}})", 16, "none"},
        {R"({"a":{"dtype":"F32","data_offsets":[-0,8]}})", 8, "none"},
        {R"({"a":{"dtype":"F32","data_offsets":[0.0,8]}})", 8, "none"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,8]},"b":{"dtype":"F32","data_offsets":[8,16]}})", 16,
         "a:0-8/4 b:8-16/4"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,9]},"b":{"dtype":"F32","data_offsets":[8,16]}})", 16, "none"},
        // Header order does not matter; the result is sorted by start.
        {R"({"b":{"dtype":"I64","data_offsets":[8,16]},"a":{"dtype":"U8","data_offsets":[0,8]}})", 16,
         "a:0-8/1 b:8-16/8"},
        // A zero-length tensor where a longer one starts is accepted in
        // either header order; one inside a longer tensor is not.
        {R"({"a":{"dtype":"F32","data_offsets":[0,8]},"z":{"dtype":"F32","data_offsets":[0,0]}})", 8,
         "z:0-0/4 a:0-8/4"},
        {R"({"z":{"dtype":"F32","data_offsets":[0,0]},"a":{"dtype":"F32","data_offsets":[0,8]}})", 8,
         "z:0-0/4 a:0-8/4"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,8]},"z":{"dtype":"F32","data_offsets":[4,4]}})", 8, "none"},
        // Later members replace earlier ones; unknown members are skipped.
        {R"({"a":{"dtype":"F32","shape":[2,[3,{"k":"v"}]],"data_offsets":[0,4],"dtype":"F64","data_offsets":[0,8]}})",
         8, "a:0-8/8"},
        {R"({"__metadata__":{"format":"pt","x":"y"},"a":{"dtype":"F16","data_offsets":[0,2]}})", 2,
         "a:0-2/2"},
        {R"({"__metadata__":12,"a":{"dtype":"F16","data_offsets":[0,2]}})", 2, "a:0-2/2"},
        {R"({"__metadata__ ":{"format":"pt"}})", 0, "none"},
        {"{\"__metadata__\":" + nested("[", "1", "]", 64) + "}", 0, ""},
        {"{\"__metadata__\":" + nested("[", "1", "]", 65) + "}", 0, "none"},
        {"{\"__metadata__\":" + nested("[", "", "]", 65) + "}", 0, ""},
        {"{\"__metadata__\":" + nested("[", "", "]", 66) + "}", 0, "none"},
        {"{\"__metadata__\":" + nested("{\"k\":", "true", "}", 64) + "}", 0, ""},
        {R"({"__metadata__":[1,]})", 0, "none"},
        {R"({"__metadata__":{"k"}})", 0, "none"},
        {R"({"__metadata__":)", 0, "none"},
        {R"({"a\"b":{"dtype":"F32","data_offsets":[0,4]}})", 4, "a\\\"b:0-4/4"},
        {R"({"a\\":{"dtype":"F32","data_offsets":[0,4]}})", 4, "a\\\\:0-4/4"},
        {R"({"a":{"dtype":"F32","data_offsets":[0,4]})", 4, "none"},  // no closing brace
        {R"({"a":{"dtype":"F32","data_offsets":[0,4]}}trailing bytes)", 4, "a:0-4/4"},
        {R"({"a":{"dtype":F32,"data_offsets":[0,4]}})", 4, "none"},
        {R"({"a":[]})", 0, "none"},
        {R"({a:{}})", 0, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.header, c.data), c.want) << c.header;
}

TEST(Safetensors, DtypeWidths) {
    struct Case {
        const char* dtype;
        uint64_t width;
    } cases[] = {
        {"F16", 2}, {"U16", 2}, {"I16", 2}, {"BF16", 2}, {"F32", 4},     {"U32", 4},    {"I32", 4},
        {"F64", 8}, {"U64", 8}, {"I64", 8}, {"bf16", 1}, {"F8_E4M3", 1}, {"U8", 1},     {"BOOL", 1},
        {"F16 ", 1}, {"X32", 1}, {"F128", 1}, {"", 1},   {"I\\u0031\\u0036", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safetensors::dtype_width(c.dtype), c.width) << c.dtype;
        std::string h = std::string(R"({"t":{"dtype":")") + c.dtype + R"(","data_offsets":[0,0]}})";
        Buf f = st_file(h, 0);
        auto r = safetensors::tensors(f.data(), f.size());
        ASSERT_TRUE(r && r->size() == 1) << c.dtype;
        EXPECT_EQ((*r)[0].width, c.width) << c.dtype;
        auto typed = safetensors::tensors_typed(f.data(), f.size());
        EXPECT_EQ((*typed)[0].second, c.dtype);
    }
}

TEST(Safetensors, HeaderLengthLimits) {
    for (size_t len = 0; len <= 9; ++len) {
        Buf f(len, '{');
        EXPECT_FALSE(safetensors::tensors(f.data(), f.size())) << len;
    }
    // A 100 MiB header passes the length test; one byte more does not. The
    // file holds only the brace pair: what follows is never examined.
    // Left uninitialised past the brace pair, so that only the pages read
    // are touched.
    const size_t big = 8 + 104857601;
    std::unique_ptr<uint8_t[]> f(new uint8_t[big]);
    f[8] = '{';
    f[9] = '}';
    for (uint64_t n : {uint64_t{104857600}, uint64_t{104857601}}) {
        store_u64le(f.get(), n);
        auto r = safetensors::tensors(f.get(), big);
        EXPECT_EQ(r.has_value(), n == 104857600) << n;
    }
    Buf g = st_file("{}", 0);
    store_u64le(g.data(), UINT64_MAX - 4);  // N + 8 would wrap
    EXPECT_FALSE(safetensors::tensors(g.data(), g.size()));
}

TEST(Safetensors, SplitAndJoin) {
    // Ten bytes of width 4: two whole elements, the partial one dropped.
    Buf e = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes out = {0xEE};
    safetensors::split(e.data(), e.size(), 4, out);
    EXPECT_EQ(out, (Bytes{0xEE, 0, 4, 1, 5, 2, 6, 3, 7}));
    EXPECT_FALSE(safetensors::join(e.data(), 10, 4));
    EXPECT_FALSE(safetensors::join(e.data(), 8, 0));
    EXPECT_EQ(*safetensors::join(e.data(), 0, 3), Bytes{});

    for (uint64_t w : {1, 2, 3, 4, 5, 8}) {
        for (size_t n : {0, 1, 7, 1000}) {
            Buf x = test::random_bytes(n * w, w * 131 + n);
            Bytes planes;
            safetensors::split(x.data(), x.size(), w, planes);
            ASSERT_EQ(planes.size(), x.size());
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < w; ++j) ASSERT_EQ(planes[j * n + i], x[i * w + j]);
            auto back = safetensors::join(planes.data(), planes.size(), w);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, x) << w << " " << n;
        }
    }
}

TEST(Safetensors, PlaneBits) {
    Buf c(4000, 0x3C);
    EXPECT_EQ(safetensors::plane_bits(c.data(), c.size(), 4), 0.0);
    // Every byte value equally often in one plane: 8 bits an element.
    Buf all(256 * 10);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_DOUBLE_EQ(safetensors::plane_bits(all.data(), all.size(), 1), 8.0 * all.size());
    // No whole element: nothing to sample.
    EXPECT_EQ(safetensors::plane_bits(all.data(), 3, 4), 0.0);

    // 262144 elements sample every fourth one: a plane whose sampled bytes
    // are constant estimates 0 even though the others vary.
    Buf s(262144 * 2);
    for (size_t i = 0; i < 262144; ++i) {
        s[2 * i] = i % 4 == 0 ? 7 : static_cast<uint8_t>(i);
        s[2 * i + 1] = static_cast<uint8_t>(i / 4);  // 256 values, each 256 times among samples
    }
    EXPECT_DOUBLE_EQ(safetensors::plane_bits(s.data(), s.size(), 2), 8.0 * 262144);
    // 131071 elements are all sampled.
    Buf t(131071, 0);
    t[131070] = 1;
    const double m = 131071.0;
    const double h = (-(m - 1) * std::log2((m - 1) / m) - std::log2(1 / m)) / m * m;
    EXPECT_DOUBLE_EQ(safetensors::plane_bits(t.data(), t.size(), 1), h);
}


// A file in the safetensors layout made from gnubg's trained weights; the
// expected list is what Python's json module reads from its header.
TEST(Safetensors, RealFile) {
    const std::string dir = std::string(ZARN_TEST_DATA) + "/weights/";
    Buf f = test::read_file(dir + "gnubg.safetensors");
    std::ifstream in(dir + "safetensors_expected.txt");
    ASSERT_TRUE(!f.empty() && in) << "missing fixture; run tests/weights/make_fixtures.py";
    auto got = safetensors::tensors_typed(f.data(), f.size());
    ASSERT_TRUE(got);
    const uint64_t h = load_u64le(f.data()) + 8;
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, dtype;
        uint64_t begin, end;
        ls >> name >> dtype >> begin >> end;
        ASSERT_LT(i, got->size());
        const auto& [t, d] = (*got)[i++];
        EXPECT_EQ(t, (safetensors::Tensor{name, h + begin, h + end, safetensors::dtype_width(dtype)}));
        EXPECT_EQ(d, dtype);
        // Planes of the real elements round-trip, and a real float tensor
        // estimates well below its raw size.
        Bytes planes;
        safetensors::split(f.data() + t.start, t.end - t.start, t.width, planes);
        auto back = safetensors::join(planes.data(), planes.size(), t.width);
        ASSERT_TRUE(back);
        EXPECT_TRUE(std::equal(back->begin(), back->end(), f.data() + t.start)) << name;
        if (dtype == "F32") {
            const double bits = safetensors::plane_bits(f.data() + t.start, t.end - t.start, 4);
            EXPECT_GT(bits, 0.0);
            EXPECT_LT(bits, 8.0 * static_cast<double>(t.end - t.start));
        }
    }
    EXPECT_EQ(i, got->size());
    EXPECT_EQ(i, 6u);
    auto plain = safetensors::tensors(f.data(), f.size());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 6u);
    // Every truncation of the file that cuts into the data is refused.
    for (size_t cut = f.size() - 1; cut > f.size() - 400; --cut)
        EXPECT_FALSE(safetensors::tensors(f.data(), cut)) << cut;
}

}  // namespace
}  // namespace zarn
