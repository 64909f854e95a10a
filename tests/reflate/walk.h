// Where the deflate streams of gzip members, zip entries, PNG files and jars
// begin: the few header rules the reflate tests and benchmark need, nothing more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarn::reflate::test {

// Where the deflate stream of a gzip member starts; none when the header is
// not gzip with deflate or passes the end.
inline std::optional<size_t> gzip_body(const std::vector<uint8_t>& f) {
    if (f.size() < 18 || f[0] != 0x1F || f[1] != 0x8B || f[2] != 8) return std::nullopt;
    const uint8_t flags = f[3];
    size_t p = 10;
    if (flags & 4) {
        if (f.size() < p + 2) return std::nullopt;
        p += 2 + (f[p] | f[p + 1] << 8);
    }
    for (uint8_t bit : {uint8_t{8}, uint8_t{16}}) {
        if (!(flags & bit)) continue;
        while (p < f.size() && f[p] != 0) ++p;
        ++p;
    }
    if (flags & 2) p += 2;
    if (p > f.size()) return std::nullopt;
    return p;
}

// Where the deflated data of a zip's first entry starts; none when it is not
// a local header of a deflated entry.
inline std::optional<size_t> zip_body(const std::vector<uint8_t>& f) {
    if (f.size() < 30 || f[0] != 'P' || f[1] != 'K' || f[2] != 3 || f[3] != 4) return std::nullopt;
    if ((f[8] | f[9] << 8) != 8) return std::nullopt;
    size_t p = 30 + (f[26] | f[27] << 8) + (f[28] | f[29] << 8);
    if (p > f.size()) return std::nullopt;
    return p;
}

// The zlib stream of a PNG file (its IDAT chunks joined) without its
// two-byte header, and the window bits that the header names; none when
// the file is not a PNG or has no image data.
struct PngStream {
    std::vector<uint8_t> deflate;
    uint8_t window_bits = 0;
};
inline std::optional<PngStream> png_stream(const std::vector<uint8_t>& f) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (f.size() < 8 || !std::equal(sig, sig + 8, f.begin())) return std::nullopt;
    std::vector<uint8_t> z;
    for (size_t at = 8; at + 12 <= f.size();) {
        const size_t n = size_t{f[at]} << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
        if (n > f.size() - at - 12) return std::nullopt;
        if (f[at + 4] == 'I' && f[at + 5] == 'D' && f[at + 6] == 'A' && f[at + 7] == 'T')
            z.insert(z.end(), f.begin() + static_cast<long>(at + 8), f.begin() + static_cast<long>(at + 8 + n));
        at += n + 12;
    }
    if (z.size() < 3 || (z[0] & 15) != 8) return std::nullopt;
    PngStream s;
    s.window_bits = static_cast<uint8_t>((z[0] >> 4) + 8);
    s.deflate.assign(z.begin() + 2, z.end());
    return s;
}

// Walks a jar's local headers and hands each deflated entry's data (to the
// end of the file) to `stream`, which returns the length of the deflate
// stream there, or 0 to stop; at most `max_entries` entries. Entries with a
// data descriptor end where their deflate stream ends.
template <class F>
void for_each_jar_entry(const std::vector<uint8_t>& f, size_t max_entries, F&& stream) {
    size_t at = 0, entries = 0;
    while (at + 30 <= f.size() && f[at] == 'P' && f[at + 1] == 'K' && f[at + 2] == 3 && f[at + 3] == 4 &&
           entries < max_entries) {
        const unsigned flags = f[at + 6] | f[at + 7] << 8, method = f[at + 8] | f[at + 9] << 8;
        const size_t csize = f[at + 18] | f[at + 19] << 8 | f[at + 20] << 16 | size_t{f[at + 21]} << 24;
        const size_t body = at + 30 + (f[at + 26] | f[at + 27] << 8) + (f[at + 28] | f[at + 29] << 8);
        if (body > f.size()) break;
        size_t used = csize;
        if (method == 8) {
            used = stream(f.data() + body, f.size() - body);
            ++entries;
            if (!used) break;
        } else if (flags & 8) {
            break;
        }
        at = body + used;
        if (flags & 8) at += at + 4 <= f.size() && f[at] == 'P' && f[at + 1] == 'K' && f[at + 2] == 7 ? 16 : 12;
    }
}

}  // namespace zarn::reflate::test
