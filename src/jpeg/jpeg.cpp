// The JPEG transform as the rest of the codec sees it: the "ZARNJPEG"
// envelope around a ZJPG stream and the check of the file after it, the bare
// stream for containers that keep it in their own records, and the one entry
// every stored payload restores by.
#include "jpeg/jpeg.h"

#include <algorithm>
#include <cstring>

#include "format/checksum.h"
#include "jpeg/pack.h"
#include "ostvan.h"

namespace zarn::jpeg {

namespace {

bool starts_like_jpeg(std::span<const uint8_t> d) {
    return d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
}

// One byte: the check costs every object, and the small ones pack to a few
// hundred bytes.
constexpr uint8_t kCheckTag = 0xC3;
// Not a power of two: a flipped bit in a stream length moves the end of the
// streams by a power of two, so never from the start of the check to the
// end of the payload, where the check would not be looked for.
constexpr size_t kCheckLen = 1 + 4;

// Whether `image`, unpacked from `payload` whose last model stream ends at
// `end`, passes the check the payload keeps, if it keeps one. Streams
// written before the check end exactly at the end of their payload, so
// nothing there is taken for one. Where bytes follow the streams and the
// payload ends in a check, the check counts, even where damage made the
// streams run into it; other bytes there are ignored, as they always were.
bool check_holds(std::span<const uint8_t> payload, size_t end, std::span<const uint8_t> image) {
    if (end >= payload.size() || payload.size() < kCheckLen) return true;
    const uint8_t* check = payload.data() + payload.size() - kCheckLen;
    if (check[0] != kCheckTag) return true;
    return load_u32le(check + 1) == format::crc32c(image.data(), image.size());
}

}  // namespace

void append_check(Bytes& stream, std::span<const uint8_t> image) {
    stream.push_back(kCheckTag);
    append_u32le(stream, format::crc32c(image.data(), image.size()));
}

bool wrap(const uint8_t* data, size_t len, Bytes& out) {
    const std::span<const uint8_t> input(data, len);
    if (!starts_like_jpeg(input)) return false;
    const auto packed = jpg::pack(input);
    if (!packed || packed->size() + 16 >= len) return false;
    static constexpr char kMagic[] = "ZARNJPEG";
    out.insert(out.end(), kMagic, kMagic + 8);
    jpg::put_varint(out, len);
    out.insert(out.end(), packed->begin(), packed->end());
    append_check(out, input);
    return true;
}

std::optional<Bytes> transcode(std::span<const uint8_t> data) {
    if (!starts_like_jpeg(data)) return std::nullopt;
    return jpg::pack(data);
}

namespace {

// `expected` is the length the caller recorded, if it did; `most` bounds
// the file either way.
std::optional<Bytes> restore_bounded(std::span<const uint8_t> payload, uint64_t most, const uint64_t* expected) {
    if (payload.size() >= 4 && std::memcmp(payload.data(), "ZJPG", 4) == 0) {
        size_t end = 0;
        auto image = jpg::unpack(payload, most, &end);
        if (!image || !check_holds(payload, end, *image)) return std::nullopt;
        return image;
    }
    // Anything else is the older container, which nothing writes any more.
    // Its reader runs on this thread with the limits it was always read
    // with, narrowed to `most`: the declared size is never more than what the
    // reader returns (trailing data only follows it), so a file far above
    // `most` is refused before it is decoded. The same limit bounds the
    // inflated header, whose sections add a little to the file's own header
    // bytes: hence the room. A container declaring another length than the
    // one recorded could never pass the caller's check, so it is refused
    // before any decoding too.
    ostvan::DecoderFeatures features;
    const uint64_t room = most > (uint64_t{1} << 40) ? most : 2 * most + 65536;
    features.max_jpeg_size = static_cast<uint32_t>(std::min<uint64_t>(features.max_jpeg_size, room));
    Bytes out;
    if (ostvan::restore_container(payload.data(), payload.size(), out, features, expected))
        return std::nullopt;
    // Trailing data of old encoders is appended past the declared size, and
    // no caller takes a file longer than it allows.
    if (out.size() > most) return std::nullopt;
    return out;
}

}  // namespace

std::optional<Bytes> restore(std::span<const uint8_t> payload, uint64_t recorded_len) {
    return restore_bounded(payload, recorded_len, recorded_len == UINT64_MAX ? nullptr : &recorded_len);
}

std::optional<Bytes> restore_within(std::span<const uint8_t> payload, uint64_t most) {
    return restore_bounded(payload, most, nullptr);
}

}  // namespace zarn::jpeg
