// The plain text the predictors see (a dictionary prefix, then the bytes of
// this stream or chunk) and the 32-bit cursor that walks it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kovrin::kovrin_input {

struct PlainText {
    std::vector<uint8_t> data;
    // The first prefix_length bytes of data are a dictionary that matches may reach into.
    int32_t prefix_length = 0;
    // Where, in the whole stream's plain text, the first byte after the prefix lies.
    int32_t pos_offset = 0;

    // The bytes after the dictionary prefix.
    std::span<const uint8_t> text() const {
        return std::span<const uint8_t>(data).subspan(static_cast<size_t>(prefix_length));
    }

    // "PlainText { prefix_length: P, pos_offset:O data: len=N }"
    std::string debug_string() const;
};

// Makes room for n bytes in `bytes` and asks the system to back the room with
// large pages: a plain text of tens of MiB is written soon after, and on some
// machines a first touch of small pages costs more than writing them.
void reserve_large(std::vector<uint8_t>& bytes, size_t n);

// A position in a plain text of fewer than 2^32 bytes; the cursor never
// moves by itself: the predictor advances it past what it has coded.
class KovrinInput {
public:
    KovrinInput(const PlainText& data, uint32_t pos)
        : data_(&data), bytes_(data.data), prefix_length_(data.prefix_length), pos_offset_(data.pos_offset),
          pos_(pos) {}
    // Over bytes laid out as a PlainText's data (dictionary, then text) but
    // held elsewhere: a chunk's stretch of the stream's plain text, uncopied.
    KovrinInput(std::span<const uint8_t> bytes, int32_t prefix_length, int32_t pos_offset, uint32_t pos)
        : data_(nullptr), bytes_(bytes), prefix_length_(prefix_length), pos_offset_(pos_offset), pos_(pos) {}

    // Only for a cursor made over a PlainText.
    const PlainText& data() const { return *data_; }
    // The dictionary and the text.
    std::span<const uint8_t> bytes() const { return bytes_; }
    uint32_t pos() const { return pos_; }
    uint32_t remaining() const { return static_cast<uint32_t>(bytes_.size() - pos_); }
    bool used_up() const { return remaining() == 0; }
    // The cursor's position in the whole stream's plain text (a dictionary
    // byte of a chunk lies below pos_offset); 32-bit wrapping.
    uint32_t stream_position() const { return uint32_t(pos_offset_) + pos_ - uint32_t(prefix_length_); }

    // The bytes from the cursor to the end.
    std::span<const uint8_t> cur_chunk() const { return bytes_.subspan(pos_); }
    void advance(uint32_t n) { pos_ += n; }

    // "KovrinInput { data: <PlainText>, pos: P }"
    std::string debug_string() const;

private:
    const PlainText* data_;
    std::span<const uint8_t> bytes_;
    int32_t prefix_length_;
    int32_t pos_offset_;
    uint32_t pos_;
};

}  // namespace kovrin::kovrin_input
