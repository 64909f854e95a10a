// Families of versions: successive edits of real text and of real binaries
// stored as deltas, read back after a reopen, with chains kept short; and a
// family deep enough to make the store rewrite its root; in a local directory
// and in a bucket.
#include <cstdlib>
#include <map>

#include "lib/fixture.h"
#include "lib/index_log.h"
#include "lib/levels.h"
#include "lib/location.h"
#include "lib/store.h"
#include "zarn.h"
#include "zarn_store.h"

namespace zarn_store {
namespace {

using test::random_bytes;
using test::read_text;
using test::Place;
using test::source_text;

class StoreVersions : public test::StoreAt {};
ZARN_STORE_AT_BOTH(StoreVersions);

// A few small edits of `prev`: replacements, an insertion and a deletion at
// positions drawn from the seed.
zarn::Bytes edited(const zarn::Bytes& prev, uint64_t seed) {
    zarn::Bytes b = prev;
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int k = 0; k < 3; ++k) {
        std::string patch = " edit " + std::to_string(seed) + "." + std::to_string(k) + " ";
        size_t at = next() % (b.size() - patch.size());
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<ptrdiff_t>(at));
    }
    size_t at = next() % b.size();
    std::string ins = "inserted " + std::to_string(seed) + "\n";
    b.insert(b.begin() + static_cast<ptrdiff_t>(at), ins.begin(), ins.end());
    at = next() % (b.size() - 40);
    b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + 17));
    return b;
}

zarn::Bytes binary_text(size_t n) {
    zarn::Bytes b;
    for (const char* p : {"/proc/self/exe", ZARN_STORE_SHARED_LIB}) {
        std::string t = read_text(p);
        b.insert(b.end(), t.begin(), t.end());
    }
    if (b.size() < (2u << 20)) ADD_FAILURE() << "binaries too small: " << b.size();
    b.resize(std::min(b.size(), n));
    return b;
}

struct FamilyResult {
    uint64_t raw = 0;
    uint64_t stored = 0;
    size_t deltas = 0;
    size_t longest_chain = 0;
    size_t rewritten = 0;
};

// Puts the versions, closes, reopens, reads every one back and measures the
// log: total raw and stored bytes, deltas, the longest chain of objects, and
// ids logged more than once (rewritten roots).
FamilyResult put_family(const Place& place, const std::vector<zarn::Bytes>& versions) {
    FamilyResult r;
    zarn_store_t* s = place.open();
    EXPECT_NE(s, nullptr);
    for (size_t i = 0; i < versions.size(); ++i) {
        EXPECT_EQ(zarn_store_put(s, ("v" + std::to_string(i)).c_str(), versions[i].data(), versions[i].size()),
                  static_cast<int64_t>(i));
    }
    zarn_store_close(s);
    s = place.open();
    EXPECT_NE(s, nullptr);
    for (size_t i = 0; i < versions.size(); ++i) {
        uint8_t* out = nullptr;
        size_t len = 0;
        EXPECT_EQ(zarn_store_get(s, static_cast<uint32_t>(i), &out, &len), 0);
        EXPECT_TRUE(len == versions[i].size() && std::equal(out, out + len, versions[i].begin())) << "version " << i;
        zarn_free(out, len);
    }
    zarn_store_close(s);

    std::string log = read_text(place / "index");
    std::map<uint32_t, int> lines;
    for (size_t pos = 0; pos < log.size();) {
        size_t nl = log.find('\n', pos);
        lines[static_cast<uint32_t>(std::stoul(log.substr(pos, log.find('\t', pos) - pos)))]++;
        pos = nl + 1;
    }
    for (const auto& [id, n] : lines) r.rewritten += n > 1;
    auto entries = replay(log);
    EXPECT_TRUE(entries.ok());
    for (const Entry& e : *entries) {
        r.raw += e.raw;
        r.stored += e.stored;
        r.deltas += e.base.has_value();
        size_t chain = 1;
        for (auto b = e.base; b; b = (*entries)[*b].base) ++chain;
        r.longest_chain = std::max(r.longest_chain, chain);
    }
    return r;
}

uint64_t alone_size(const zarn::Bytes& b) {
    zarn::Bytes out;
    level_fns(kLevelDefault).alone(b.data(), b.size(), out);
    return out.size();
}

TEST_P(StoreVersions, TextFamily) {
    Place d(where());
    std::vector<zarn::Bytes> versions{source_text(1 << 20)};
    // Fewer versions under the sanitizers, which run the codec ten times slower.
    const uint64_t n = zarn::test::kSanitized ? 12 : 40;
    for (uint64_t k = 1; k < n; ++k) versions.push_back(edited(versions.back(), k));
    FamilyResult r = put_family(d, versions);
    const uint64_t alone = alone_size(versions[0]);
    EXPECT_LE(r.longest_chain, 5u);
    EXPECT_GE(r.deltas, versions.size() - 2);
    EXPECT_LT(r.stored * 20, r.raw) << r.stored;
    EXPECT_LT(r.stored, alone * versions.size() / 4) << r.stored << " vs alone " << alone;
}

TEST_P(StoreVersions, BinaryFamily) {
    Place d(where());
    std::vector<zarn::Bytes> versions{binary_text(4 << 20)};
    const uint64_t n = zarn::test::kSanitized ? 3 : 8;
    for (uint64_t k = 1; k < n; ++k) versions.push_back(edited(versions.back(), k));
    FamilyResult r = put_family(d, versions);
    EXPECT_LE(r.longest_chain, 5u);
    EXPECT_EQ(r.deltas, versions.size() - 1);
    EXPECT_LT(r.stored * 4, r.raw) << r.stored;
    EXPECT_LT(r.stored, alone_size(versions[0]) * versions.size()) << r.stored;
}

TEST_P(StoreVersions, DeepFamilyRewritesItsRoot) {
    Place d(where());
    // Each version replaces about 6% of the previous one with new random
    // bytes: similar enough to be a delta, too different to join the base's
    // family, so every version roots a family of its own and chains deepen
    // until a root of depth 4 has to be rewritten.
    std::vector<zarn::Bytes> versions{random_bytes(1 << 20, 100)};
    for (uint64_t k = 1; k < 9; ++k) {
        zarn::Bytes b = versions.back();
        for (size_t j = 0; j < 16; ++j) {
            zarn::Bytes fresh = random_bytes(4096, k * 100 + j);
            std::copy(fresh.begin(), fresh.end(), b.begin() + static_cast<ptrdiff_t>(((k * 37 + j * 61) % 255) * 4096));
        }
        versions.push_back(std::move(b));
    }
    FamilyResult r = put_family(d, versions);
    EXPECT_LE(r.longest_chain, 5u);
    EXPECT_GE(r.rewritten, 1u);
    EXPECT_GE(r.deltas, versions.size() - 2);
}

}  // namespace
}  // namespace zarn_store
