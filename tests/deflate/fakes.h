// Stand-ins for the deflate reconstruction engine and the JPEG packer, so
// that the records that need them can be written and closed before those
// land. The engine's "corrections" are the deflate bytes themselves, proven
// against the plain bytes with zlib; a chunk blob is a tag ('P' first, 'C'
// after), the bits used in the piece's last byte and the piece's bytes. The
// packer's "ZJPG" stream is the magic and the image deflated with zlib.
#pragma once

#include <zlib.h>

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bytes.h"
#include "deflate/kovrin.h"
#include "deflate/packer.h"

namespace zarn::deflate::test {

using View = std::span<const uint8_t>;

// Raw deflate of `data` at a zlib level (window bits 31: a gzip member).
inline Bytes raw_deflate(View data, int level = 6, int window_bits = -15) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ::deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Raw inflate; none unless the stream is whole and uses every byte.
inline std::optional<Bytes> raw_inflate(View data) {
    z_stream z{};
    inflateInit2(&z, -15);
    Bytes out;
    Bytes buf(1 << 16);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = ::inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf.data(), z.next_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

// Plain bytes the fake engine was asked to re-create, in call order.
inline std::mutex calls_lock;
inline std::vector<Bytes> calls;

inline std::optional<Bytes> fake_whole(View plain, View corrections) {
    {
        std::lock_guard<std::mutex> lock(calls_lock);
        calls.emplace_back(plain.begin(), plain.end());
    }
    auto inflated = raw_inflate(corrections);
    if (!inflated || !std::equal(inflated->begin(), inflated->end(), plain.begin(), plain.end())) return std::nullopt;
    return Bytes(corrections.begin(), corrections.end());
}

inline std::optional<kovrin::ChunkParams> fake_params(View blob) {
    if (blob.size() < 2 || blob[0] != 'P') return std::nullopt;
    return kovrin::ChunkParams{};
}

inline std::optional<kovrin::Piece> fake_chunk(const kovrin::ChunkParams&, View plain, uint64_t start, uint64_t end,
                                               View blob, bool first, uint8_t) {
    if (blob.size() < 2 || blob[0] != (first ? 'P' : 'C') || start > end || end > plain.size()) return std::nullopt;
    return kovrin::Piece{Bytes(blob.begin() + 2, blob.end()), blob[1]};
}

// Opening through the stand-in is not offered: its corrections would never pay.
inline std::optional<kovrin::Parsed> fake_parse(View, const kovrin::Config&) { return std::nullopt; }
inline std::optional<kovrin::Whole> fake_analyse(View, const kovrin::Config&) { return std::nullopt; }

inline const kovrin::Engine kFakeEngine{fake_parse, fake_analyse, fake_whole, fake_params, fake_chunk};

inline std::optional<Bytes> fake_transcode(View image) {
    if (image.size() < 4 || image[0] != 0xFF || image[1] != 0xD8 || image[2] != 0xFF) return std::nullopt;
    Bytes out{'Z', 'J', 'P', 'G'};
    Bytes d = raw_deflate(image, 9);
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

// Held to `most` as the codec is.
inline std::optional<Bytes> fake_restore(View stream, uint64_t most = UINT64_MAX) {
    if (stream.size() < 4 || stream[0] != 'Z' || stream[1] != 'J' || stream[2] != 'P' || stream[3] != 'G')
        return std::nullopt;
    auto image = raw_inflate(stream.subspan(4));
    if (image && image->size() > most) return std::nullopt;
    return image;
}

inline const packer::Packer kFakePacker{fake_transcode, fake_restore};

// Installs both stand-ins for the life of a test.
struct Fakes {
    Fakes() {
        kovrin::install_for_tests(&kFakeEngine);
        packer::install_for_tests(&kFakePacker);
        std::lock_guard<std::mutex> lock(calls_lock);
        calls.clear();
    }
    ~Fakes() {
        kovrin::install_for_tests(nullptr);
        packer::install_for_tests(nullptr);
    }
};

}  // namespace zarn::deflate::test
