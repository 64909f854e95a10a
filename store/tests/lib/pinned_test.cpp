// What the store writes is pinned: a fixed sequence of puts at every level
// leaves a store directory whose files hash to the same value on any machine
// and after any change that only makes the store faster.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/fixture.h"
#include "zarn.h"
#include "zarn_store.h"

namespace zarn_store {
namespace {

using test::random_bytes;
using test::read_text;
using test::TempDir;

struct Rng {
    uint64_t x;
    uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

// Text made of words drawn from a fixed list: compressible, and the same on
// every machine (the repository's own sources change from commit to commit).
zarn::Bytes words(size_t n, uint64_t seed) {
    static const char* const kWords[] = {
        "store", "object", "delta", "base", "chain", "index", "table", "pack", "flush", "writer",
        "the", "a", "of", "and", "to", "in", "is", "for", "with", "on", "return", "if", "else",
        "uint64_t", "size_t", "const", "auto", "std::vector", "{", "}", "(", ")", ";", "=", "+",
        "fingerprint", "anchor", "window", "estimate", "sample", "candidate", "coverage"};
    Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
    zarn::Bytes out;
    size_t col = 0;
    while (out.size() < n) {
        std::string w = kWords[r.next() % (sizeof kWords / sizeof kWords[0])];
        if (r.next() % 7 == 0) w += std::to_string(r.next() % 1000);
        out.insert(out.end(), w.begin(), w.end());
        col += w.size() + 1;
        out.push_back(col > 72 || r.next() % 13 == 0 ? '\n' : ' ');
        if (out.back() == '\n') col = 0;
    }
    out.resize(n);
    return out;
}

// `count` replacements of `width` bytes at seeded positions, one insertion
// and one deletion.
zarn::Bytes edit(const zarn::Bytes& prev, uint64_t seed, size_t count = 3, size_t width = 9) {
    zarn::Bytes b = prev;
    Rng r{seed * 0xC2B2AE3D27D4EB4Full + 3};
    for (size_t k = 0; k < count; ++k) {
        size_t at = r.next() % (b.size() - width);
        for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>('A' + (r.next() % 26));
    }
    std::string ins = "inserted " + std::to_string(seed) + "\n";
    size_t at = r.next() % b.size();
    b.insert(b.begin() + static_cast<ptrdiff_t>(at), ins.begin(), ins.end());
    at = r.next() % (b.size() - 40);
    b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + 17));
    return b;
}

zarn::Bytes join(const zarn::Bytes& a, const zarn::Bytes& b) {
    zarn::Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

zarn::Bytes slice(const zarn::Bytes& a, size_t from, size_t len) {
    return zarn::Bytes(a.begin() + static_cast<ptrdiff_t>(from), a.begin() + static_cast<ptrdiff_t>(from + len));
}

// FNV-1a over every file below `dir`, in path order: each relative path, its
// length and its bytes.
uint64_t tree_hash(const std::string& dir) {
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) paths.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    std::sort(paths.begin(), paths.end());
    uint64_t h = 0xCBF29CE484222325ull;
    auto eat = [&](std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    };
    for (const auto& p : paths) {
        std::string body = read_text(dir + "/" + p);
        eat(p);
        eat(std::to_string(body.size()));
        eat(body);
    }
    return h;
}

void put(zarn_store_t* s, const std::string& name, const zarn::Bytes& b, std::vector<zarn::Bytes>& kept) {
    ASSERT_EQ(zarn_store_put(s, name.c_str(), b.data(), b.size()), static_cast<int64_t>(kept.size())) << name;
    kept.push_back(b);
}

TEST(StorePinned, SameFilesForTheSamePuts) {
    TempDir dir;
    std::vector<zarn::Bytes> kept;  // by id, packs as empty placeholders
    zarn_store_t* s = zarn_store_open(dir.path().c_str(), nullptr);
    ASSERT_NE(s, nullptr);

    // Small objects, packed at the flush.
    put(s, "small text", words(1000, 1), kept);
    put(s, "small random", random_bytes(10000, 2), kept);
    put(s, "empty", {}, kept);
    ASSERT_EQ(zarn_store_flush(s), 0);
    kept.emplace_back();

    // A text family: two candidates per put, chains that grow until the
    // root is rewritten.
    zarn::Bytes t = words(320 << 10, 3);
    for (int i = 0; i < 8; ++i) {
        put(s, "text " + std::to_string(i), t, kept);
        t = edit(t, static_cast<uint64_t>(i));
    }
    // Half the content known: the sample comparison decides.
    put(s, "half known", join(slice(t, 0, 160 << 10), words(160 << 10, 4)), kept);
    // Edited all over: a delta that is not small, so the stand-alone
    // estimate and encoding come in.
    put(s, "edited all over", edit(t, 99, 300, 12), kept);
    put(s, "edited more", edit(t, 98, 1500, 12), kept);
    put(s, "edited most", edit(t, 97, 4000, 12), kept);
    // Few fingerprints lost but a delta of some size: the stand-alone
    // estimate is made after the delta.
    {
        zarn::Bytes patched = t;
        for (size_t k = 0; k < 4; ++k) {
            zarn::Bytes noise = random_bytes(4096, 20 + k);
            std::copy(noise.begin(), noise.end(), patched.begin() + static_cast<ptrdiff_t>((k * 80 + 30) << 10));
        }
        put(s, "patched with noise", patched, kept);
    }
    // Random data: alone, then a delta against it.
    zarn::Bytes r = random_bytes(300 << 10, 5);
    put(s, "random", r, kept);
    put(s, "random edited", edit(r, 7), kept);
    // Mixed binary-like data: runs, random stretches and text.
    zarn::Bytes m = join(join(random_bytes(100 << 10, 6), zarn::Bytes(50 << 10, 0)), words(150 << 10, 8));
    put(s, "mixed", m, kept);
    put(s, "mixed edited", edit(m, 8, 20), kept);

    // The ultra level: the full delta uses the ultra parser, the estimates
    // do not.
    ASSERT_EQ(zarn_store_set_level(s, 4), 0);
    put(s, "text ultra", t, kept);
    put(s, "half known ultra", join(words(150 << 10, 9), slice(t, 100 << 10, 150 << 10)), kept);
    // The cold level.
    ASSERT_EQ(zarn_store_set_level(s, 5), 0);
    put(s, "text cold", edit(t, 11), kept);
    put(s, "half known cold", join(slice(t, 0, 140 << 10), words(140 << 10, 10)), kept);
    // Like an object of depth 4 that is its own root: the root is rewritten.
    ASSERT_EQ(zarn_store_set_level(s, 3), 0);
    put(s, "like half known ultra", edit(kept[22], 12), kept);
    zarn_store_close(s);

    s = zarn_store_open(dir.path().c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    for (size_t id = 0; id < kept.size(); ++id) {
        if (id == 3) continue;  // the pack
        uint8_t* out = nullptr;
        size_t len = 0;
        ASSERT_EQ(zarn_store_get(s, static_cast<uint32_t>(id), &out, &len), 0) << id;
        EXPECT_TRUE(len == kept[id].size() && std::equal(out, out + len, kept[id].begin())) << id;
        zarn_free(out, len);
    }
    zarn_store_close(s);

    EXPECT_EQ(tree_hash(dir.path()), 10997422738153575268ull);
}

}  // namespace
}  // namespace zarn_store
