/*
 * Recognises an input's container by its leading bytes and walks it. Gzip members and bare zlib
 * streams are inflated in sequence into one Builder. PDF streams and tar members are first
 * gathered as byte ranges, each range is opened on its own by a step, and lay_all then lays the
 * results into one Builder in range order. open_parts tests the signatures in a fixed order and
 * hands off to a walker. Each walk ends with into_parts over the whole input.
 */
#include <atomic>
#include <cstring>
#include <string_view>

#include "walk.h"

#include "budget.h"
#include "maps.h"
#include "zip.h"

namespace zarn::deflate {

namespace {

// min_len is a floor on the whole input, not on the signature, so the memcmp stays in bounds while
// sig is no longer than min_len. For example, gzip needs 18 bytes although its signature is 3.
bool starts(View d, std::string_view sig, size_t min_len) {
    return d.size() >= min_len && std::memcmp(d.data(), sig.data(), sig.size()) == 0;
}

bool is_tar(View d) {
    // The first 512-byte header must carry the ustar magic at offset 257, and tar_size must read a
    // size from it.
    return d.size() >= 1024 && std::memcmp(d.data() + 257, "ustar", 5) == 0 && tar_size(d.data(), d.size(), 0);
}

std::optional<Parts> open_gzip(View d, unsigned depth, bool kovrin_only) {
    Builder b(0, depth, kovrin_only);
    const uint64_t L = d.size();
    uint64_t pos = 0;
    // 18 bytes are the least a member can take: a 10-byte header and an 8-byte trailer. The member
    // must also start with the magic and method 8.
    while (L - pos >= 18 && d[pos] == 0x1F && d[pos + 1] == 0x8B && d[pos + 2] == 0x08) {
        const uint8_t flg = d[pos + 3];
        uint64_t p = pos + 10;
        // FEXTRA adds a little-endian two-byte length after the fixed 10 bytes. A length of 5 puts
        // p at pos + 17.
        if (flg & 0x04) p = pos + 12 + (d[pos + 10] | d[pos + 11] << 8);
        bool ok = true;
        // FNAME and then FCOMMENT are each skipped past their zero terminator. A missing
        // terminator ends the walk.
        for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {
            if (!(flg & bit) || !ok) continue;
            if (p >= L) {
                ok = false;
                break;
            }
            const void* z = std::memchr(d.data() + p, 0, static_cast<size_t>(L - p));
            if (!z) {
                ok = false;
                break;
            }
            p = static_cast<uint64_t>(static_cast<const uint8_t*>(z) - d.data()) + 1;
        }
        if (!ok) break;
        // FHCRC adds a two-byte header check.
        if (flg & 0x02) p += 2;
        if (p > L || !affords(d.subspan(static_cast<size_t>(p)))) break;
        auto [accepted, consumed] = b.deflate(d, p, L);
        if (!accepted) break;
        // What is laid only grows, so past the cap into_parts would refuse
        // the walk anyway: no more members are inflated for it.
        if (b.plain.size() > b.cap || b.raw.size() > b.cap - b.plain.size()) return std::nullopt;
        pos = p + consumed + 8;  // past the CRC-32 and ISIZE, kept in a gap
        // A trailer that reaches the end stops the loop. Bytes that do not start another member
        // fail the loop test.
        if (pos >= L) break;
    }
    return b.into_parts(d, L);
}

std::optional<Parts> open_zlib(View d, unsigned depth, bool kovrin_only) {
    Builder b(0, depth, kovrin_only);
    // The two-byte header is skipped, and the window comes from its first byte.
    if (!affords(d.subspan(2)) || !b.deflate(d, 2, d.size(), zlib_window(d[0])).first) return std::nullopt;
    return b.into_parts(d, d.size());
}

// The ranges opened on their own, in order, then laid into the walk's
// Builder. Opened in parallel at the top level only; once the pieces made
// pass the cap, the whole walk gives nothing (into_parts would refuse it),
// so nothing more is kept.
template <class Step>
std::optional<Parts> lay_all(View d, unsigned depth, bool kovrin_only, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                             Step step) {
    const uint64_t cap = parts_cap();
    std::atomic<uint64_t> made{0};
    std::atomic<bool> over{false};
    Budget* budget = Budget::current();
    auto work = [&](size_t i) -> std::optional<Parts> {
        // Once the cap is passed or the budget is spoiled, the remaining ranges are not opened.
        if (over.load(std::memory_order_relaxed) || (budget && budget->spoiled())) return std::nullopt;
        // Work on a pool thread is charged to the walk's budget.
        BudgetScope on_this_thread(budget);
        auto p = step(ranges[i].first, ranges[i].second);
        if (!p) return p;
        const uint64_t n = p->plain.size() + p->raw.size();
        // fetch_add returns the earlier total. With a cap of 100, 90 already made and n = 20, the
        // sum is 110, so over is set.
        if (made.fetch_add(n, std::memory_order_relaxed) + n > cap) over.store(true, std::memory_order_relaxed);
        if (over.load(std::memory_order_relaxed)) return std::nullopt;
        return p;
    };
    std::vector<std::optional<Parts>> results;
    // Ranges run on the pool only at the top level and only when there are at least two.
    // each_sized is given each range's length.
    if (depth == 0 && ranges.size() >= 2) {
        Sharing shared(budget);
        results = each_sized(
            ranges.size(), [&](size_t i) { return ranges[i].second - ranges[i].first; }, work);
    } else {
        for (size_t i = 0; i < ranges.size() && !over.load(std::memory_order_relaxed); ++i) results.push_back(work(i));
    }
    if (over.load(std::memory_order_relaxed)) return std::nullopt;
    // Sized once, and each piece released as it is laid: the pieces are not
    // held twice, nor copied again as the streams grow.
    Builder b(0, depth, kovrin_only);
    // raw starts as the whole input. Each laid range is taken out and its piece's raw put in. With
    // an input of 1000 and a 300-byte range whose piece has 10 raw bytes, raw is 710.
    uint64_t plain = 0, raw = d.size(), records = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i]) continue;
        plain += results[i]->plain.size();
        raw += results[i]->raw.size();
        raw -= ranges[i].second - ranges[i].first;  // the gaps are the bytes no piece covers
        records += results[i]->records.size();
    }
    b.plain.reserve(static_cast<size_t>(plain));
    b.raw.reserve(static_cast<size_t>(raw));
    b.records.reserve(static_cast<size_t>(records) + 16);
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i]) continue;
        b.lay(d, *results[i], ranges[i].first, ranges[i].second);
        results[i].reset();
    }
    return b.into_parts(d, d.size());
}

