// Zip archives: the directory reader's edges, the local-header walk, the
// entry opener (deflated entries, stored containers, tensor storages alone
// and against a base) and the safetensors planes, on hand-made archives
// whose every field the tests control and on the committed checkpoints.
#include <gtest/gtest.h>

#include <string>

#include "bytes.h"
#include "deflate.h"
#include "deflate/fakes.h"
#include "deflate/produce.h"
#include "deflate/zip.h"
#include "safetensors.h"
#include "support.h"

namespace zarn::deflate {
namespace {

using test::raw_deflate;
using zarn::test::concat;
using zarn::test::from_string;
using zarn::test::read_file;

Bytes text(size_t n, unsigned seed = 1) {
    Bytes out;
    for (size_t i = 0; out.size() < n; ++i) {
        const std::string line = "entry " + std::to_string((i * 7919 + seed) % 1000) + " of the zip opener tests\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

void le(Bytes& b, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// One member as a zip writer lays it down: `data` is what the archive holds.
struct Member {
    Member(std::string n, Bytes d, uint16_t m = 0, uint16_t f = 0, Bytes a = {})
        : name(std::move(n)), data(std::move(d)), method(m), flags(f), after(std::move(a)) {}
    std::string name;
    Bytes data;
    uint16_t method = 0;
    uint16_t flags = 0;
    Bytes after;  // bytes after the data (a data descriptor)
};

struct Written {
    Bytes bytes;
    std::vector<uint64_t> locals;  // local header offsets
    uint64_t central = 0;          // central directory offset
    uint64_t end = 0;              // end record offset
};

// A plain zip archive (Zip64 records when `zip64`), written from the format
// description alone: local headers and data, central directory, end record.
Written write_zip(const std::vector<Member>& ms, const std::string& comment = "", bool zip64 = false) {
    Written w;
    Bytes& b = w.bytes;
    for (const Member& m : ms) {
        w.locals.push_back(b.size());
        le(b, 0x04034B50, 4);
        le(b, 20, 2);
        le(b, m.flags, 2);
        le(b, m.method, 2);
        le(b, 0, 4);  // time, date
        le(b, 0, 4);  // CRC-32: not read
        le(b, m.data.size(), 4);
        le(b, m.data.size(), 4);
        le(b, m.name.size(), 2);
        le(b, 0, 2);
        b.insert(b.end(), m.name.begin(), m.name.end());
        b.insert(b.end(), m.data.begin(), m.data.end());
        b.insert(b.end(), m.after.begin(), m.after.end());
    }
    w.central = b.size();
    for (size_t i = 0; i < ms.size(); ++i) {
        const Member& m = ms[i];
        le(b, 0x02014B50, 4);
        le(b, 20, 2);
        le(b, 20, 2);
        le(b, m.flags, 2);
        le(b, m.method, 2);
        le(b, 0, 4);
        le(b, 0, 4);
        le(b, m.data.size(), 4);
        le(b, m.data.size(), 4);
        le(b, m.name.size(), 2);
        le(b, 0, 2);
        le(b, 0, 2);
        le(b, 0, 2);
        le(b, 0, 2);
        le(b, 0, 4);
        le(b, w.locals[i], 4);
        b.insert(b.end(), m.name.begin(), m.name.end());
    }
    if (zip64) {
        const uint64_t z = b.size();
        le(b, 0x06064B50, 4);
        le(b, 44, 8);
        le(b, 45, 2);
        le(b, 45, 2);
        le(b, 0, 4);
        le(b, 0, 4);
        le(b, ms.size(), 8);
        le(b, ms.size(), 8);
        le(b, z - w.central, 8);
        le(b, w.central, 8);
        le(b, 0x07064B50, 4);
        le(b, 0, 4);
        le(b, z, 8);
        le(b, 1, 4);
    }
    w.end = b.size();
    le(b, 0x06054B50, 4);
    le(b, 0, 4);
    le(b, zip64 ? 0xFFFF : ms.size(), 2);
    le(b, zip64 ? 0xFFFF : ms.size(), 2);
    le(b, 0, 4);
    le(b, zip64 ? 0xFFFFFFFF : w.central, 4);
    le(b, comment.size(), 2);
    b.insert(b.end(), comment.begin(), comment.end());
    return w;
}

void put(Bytes& b, uint64_t at, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// The kinds of the top-level records, Gap as 0.
std::vector<int> kinds(const Parts& p, View base = {}) {
    auto segs = segments_with(p.records, p.plain, p.raw, p.count, base);
    EXPECT_TRUE(segs);
    std::vector<int> out;
    if (!segs) return out;
    for (const Seg& s : *segs) {
        int k = -1;
        if (std::holds_alternative<seg::Gap>(s)) k = 0;
        if (std::holds_alternative<seg::StoredNested>(s)) k = 6;
        if (std::holds_alternative<seg::Reflate>(s)) k = 9;
        if (std::holds_alternative<seg::ReflateNested>(s)) k = 10;
        if (std::holds_alternative<seg::Planes>(s)) k = 18;
        if (std::holds_alternative<seg::PlanesAgainstBase>(s)) k = 19;
        out.push_back(k);
    }
    return out;
}

// Closing the description gives the archive back.
void closes(const Parts& p, const Bytes& archive, View base = {}) {
    EXPECT_EQ(close_inner_with(Reader{p.records, p.plain, p.raw, p.count}, true, base), archive);
}

std::optional<Parts> open_zip(const Bytes& a, unsigned depth = 0, std::optional<View> base = std::nullopt) {
    return open_zip_against(a, base, Builder(0, depth, false));
}

TEST(Zip, DirectoryEdges) {
    const Bytes small = text(300);
    const std::vector<Member> two = {{"a.txt", small}, {"b.txt", text(200, 2)}};
    const Written w = write_zip(two);
    auto e = zip_entries(w.bytes);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->size(), 2u);
    EXPECT_EQ((*e)[0], (ZipEntry{35, 335, 0, 0, w.central + 46, 5}));
    EXPECT_EQ((*e)[1].start, w.locals[1] + 35);
    EXPECT_EQ(named_entries(w.bytes, *e)[1].name, "b.txt");

    struct Case {
        const char* what;
        Bytes archive;
        std::optional<size_t> entries;  // none: unreadable
    };
    std::vector<Case> cases;
    cases.push_back({"21 bytes", Bytes(w.bytes.end() - 21, w.bytes.end()), std::nullopt});
    cases.push_back({"the end record alone", write_zip({}).bytes, 0});
    cases.push_back({"Zip64 records", write_zip(two, "", true).bytes, 2});
    {
        // The end record 65,558 bytes before the end is found (a full
        // comment and a byte after it); a byte further it is not.
        Written c = write_zip(two, std::string(65535, 'c'));
        c.bytes.push_back('x');
        cases.push_back({"65,558 bytes before the end", c.bytes, 2});
        c.bytes.push_back('x');
        cases.push_back({"65,559 bytes before the end", c.bytes, std::nullopt});
    }
    {
        // The last magic from the end is taken; its count cannot be read.
        Written c = write_zip(two, std::string("PK\x05\x06") + std::string(18, 'z'));
        cases.push_back({"the magic in the comment", c.bytes, std::nullopt});
        // Too close to the end to be an end record: the real one is found.
        Written d = write_zip(two, std::string("a PK\x05\x06 late"));
        cases.push_back({"the magic late in the comment", d.bytes, 2});
    }
    {
        Written c = write_zip(two);
        put(c.bytes, c.end + 10, 0xFFFF, 2);
        cases.push_back({"0xFFFF without a locator", c.bytes, std::nullopt});
    }
    {
        Written c = write_zip(two);
        put(c.bytes, c.end + 10, 0, 2);
        cases.push_back({"0 entries claimed", c.bytes, 0});
        put(c.bytes, c.end + 10, c.bytes.size() / 46 + 2, 2);
        cases.push_back({"more entries than fit", c.bytes, std::nullopt});
    }
    {
        Written c = write_zip(two);
        put(c.bytes, c.central + 46 + 5 + 42, 0, 4);
        cases.push_back({"two headers on one local header", c.bytes, std::nullopt});
    }
    {
        // 32-bit sizes of 0xFFFFFFFF with an extra field under 4 bytes: used
        // as they are, and the data then passes the end.
        Written c = write_zip(two);
        put(c.bytes, c.central + 20, 0xFFFFFFFF, 4);
        put(c.bytes, c.central + 24, 0xFFFFFFFF, 4);
        cases.push_back({"0xFFFFFFFF with no extra", c.bytes, std::nullopt});
    }
    {
        Written c = write_zip(two);
        put(c.bytes, c.central + 16, 1234, 4);  // a CRC-32 is not read
        cases.push_back({"another CRC-32", c.bytes, 2});
        put(c.bytes, w.locals[1], 0x04034B51, 4);
        cases.push_back({"no local header", c.bytes, std::nullopt});
    }
    for (const Case& c : cases) {
        auto got = zip_entries(c.archive);
        EXPECT_EQ(got.has_value(), c.entries.has_value()) << c.what;
        if (got && c.entries) {
            EXPECT_EQ(got->size(), *c.entries) << c.what;
        }
    }
    EXPECT_FALSE(torch_storages(w.bytes.data(), 21));
}

// Archive fields near 2^64 must not wrap around a bounds test.
TEST(Zip, WrappingFieldsAreRefused) {
    const Bytes data = text(400);
    const std::vector<Member> one = {{"a", data}};
    auto zip64_extra = [&](std::vector<uint64_t> values, uint32_t size32, uint32_t full32, uint32_t local32) {
        // A central header with a Zip64 field holding `values`.
        Written w = write_zip(one);
        Bytes b(w.bytes.begin(), w.bytes.begin() + w.central);
        const uint64_t central = b.size();
        le(b, 0x02014B50, 4);
        le(b, 0, 4);
        le(b, 0, 2);
        le(b, 0, 2);
        le(b, 0, 8);
        le(b, size32, 4);
        le(b, full32, 4);
        le(b, 1, 2);
        le(b, 4 + 8 * values.size(), 2);
        le(b, 0, 6);  // comment length, disk, internal attributes
        le(b, 0, 4);
        le(b, local32, 4);
        b.push_back('a');
        le(b, 1, 2);
        le(b, 8 * values.size(), 2);
        for (uint64_t v : values) le(b, v, 8);
        le(b, 0x06054B50, 4);
        le(b, 0, 4);
        le(b, 1, 2);
        le(b, 1, 2);
        le(b, 0, 4);
        le(b, central, 4);
        le(b, 0, 2);
        return b;
    };
    const uint64_t M = 0xFFFFFFFF, top = ~uint64_t{0};
    struct Case {
        const char* what;
        Bytes archive;
        bool readable;
    } cases[] = {
        {"Zip64 sizes that fit", zip64_extra({data.size(), data.size()}, M, M, 0), true},
        {"Zip64 local offset that fits", zip64_extra({0}, 400, 400, M), true},
        {"compressed size wraps the data end", zip64_extra({0, top - 20}, M, M, 0), false},
        {"local offset wraps its header", zip64_extra({top - 10}, 400, 400, M), false},
        {"local offset past the end", zip64_extra({1u << 20}, 400, 400, M), false},
    };
    for (const Case& c : cases) EXPECT_EQ(zip_entries(c.archive).has_value(), c.readable) << c.what;

    // The Zip64 end record's offset: z + 56 wraps.
    Written w = write_zip(one, "", true);
    put(w.bytes, w.end - 12, top - 20, 8);
    EXPECT_FALSE(zip_entries(w.bytes));
    // The Zip64 directory offset near 2^64.
    Written v = write_zip(one, "", true);
    put(v.bytes, v.end - 20 - 56 + 48, top - 10, 8);
    EXPECT_FALSE(zip_entries(v.bytes));

    // The walk: a local header's Zip64 size that would wrap its data end
    // stops it; the same header with the true size records the member.
    const Bytes gz = raw_deflate(text(5000), 6, 31);
    auto walked = [&](uint64_t size) {
        Bytes b;
        le(b, 0x04034B50, 4);
        le(b, 20, 2);
        le(b, 0, 2);
        le(b, 0, 2);
        le(b, 0, 8);
        le(b, M, 4);
        le(b, M, 4);
        le(b, 1, 2);
        le(b, 20, 2);
        b.push_back('g');
        le(b, 1, 2);
        le(b, 16, 2);
        le(b, gz.size(), 8);
        le(b, size, 8);
        b.insert(b.end(), gz.begin(), gz.end());
        return open_zip(b);
    };
    EXPECT_FALSE(walked(top - 5));
    auto fine = walked(gz.size());
    ASSERT_TRUE(fine);
    EXPECT_EQ(kinds(*fine), (std::vector<int>{0, 6}));
}

TEST(Zip, EntriesAndTheirRecords) {
    const Bytes t1 = text(30000, 1), t2 = text(20000, 2), t3 = text(9000, 3);
    const Bytes gz = raw_deflate(t3, 6, 31);  // a gzip member, stored
    const Written w = write_zip({
        {"one.txt", raw_deflate(t1), 8},
        {"plain.txt", t3},
        {"inner.gz", gz},
        {"secret.txt", raw_deflate(t2), 8, 1},  // encrypted: stays raw
        {"two.txt", raw_deflate(t2), 8},
        {"odd.bin", t3, 12},
        {"locked.gz", gz, 0, 1},  // encrypted but stored: still opened
    });
    auto top = open_zip(w.bytes);
    ASSERT_TRUE(top);
    EXPECT_EQ(kinds(*top), (std::vector<int>{0, 9, 0, 6, 0, 9, 0, 6, 0}));
    closes(*top, w.bytes);
    // The same description serially, as a nested archive opens it.
    auto serial = open_zip(w.bytes, 1);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->count, top->count);
    EXPECT_EQ(kinds(*serial), kinds(*top));
    // Through the container test, and nested in a stored member.
    auto via = open_parts(w.bytes.data(), w.bytes.size(), 0, false);
    ASSERT_TRUE(via);
    EXPECT_EQ(via->records, top->records);
    const Written outer = write_zip({{"note", t3}, {"inner.zip", w.bytes}});
    auto nested = open_zip(outer.bytes);
    ASSERT_TRUE(nested);
    EXPECT_EQ(kinds(*nested), (std::vector<int>{0, 6, 0}));
    closes(*nested, outer.bytes);

    // No entry becomes a record: nothing; and none for 0 entries.
    EXPECT_FALSE(open_zip(write_zip({{"a", t1}, {"b", raw_deflate(t1), 8, 1}}).bytes));
    EXPECT_FALSE(open_zip(write_zip({}, "", false).bytes));
}

// Many small bombs: the pieces waiting for the merge count against the
// description's cap, and the archive is given up once they pass it.
TEST(Zip, RunningCapOnThePieces) {
    std::vector<Member> ms;
    const size_t bomb_len = zarn::test::kSanitized ? size_t{1} << 15 : size_t{1} << 18;
    const Bytes zeros(bomb_len, 0);
    const Bytes bomb = raw_deflate(zeros, 9);
    for (int i = 0; i < 12; ++i) ms.push_back({"z" + std::to_string(i), bomb, 8});
    const Written w = write_zip(ms);
    for (unsigned depth : {0u, 1u}) {
        Builder open(0, depth, false);
        open.cap = 5 * bomb_len;
        EXPECT_FALSE(open_zip_against(w.bytes, std::nullopt, std::move(open))) << depth;
        Builder roomy(0, depth, false);
        roomy.cap = 13 * bomb_len;
        auto p = open_zip_against(w.bytes, std::nullopt, std::move(roomy));
        ASSERT_TRUE(p) << depth;
        EXPECT_EQ(p->plain.size(), 12 * bomb_len);
    }
}

TEST(Zip, LocalHeaderWalk) {
    const Bytes t1 = text(30000, 1), t2 = text(20000, 2), t3 = text(5000, 3);
    const Bytes gz = raw_deflate(t3, 6, 31);
    auto cut = [](Written w) {
        w.bytes.resize(w.central);  // no directory
        return w.bytes;
    };
    const Bytes descriptor(16, 0x44);
    struct Case {
        const char* what;
        Bytes archive;
        std::vector<int> kinds;  // empty: nothing recorded
    };
    std::vector<Case> cases = {
        {"cut before the directory", cut(write_zip({{"a", raw_deflate(t1), 8}, {"b", gz}, {"c", raw_deflate(t2), 8}})),
         {0, 9, 0, 6, 0, 9}},
        {"descriptors of 16 bytes", cut(write_zip({{"a", raw_deflate(t1), 8, 8, descriptor}, {"c", raw_deflate(t2), 8, 8, descriptor}})),
         {0, 9, 0, 9, 0}},
        {"32 bytes before the next header", cut(write_zip({{"a", raw_deflate(t1), 8, 0, Bytes(32, 0x44)}, {"c", raw_deflate(t2), 8}})),
         {0, 9, 0}},
        {"31 bytes before the next header", cut(write_zip({{"a", raw_deflate(t1), 8, 0, Bytes(31, 0x44)}, {"c", raw_deflate(t2), 8}})),
         {0, 9, 0, 9}},
        {"an encrypted entry ends by its size", cut(write_zip({{"a", raw_deflate(t1), 8, 1}, {"c", raw_deflate(t2), 8}})),
         {0, 9}},
    };
    {
        // A stored entry with bit 3 ends at the next signature: its
        // descriptor stays inside its range and the nested gzip still opens.
        Written w = write_zip({{"b.gz", gz, 0, 8, descriptor}, {"c", raw_deflate(t2), 8}});
        put(w.bytes, 18, 0, 4);
        put(w.bytes, 22, 0, 4);
        cases.push_back({"stored with bit 3", cut(w), {0, -1}});
    }
    for (const Case& c : cases) {
        auto p = open_zip(c.archive);
        if (c.kinds.empty()) {
            EXPECT_FALSE(p) << c.what;
            continue;
        }
        ASSERT_TRUE(p) << c.what;
        if (c.kinds.back() == -1) {
            // The member's range takes in its descriptor, so the gzip walk
            // sees it after its trailer and still records its member.
            auto k = kinds(*p);
            EXPECT_EQ(k.size(), 4u) << c.what;
            if (k.size() == 4) {
                EXPECT_EQ(k[1], 6) << c.what;
            }
        } else {
            EXPECT_EQ(kinds(*p), c.kinds) << c.what;
        }
        closes(*p, c.archive);
    }
}

// ---- tensor storages

Bytes weights_dir(const std::string& file) { return read_file(std::string(ZARN_TEST_DATA) + "/weights/" + file); }

// The archive with its top directory renamed (same length) and `edit`
// applied to the bytes of storage `key`.
Bytes variant(const Bytes& archive, const std::string& from, const std::string& to,
              void (*edit)(uint8_t*, size_t) = nullptr, const std::string& key = "") {
    Bytes out = archive;
    auto e = zip_entries(out);
    EXPECT_TRUE(e);
    for (const auto& n : named_entries(out, *e)) {
        if (edit && storage_key(n.name) == key) edit(out.data() + n.start, n.end - n.start);
    }
    // Every copy of the top directory's name, in local and central headers.
    for (size_t i = 0; i + from.size() <= out.size(); ++i)
        if (std::equal(from.begin(), from.end(), out.begin() + i)) std::copy(to.begin(), to.end(), out.begin() + i);
    return out;
}

TEST(Zip, TorchStorages) {
    const Bytes p2 = weights_dir("torch_p2.pt");
    ASSERT_FALSE(p2.empty()) << "missing tests/data/weights/torch_p2.pt";
    auto s = torch_storages(p2.data(), p2.size());
    ASSERT_TRUE(s);
    ASSERT_GE(s->size(), 3u);
    EXPECT_EQ((*s)[0].name, "data/0");
    EXPECT_EQ((*s)[0].width, 4u);
    EXPECT_EQ((*s)[0].len, 4096u);
    // A zip without "data.pkl": none.
    const Bytes plain = write_zip({{"a", text(100)}}).bytes;
    EXPECT_FALSE(torch_storages(plain.data(), plain.size()));

    // Without a base every storage with a width is a Planes record.
    auto alone = open_zip(p2);
    ASSERT_TRUE(alone);
    size_t planes = 0;
    for (int k : kinds(*alone)) planes += k == 18;
    EXPECT_EQ(planes, s->size());
    closes(*alone, p2);

    // Against a base with another top directory: an unchanged storage is a
    // PlanesAgainstBase record (its XOR is all zeros), one whose base
    // holds every byte zero (XOR = itself, equal estimates) stays Planes.
    const Bytes base = variant(p2, "torch_p2/", "torch_q2/", [](uint8_t* p, size_t n) { std::fill(p, p + n, 0); },
                               "data/0");
    auto against = open_zip(p2, 0, View(base));
    ASSERT_TRUE(against);
    std::vector<int> k = kinds(*against, base);
    EXPECT_EQ(std::count(k.begin(), k.end(), 18), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), 19), static_cast<long>(s->size() - 1));
    closes(*against, p2, base);
    // A base that is no PyTorch archive: planes alone.
    auto no_torch = open_zip(p2, 0, View(plain));
    ASSERT_TRUE(no_torch);
    EXPECT_EQ(no_torch->records, alone->records);

    // Through the codec's base-delta calls.
    auto opened = open_against(p2.data(), p2.size(), base.data(), base.size());
    ASSERT_TRUE(opened);
}

// ---- safetensors

// A safetensors file of the given tensors (name, dtype, bytes), with `pad`
// spaces in its header.
Bytes safetensors_file(const std::vector<std::tuple<std::string, std::string, Bytes>>& ts, size_t pad = 0) {
    std::string h = "{";
    uint64_t at = 0;
    Bytes body;
    for (const auto& [name, dtype, bytes] : ts) {
        if (h.size() > 1) h += ",";
        h += "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":[" + std::to_string(bytes.size()) +
             "],\"data_offsets\":[" + std::to_string(at) + "," + std::to_string(at + bytes.size()) + "]}";
        at += bytes.size();
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    h += std::string(pad, ' ') + "}";
    Bytes out;
    le(out, h.size(), 8);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes noise(size_t n, uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

// Half-precision-like values: a varied low byte, a narrow high byte.
Bytes halves(size_t n, uint32_t seed) {
    Bytes out = noise(n, seed);
    for (size_t i = 1; i < n; i += 2) out[i] = 0x3C | (out[i] & 1);
    return out;
}

std::optional<Parts> open_st(const Bytes& f, std::optional<View> base = std::nullopt) {
    return open_safetensors_against(f, base, Builder(0, 0, false));
}

TEST(Zip, SafetensorsPlanes) {
    const Bytes h64 = halves(64, 1), h63 = halves(63, 2), h66 = halves(66, 3);
    struct Case {
        const char* what;
        Bytes file;
        std::vector<int> kinds;  // empty: nothing
    } cases[] = {
        {"64 bytes", safetensors_file({{"a", "F16", h64}}), {0, 18}},
        {"63 bytes", safetensors_file({{"a", "U8", h63}}), {}},
        {"an odd 2-byte tensor", safetensors_file({{"a", "BF16", h63}, {"b", "F32", h64}}), {0, 18}},
        {"1-byte alone", safetensors_file({{"a", "I8", h66}}), {}},
        {"mixed", safetensors_file({{"a", "F16", h64}, {"b", "U8", h66}, {"c", "F32", h64}}), {0, 18, 0, 18}},
    };
    for (const Case& c : cases) {
        auto p = open_st(c.file);
        EXPECT_EQ(p.has_value(), !c.kinds.empty()) << c.what;
        if (!p) continue;
        EXPECT_EQ(kinds(*p), c.kinds) << c.what;
        closes(*p, c.file);
        auto via = open_parts(c.file.data(), c.file.size(), 0, false);
        ASSERT_TRUE(via) << c.what;
        EXPECT_EQ(via->records, p->records) << c.what;
    }

    // Against a base whose header is longer: the offset recorded is the base
    // tensor's own start.
    Bytes tuned = h66;
    tuned[3] ^= 1;
    const Bytes data = safetensors_file({{"w", "U8", tuned}, {"h", "F16", h64}, {"x", "F16", h64}});
    const Bytes base = safetensors_file({{"w", "U8", h66}, {"h", "F32", h64}, {"x", "F16", Bytes(64, 0)}}, 7);
    auto p = open_st(data, View(base));
    ASSERT_TRUE(p);
    // w: 1-byte against the base; h: another width, planes; x: the base is
    // all zeros, equal estimates, planes.
    EXPECT_EQ(kinds(*p, base), (std::vector<int>{0, 19, 18, 18}));
    auto segs = segments_with(p->records, p->plain, p->raw, p->count, base);
    ASSERT_TRUE(segs);
    const auto& against = std::get<seg::PlanesAgainstBase>((*segs)[1]);
    auto bt = safetensors::tensors(base.data(), base.size());
    ASSERT_TRUE(bt);
    EXPECT_EQ(against.base.data(), base.data() + (*bt)[0].start);
    EXPECT_NE((*bt)[0].start, (*safetensors::tensors(data.data(), data.size()))[0].start);
    closes(*p, data, base);
    // Another length in the base: planes of the data alone.
    const Bytes shorter = safetensors_file({{"h", "F16", halves(128, 9)}});
    auto q = open_st(safetensors_file({{"h", "F16", halves(64, 9)}}), View(shorter));
    ASSERT_TRUE(q);
    EXPECT_EQ(kinds(*q), (std::vector<int>{0, 18}));
}

TEST(Zip, OpenAgainstChoosesTheOpener) {
    const Bytes h = halves(4096, 5);
    const Bytes st = safetensors_file({{"a", "F16", h}});
    Bytes tuned_h = h;
    tuned_h[100] ^= 1;
    const Bytes tuned = safetensors_file({{"a", "F16", tuned_h}});
    const Bytes zip = write_zip({{"a.txt", raw_deflate(text(30000)), 8}}).bytes;

    auto both = open_against(tuned.data(), tuned.size(), st.data(), st.size());
    ASSERT_TRUE(both);
    auto alone = open_with(tuned.data(), tuned.size(), false);
    ASSERT_TRUE(alone);
    EXPECT_NE(both->side, alone->side);
    // Mixed pairs: the data opened alone.
    for (const Bytes* base : {&zip, &tuned}) {
        const Bytes& data = base == &zip ? st : zip;
        auto o = open_against(data.data(), data.size(), base->data(), base->size());
        auto w = open_with(data.data(), data.size(), false);
        ASSERT_TRUE(o && w);
        EXPECT_EQ(o->side, w->side);
        EXPECT_EQ(o->data, w->data);
    }
    // Both safetensors without a tensor of 64 bytes: nothing, not ordinary opening.
    const Bytes tiny = safetensors_file({{"a", "F16", halves(62, 1)}});
    EXPECT_FALSE(open_against(tiny.data(), tiny.size(), tiny.data(), tiny.size()));

    // The signature test.
    auto with_len = [](uint64_t n, size_t total) {
        Bytes b(total, ' ');
        put(b, 0, n, 8);
        b[8] = '{';
        return b;
    };
    EXPECT_FALSE(safetensors_signed(Bytes(8, 0)));
    EXPECT_FALSE(safetensors_signed(with_len(1, 64)));
    EXPECT_TRUE(safetensors_signed(with_len(2, 10)));
    EXPECT_FALSE(safetensors_signed(with_len(3, 10)));
    EXPECT_FALSE(safetensors_signed(with_len(104857601, 64)));
    EXPECT_FALSE(safetensors_signed(with_len(~uint64_t{0} - 4, 64)));
}

}  // namespace
}  // namespace zarn::deflate
