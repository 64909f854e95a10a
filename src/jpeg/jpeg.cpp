// The JPEG transform as the rest of the codec sees it: the "ZARNJPEG"
// envelope around a ZJPG stream, the bare stream for containers that keep it
// in their own records, and the one entry every stored payload restores by.
#include "jpeg/jpeg.h"

#include <algorithm>
#include <cstring>

#include "jpeg/pack.h"
#include "ostvan.h"

namespace zarn::jpeg {

namespace {

bool starts_like_jpeg(std::span<const uint8_t> d) {
    return d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
}

}  // namespace

bool wrap(const uint8_t* data, size_t len, Bytes& out) {
    const std::span<const uint8_t> input(data, len);
    if (!starts_like_jpeg(input)) return false;
    const auto packed = jpg::pack(input);
    if (!packed || packed->size() + 16 >= len) return false;
    static constexpr char kMagic[] = "ZARNJPEG";
    out.insert(out.end(), kMagic, kMagic + 8);
    jpg::put_varint(out, len);
    out.insert(out.end(), packed->begin(), packed->end());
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
    if (payload.size() >= 4 && std::memcmp(payload.data(), "ZJPG", 4) == 0) return jpg::unpack(payload, most);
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