size_t find(View d, size_t from, std::string_view what) {
    // SIZE_MAX means no match, or that from is past the last place where a match could start.
    if (d.size() < what.size() || from > d.size() - what.size()) return SIZE_MAX;
    const std::string_view hay(reinterpret_cast<const char*>(d.data()) + from, d.size() - from);
    const size_t at = hay.find(what);
    return at == std::string_view::npos ? SIZE_MAX : from + at;
}

bool pdf_space(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }

}  // namespace

bool zlib_header(uint8_t cmf, uint8_t flg) {
    // The mask requires method 8 and a CINFO of at most 7, FDICT must be clear, and the two bytes
    // read as one big-endian number must divide by 31. For example, 0x78 0x9C gives 30876, which
    // is 31 × 996.
    return (cmf & 0x8F) == 0x08 && (flg & 0x20) == 0 && ((cmf << 8) | flg) % 31 == 0;
}

std::optional<Parts> open_pdf(View d, unsigned depth, bool kovrin_only) {
    const size_t L = d.size();
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // zlib data start (after its header), "endstream"
    size_t pos = 0;
    while (L - pos >= 6) {
        const size_t s = find(d, pos, "stream");
        if (s == SIZE_MAX) break;
        pos = s + 6;
        // A match preceded by "end" is an endstream keyword, not the start of a stream.
        if ((s >= 3 && std::memcmp(d.data() + s - 3, "end", 3) == 0) || s + 6 >= L) continue;
        size_t q;
        // The keyword must be followed by CRLF or LF. Otherwise this match is passed over.
        if (d[s + 6] == 0x0D && s + 7 < L && d[s + 7] == 0x0A) {
            q = s + 8;
        } else if (d[s + 6] == 0x0A) {
            q = s + 7;
        } else {
            continue;
        }
        if (q > L || L - q < 10 || !zlib_header(d[q], d[q + 1])) continue;
        const size_t e = find(d, q, "endstream");
        // With no endstream left, no later stream can be closed, so the scan stops.
        if (e == SIZE_MAX) break;
        // The range starts after the two-byte header, so step reads CMF at s − 2.
        ranges.emplace_back(q + 2, e);
        pos = e + 9;
    }
    // A stream described on its own: its record, then the Adler-32 and
    // whitespace up to "endstream" in a gap.
    auto step = [&](uint64_t s, uint64_t e) -> std::optional<Parts> {
        if (!affords(d.subspan(static_cast<size_t>(s), static_cast<size_t>(e - s)))) return std::nullopt;
        Builder b(s, depth, kovrin_only);
        auto [accepted, consumed] = b.deflate(d, s, e, zlib_window(d[s - 2]));
        if (!accepted) return std::nullopt;
        const uint64_t t = s + consumed;
        // The four Adler-32 bytes must fit before endstream, and only whitespace may follow them.
        // Otherwise the stream is refused.
        if (t + 4 > e) return std::nullopt;
        for (uint64_t i = t + 4; i < e; ++i)
            if (!pdf_space(d[i])) return std::nullopt;
        return b.into_parts(d, e);
    };
    return lay_all(d, depth, kovrin_only, ranges, step);
}

