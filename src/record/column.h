// Column coding: one column of a record image (every value the record
// transform cut out for one field) becomes a type byte and one to three
// streams, and comes back value by value as the exact bytes.
//
// The writer tries the types in a fixed order and keeps the first that fits;
// a value a type cannot hold exactly either becomes an escape (kept verbatim)
// or sends the column on to the next trial, ending at Raw, which always fits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "time.h"

namespace zarn::record {

using ByteView = std::span<const uint8_t>;

enum class ColumnType : uint8_t {
    Raw = 0,
    Integer = 1,
    RecencyDict = 2,
    Time = 3,
    Dict = 4,
    Decimal = 5,
};

// Number of streams a column of this type owns.
inline constexpr size_t stream_count(ColumnType t) {
    switch (t) {
        case ColumnType::Raw:
        case ColumnType::Integer:
            return 1;
        case ColumnType::Dict:
            return 2;
        case ColumnType::RecencyDict:
        case ColumnType::Time:
        case ColumnType::Decimal:
            return 3;
    }
    return 0;
}

// One value: the bytes [start, end) of the text the transform works on.
struct Span {
    uint32_t start;
    uint32_t end;
};

// The value spans of one column, in record order.
using Column = std::vector<Span>;

// Recency lists hold this many entry numbers, most recent first.
inline constexpr size_t RECENCY_SLOTS = 64;

inline constexpr uint64_t zigzag(int64_t d) {
    return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
}
inline constexpr uint64_t unzigzag(uint64_t u) { return (u >> 1) ^ (0 - (u & 1)); }

// Chooses the column's type, writes it to `type` and appends the column's
// streams to `streams`. No value may hold a line feed (the streams separate
// values with them); every span must lie within `text`.
void encode_column(ByteView text, std::span<const Span> spans, uint8_t& type, std::vector<Bytes>& streams);

// The entries of a dictionary stream: the pieces between line feeds, the piece
// after the last line feed dropped.
std::vector<ByteView> dict_entries(ByteView stream);

// The image's streams that are still to be handed to column decoders.
class StreamCursor {
public:
    explicit StreamCursor(std::span<const ByteView> streams) : streams_(streams) {}
    std::optional<ByteView> take() {
        if (next_ >= streams_.size()) return std::nullopt;
        return streams_[next_++];
    }
    size_t used() const { return next_; }

private:
    std::span<const ByteView> streams_;
    size_t next_ = 0;
};

// The text of a column's values back to back and each value's end offset.
// Offsets are 32-bit, so a column may render at most 4 GiB; an image naming
// more is rejected with this text.
inline constexpr const char* kColumnTooLong = "record image: column text too long";

// The reader of one column: built from the type byte and the next streams of
// the image, then asked for its values. The streams are views into the image,
// which must outlive the decoder.
class Decoded {
public:
    // Takes the type's streams from the cursor. Fails with "column type",
    // "missing stream", "time pattern" or "decimal scale".
    static Result<Decoded> make(uint8_t type, StreamCursor& streams);

    ColumnType type() const { return type_; }

    // Renders the next `count` values: appends each value's text to `text`
    // and its end offset in `text` to `ends`. The first failure ends the
    // column; `text` and `ends` then hold an unspecified prefix.
    Result<void> render(uint64_t count, Bytes& text, std::vector<uint32_t>& ends);

private:
    Decoded() = default;

    struct Out;
    Result<void> render_raw(uint64_t count, Out& out);
    Result<void> render_integer(uint64_t count, Out& out);
    Result<void> render_dict(uint64_t count, Out& out);
    Result<void> render_recency(uint64_t count, Out& out);
    Result<void> render_time(uint64_t count, Out& out);
    Result<void> render_decimal(uint64_t count, Out& out);

    ColumnType type_ = ColumnType::Raw;
    // Streams in the type's order and a read position in each.
    std::array<ByteView, 3> s_{};
    std::array<size_t, 3> pos_{};
    int64_t prev_ = 0;  // Integer value, Time seconds, Decimal mantissa
    std::vector<ByteView> entries_;
    std::array<uint32_t, RECENCY_SLOTS> recent_{};
    size_t recent_len_ = 0;
    uint64_t next_new_ = 0;
    unsigned scale_ = 0;                 // Decimal
    std::optional<TimeRenderer> time_;  // Time
};

}  // namespace zarn::record
