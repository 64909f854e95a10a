// Parquet metadata: the column chunks of a file from its Thrift compact
// footer, and the page headers inside each chunk. Reads only; every failure
// is an absent result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn::parquet {

// The Thrift compact cursor over a borrowed byte range. Every read checks the
// range; nesting of skipped values is bounded so that hostile metadata cannot
// exhaust the stack.
struct Reader {
    const uint8_t* data = nullptr;
    size_t len = 0;
    uint64_t pos = 0;

    // One varint; the position ends after the bytes read, also on failure.
    std::optional<uint64_t> varint();
    std::optional<uint8_t> byte();
    // Skips one value of compact type `type` (0 to 15); true when skipped whole.
    bool skip(unsigned type);

    // Deepest nesting of lists, sets, maps and structs that skip follows.
    static constexpr unsigned kMaxDepth = 64;

private:
    bool skip_at(unsigned type, unsigned depth);
};

// The varint rule of the metadata reader over a byte range and an external
// position: unsigned LEB128 of at most 10 bytes, the tenth giving bit 63.
std::optional<uint64_t> get_varint(const uint8_t* data, size_t len, size_t& pos);

// One column chunk of one row group.
struct Chunk {
    std::vector<int32_t> encodings;
    uint32_t codec = 0;  // 0-7 as written, 8 for anything else
    int32_t codec_value = 0;
    uint64_t row_group = 0;
    uint64_t column = 0;
    int64_t num_values = 0;
    int64_t start = 0;  // file offset of the first page
    int64_t compressed_size = 0;
    int64_t uncompressed_size = 0;
    int32_t physical_type = -1;
    uint16_t max_def_level = 0xFFFF;  // 0xFFFF: no schema leaf for the column
    uint16_t max_rep_level = 0xFFFF;
};

enum PageType : int32_t { DATA_PAGE = 0, INDEX_PAGE = 1, DICTIONARY_PAGE = 2, DATA_PAGE_V2 = 3 };

// One page of a chunk.
struct Page {
    uint64_t header_offset = 0;
    uint64_t data_offset = 0;  // just past the header
    int64_t compressed_size = 0;
    int64_t uncompressed_size = 0;
    int64_t num_values = 0;
    int64_t num_nulls = 0;
    // A DATA_PAGE_V2 keeps its levels uncompressed in this many leading bytes.
    int64_t levels_size = 0;
    int32_t page_type = -1;
    int32_t encoding = -1;
    bool is_compressed = true;
};

// What the footer says: the chunks in file order and the writer's name
// (created_by, invalid UTF-8 replaced by U+FFFD).
struct Metadata {
    std::vector<Chunk> chunks;
    std::string created_by;
};

// The chunks of a whole Parquet file; none when the file or its footer
// cannot be read.
std::optional<Metadata> chunks(const uint8_t* file, size_t len);

// The pages of `chunk`, which `chunks` read from the same bytes; none when a
// header cannot be read or the pages do not end exactly at the chunk's end.
std::optional<std::vector<Page>> pages(const uint8_t* file, size_t len, const Chunk& chunk);

}  // namespace zarn::parquet