std::optional<Parts> open_tar(View d, unsigned depth, bool kovrin_only) {
    const uint64_t L = d.size();
    std::vector<std::pair<uint64_t, uint64_t>> members;
    uint64_t h = 0, at = 512;
    while (h <= L && L - h >= 262 && std::memcmp(d.data() + h + 257, "ustar", 5) == 0) {
        auto size = tar_size(d.data(), d.size(), static_cast<size_t>(h));
        // A size that would run past the input ends the walk.
        if (!size || *size > L || at > L - *size) break;
        const uint64_t end = at + *size;
        const uint8_t type = d[h + 156];
        // Only regular files, of type NUL or '0', are kept, and only when is_container accepts
        // their content.
        if ((type == 0x00 || type == '0') && is_container(d.data() + at, static_cast<size_t>(*size)))
            members.emplace_back(at, end);
        // Content is padded to 512 bytes. A 700-byte member puts the next header 1024 bytes after
        // its content starts.
        h = at + (*size + 511) / 512 * 512;
        at = h + 512;
        if (at > L) break;
    }
    auto step = [&](uint64_t s, uint64_t e) -> std::optional<Parts> {
        Builder b(s, depth, kovrin_only);
        b.stored(d, s, e);
        return b.into_parts(d, e);
    };
    return lay_all(d, depth, kovrin_only, members, step);
}

std::optional<Parts> open_parts(const uint8_t* data, size_t len, unsigned depth, bool kovrin_only) {
    const View d(data, len);
    if (len < 8) return std::nullopt;
    if (starts(d, "\x1F\x8B\x08", 18)) return open_gzip(d, depth, kovrin_only);
    if (starts(d, "PK\x03\x04", 30)) return open_zip_against(d, std::nullopt, Builder(0, depth, kovrin_only));
    if (starts(d, "\x89PNG\r\n\x1A\n", 32)) return open_png(d, depth, kovrin_only);
    if (starts(d, "%PDF-", 64)) return open_pdf(d, depth, kovrin_only);
    if (is_tar(d)) return open_tar(d, depth, kovrin_only);
    if (len >= 10 && zlib_header(d[0], d[1])) return open_zlib(d, depth, kovrin_only);
    // Parquet needs the magic at both ends, and 12 bytes leave room for both copies plus four
    // bytes between them.
    if (len >= 12 && std::memcmp(data, "PAR1", 4) == 0 && std::memcmp(data + len - 4, "PAR1", 4) == 0)
        return open_parquet(d, depth, kovrin_only);
    if (starts(d, "\x28\xB5\x2F\xFD", 16)) return open_zstd(d, depth, kovrin_only);
    if (safetensors_signed(d)) return open_safetensors_against(d, std::nullopt, Builder(0, depth, kovrin_only));
    return std::nullopt;
}

}  // namespace zarn::deflate
