// Put and get through the C interface: small objects and their packs, large
// objects as deltas, names, and the arguments the functions refuse; in a local
// directory and in a bucket.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "lib/fixture.h"
#include "lib/index_log.h"
#include "lib/location.h"
#include "zarn.h"
#include "zarn_store.h"

namespace zarn_store {
namespace {

using test::random_bytes;
using test::read_text;
using test::Place;
using test::source_text;

class StorePut : public test::StoreAt {};
ZARN_STORE_AT_BOTH(StorePut);

// The object's bytes through zarn_store_get; fails the test on a failed get.
zarn::Bytes get_all(zarn_store_t* s, uint32_t id) {
    uint8_t* out = nullptr;
    size_t len = 0;
    int32_t rc = zarn_store_get(s, id, &out, &len);
    EXPECT_EQ(rc, 0) << "get " << id;
    if (rc != 0) return {};
    zarn::Bytes b(out, out + len);
    zarn_free(out, len);
    return b;
}

int64_t put(zarn_store_t* s, const std::string& name, const zarn::Bytes& b) {
    return zarn_store_put(s, name.c_str(), b.data(), b.size());
}

// Lines of the index log by id, the last line of each id winning.
std::map<uint32_t, Entry> logged(const std::string& dir) {
    auto r = replay(read_text(dir + "/index"));
    EXPECT_TRUE(r.ok());
    std::map<uint32_t, Entry> out;
    if (!r.ok()) return out;
    for (auto& e : *r) {
        if (e.name != kLostName) out[e.id] = e;
    }
    return out;
}

// Small objects of 0 B to 256 KiB - 1, text and random.
zarn::Bytes small_object(size_t i, const zarn::Bytes& text) {
    static const size_t boundary[] = {0, 1, 262143, 262142, 131072, 65535};
    size_t n = i < 6 ? boundary[i] : (i * 7919) % 6000;
    if (i % 2) return random_bytes(n, i);
    zarn::Bytes b(text.begin() + static_cast<ptrdiff_t>(i * 613 % (text.size() - 262144)),
                  text.begin() + static_cast<ptrdiff_t>(i * 613 % (text.size() - 262144) + n));
    return b;
}

TEST_P(StorePut, ThousandSmallObjectsThroughPacks) {
    Place d(where());
    const zarn::Bytes text = source_text(1 << 20);
    std::vector<zarn::Bytes> objects;
    for (size_t i = 0; i < 1000; ++i) objects.push_back(small_object(i, text));

    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    std::vector<int64_t> ids;
    int64_t expect = 0;
    uint64_t pending = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        int64_t id = put(s, "small " + std::to_string(i), objects[i]);
        ASSERT_EQ(id, expect) << i;
        ids.push_back(id);
        pending += objects[i].size();
        // A put that reaches 2 MiB pending flushes: the pack takes the next id.
        expect = id + (pending >= (2u << 20) ? 2 : 1);
        if (pending >= (2u << 20)) pending = 0;
        // Read back before any flush, straight from the pending list.
        if (i < 10) {
            EXPECT_EQ(get_all(s, static_cast<uint32_t>(id)), objects[i]);
        }
    }
    for (size_t i = 0; i < objects.size(); ++i) ASSERT_EQ(get_all(s, static_cast<uint32_t>(ids[i])), objects[i]) << i;
    const int64_t count = zarn_store_count(s);
    zarn_store_close(s);

    s = d.open();
    ASSERT_NE(s, nullptr);
    // The close packed the rest: one more id.
    EXPECT_EQ(zarn_store_count(s), count + 1);
    for (size_t i = 0; i < objects.size(); ++i) ASSERT_EQ(get_all(s, static_cast<uint32_t>(ids[i])), objects[i]) << i;
    EXPECT_EQ(zarn_store_id_of(s, "small 999"), ids[999]);
    zarn_store_close(s);

