// Content fingerprints: the same anchors on any number of workers, chunk
// boundaries, and tensor identities of weight files.
#include "bytes.h"
#include "lib/base_index.h"
#include "lib/fingerprints.h"
#include "lib/fixture.h"

namespace zarn_store {
namespace {

using test::random_bytes;

// A safetensors file of float tensors (name, element count), values from seed.
zarn::Bytes safetensors_file(const std::vector<std::pair<std::string, size_t>>& tensors, const char* dtype,
                             size_t width, uint64_t seed) {
    std::string json = "{";
    size_t off = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        size_t n = tensors[i].second * width;
        json += (i ? "," : "") + std::string("\"") + tensors[i].first + "\":{\"dtype\":\"" + dtype +
                "\",\"shape\":[" + std::to_string(tensors[i].second) + "],\"data_offsets\":[" + std::to_string(off) +
                "," + std::to_string(off + n) + "]}";
        off += n;
    }
    json += "}";
    zarn::Bytes b;
    zarn::append_u64le(b, json.size());
    b.insert(b.end(), json.begin(), json.end());
    zarn::Bytes values = random_bytes(off, seed);
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

TEST(StoreFingerprints, SameOnAnyWorkerCountAndAsOnePass) {
    // A repeated block puts anchors at the same place in every period; with
    // the period dividing the chunk, anchors sit right before a chunk's end
    // and read into the next one.
    zarn::Bytes block = random_bytes(4096, 3);
    {
        // Rotate the block so that one of its anchors starts 10 bytes
        // before the end of every period.
        zarn::Bytes twice = block;
        twice.insert(twice.end(), block.begin(), block.end());
        std::vector<zarn::ldm::Anchor> found;
        zarn::ldm::sparse_anchors(twice.data(), twice.size(), 0, found);
        ASSERT_FALSE(found.empty());
        const size_t r = (found.front().pos + 10) % 4096;
        zarn::Bytes rotated(4096);
        for (size_t i = 0; i < 4096; ++i) rotated[i] = block[(i + r) % 4096];
        block = rotated;
    }
    zarn::Bytes data;
    while (data.size() < kFingerprintChunk + 4096) data.insert(data.end(), block.begin(), block.end());
    // 64 MiB + 1: two chunks, the second one byte long.
    for (size_t len : {kFingerprintChunk + 1, kFingerprintChunk + 4096}) {
        std::vector<zarn::ldm::Anchor> reference;
        zarn::ldm::sparse_anchors(data.data(), len, 0, reference);
        Fingerprints one = fingerprints_and_anchors(data.data(), len, 1);
        Fingerprints eight = fingerprints_and_anchors(data.data(), len, 8);
        EXPECT_EQ(one.anchors, reference);
        EXPECT_EQ(eight.anchors, reference);
        EXPECT_EQ(one.fingerprints, eight.fingerprints);
        // Every anchor of the object: its base index without a second pass.
        EXPECT_TRUE(one.all_anchors);
        EXPECT_EQ(zarn::BaseIndex::from_anchors(eight.anchors).pairs(),
                  zarn::BaseIndex(std::span<const uint8_t>(data.data(), len)).pairs());
        size_t quarter = 0;
        for (const auto& a : reference) quarter += (a.fingerprint >> 62) == 0;
        EXPECT_EQ(one.fingerprints.size(), quarter);
        for (uint64_t f : one.fingerprints) ASSERT_EQ(f >> 62, 0u);
        // Every copy of a repeated fingerprint is kept.
        EXPECT_GE(quarter, kFingerprintChunk / 4096 - 1);
        bool before_end = false;
        for (const auto& a : reference) before_end |= a.pos == kFingerprintChunk - 10;
        // An anchor must end inside the data: at 64 MiB + 1 the one 10 bytes
        // before the chunk's end is no anchor, with 4096 bytes more it is.
        EXPECT_EQ(before_end, len > kFingerprintChunk + 22);
    }
    for (size_t len : {size_t{0}, size_t{32}, size_t{33}}) {
        EXPECT_TRUE(fingerprints_and_anchors(data.data(), len, 4).anchors.empty());
    }
}

TEST(StoreFingerprints, TensorIdentitiesNotValues) {
    auto base = safetensors_file({{"a", 100}, {"b", 50}, {"c", 10}}, "F32", 4, 1);
    Fingerprints f = fingerprints_and_anchors(base.data(), base.size());
    ASSERT_EQ(f.fingerprints.size(), 3u);
    EXPECT_TRUE(f.anchors.empty());
    EXPECT_FALSE(f.all_anchors);
    for (uint64_t v : f.fingerprints) {
        EXPECT_EQ(v & 1, 1u);
        EXPECT_LT(v, uint64_t{1} << 62);
    }
    EXPECT_EQ(f.fingerprints[0], tensor_fingerprint({"a", 4, 400}));

    auto other_values = safetensors_file({{"a", 100}, {"b", 50}, {"c", 10}}, "F32", 4, 2);
    EXPECT_EQ(fingerprints_and_anchors(other_values.data(), other_values.size()).fingerprints, f.fingerprints);
    auto renamed = safetensors_file({{"a", 100}, {"x", 50}, {"c", 10}}, "F32", 4, 1);
    auto r = fingerprints_and_anchors(renamed.data(), renamed.size()).fingerprints;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], f.fingerprints[0]);
    EXPECT_NE(r[1], f.fingerprints[1]);
    EXPECT_EQ(r[2], f.fingerprints[2]);
    auto narrower = safetensors_file({{"a", 200}, {"b", 100}, {"c", 20}}, "F16", 2, 1);
    auto n = fingerprints_and_anchors(narrower.data(), narrower.size()).fingerprints;
    ASSERT_EQ(n.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(n[i], f.fingerprints[i]);

    auto empty = safetensors_file({}, "F32", 4, 1);
    Fingerprints none = fingerprints_and_anchors(empty.data(), empty.size());
    EXPECT_TRUE(none.fingerprints.empty());
    EXPECT_TRUE(none.anchors.empty());
}

}  // namespace
}  // namespace zarn_store