    // The stored objects are packs and their sidecars only.
    auto entries = logged(d.path());
    size_t packs = 0;
    for (const auto& [name, size] : d.list()) {
        std::string stem = name.substr(0, name.find('.'));
        uint32_t id = static_cast<uint32_t>(std::stoul(stem));
        ASSERT_TRUE(entries.count(id)) << name;
        EXPECT_TRUE(entries[id].name.starts_with("pack of ")) << name;
        packs += name.find('.') == std::string::npos;
    }
    EXPECT_GE(packs, 2u);
}

TEST_P(StorePut, FlushWritesMembersThenThePack) {
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zarn_store_flush(s), 0);  // nothing pending
    EXPECT_FALSE(std::filesystem::exists(d / "index"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(put(s, "o" + std::to_string(i), zarn::Bytes(100 + i, 'a' + i)), i);
    EXPECT_EQ(zarn_store_flush(s), 0);
    const std::string lines =
        "0\t-\t0\t100\t0\t3:0\t0\to0\n1\t-\t0\t101\t0\t3:1\t1\to1\n2\t-\t0\t102\t0\t3:2\t2\to2\n";
    std::string index = read_text(d / "index");
    ASSERT_TRUE(index.starts_with(lines)) << index;
    std::smatch m;
    std::string tail = index.substr(lines.size());
    ASSERT_TRUE(std::regex_match(tail, m, std::regex("3\t-\t0\t0\t([0-9]+)\t-\t3\tpack of 3\n")));
    EXPECT_EQ(std::to_string(d.size_of("3").value_or(0)), m[1].str());
    EXPECT_EQ(d.read("3.index"), index);
    EXPECT_EQ(put(s, "next", zarn::Bytes(5, 'x')), 4);
    EXPECT_EQ(get_all(s, 1), zarn::Bytes(101, 'b'));
    zarn_store_close(s);
}

TEST_P(StorePut, PackTriggerAtTwoMebibytes) {
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(put(s, "", random_bytes(240 << 10, i)), i);
    EXPECT_FALSE(std::filesystem::exists(d / "index"));
    EXPECT_EQ(put(s, "", random_bytes(240 << 10, 8)), 8);
    // The ninth crossed 2 MiB: the pack took id 9.
    EXPECT_TRUE(d.has("9"));
    EXPECT_EQ(zarn_store_count(s), 10);
    EXPECT_EQ(get_all(s, 4), random_bytes(240 << 10, 4));
    zarn_store_close(s);
}

TEST_P(StorePut, ArgumentsNamesAndBoundaries) {
    Place d(where());
    zarn_store_t* s = d.open();
    ASSERT_NE(s, nullptr);
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(zarn_store_put(nullptr, "a", five, 5), -1);
    EXPECT_EQ(zarn_store_put(s, nullptr, five, 5), -1);
    EXPECT_EQ(zarn_store_put(s, "a", nullptr, 5), -1);
    EXPECT_EQ(zarn_store_count(s), 0);
    EXPECT_EQ(zarn_store_put(s, "empty", nullptr, 0), 0);
    EXPECT_EQ(get_all(s, 0), zarn::Bytes{});
    EXPECT_EQ(zarn_store_put(s, "tab\there\nnl\rcr\r", five, 5), 1);
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(zarn_store_get(nullptr, 0, &out, &len), -1);
    EXPECT_EQ(zarn_store_get(s, 0, nullptr, &len), -1);
    EXPECT_EQ(zarn_store_get(s, 0, &out, nullptr), -1);
    EXPECT_EQ(zarn_store_get(s, 2, &out, &len), -2);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zarn_store_flush(nullptr), -1);
    // 262143 bytes wait; 262144 take the large path and are written at once.
    EXPECT_EQ(put(s, "below", random_bytes(262143, 1)), 2);
    EXPECT_EQ(put(s, "at", random_bytes(262144, 2)), 3);
    EXPECT_EQ(zarn_store_flush(s), 0);
    EXPECT_EQ(zarn_store_id_of(s, "tab here nl\rcr "), 1);
    zarn_store_close(s);

    s = d.open();
    ASSERT_NE(s, nullptr);
    // Tabs, line feeds and a final carriage return became spaces; the name
    // is the same after a reopen.
    EXPECT_EQ(zarn_store_id_of(s, "tab here nl\rcr "), 1);
    EXPECT_EQ(get_all(s, 1), zarn::Bytes(five, five + 5));
    EXPECT_EQ(get_all(s, 2), random_bytes(262143, 1));
    EXPECT_EQ(get_all(s, 3), random_bytes(262144, 2));
    auto entries = logged(d.path());
    EXPECT_EQ(entries[3].pack, std::nullopt);
    EXPECT_EQ(entries[2].pack, (PackLoc{4, 2}));
    zarn_store_close(s);
}

}  // namespace
}  // namespace zarn_store
