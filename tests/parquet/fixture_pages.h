// The pages of the Parquet fixtures as the page models see them: decompressed
// with the real ZSTD and SNAPPY decoders, a DATA_PAGE_V2 without its levels.
#pragma once

#include <snappy-c.h>
#include <zstd.h>

#include <optional>
#include <string>

#include "bytes.h"
#include "parquet/meta.h"

namespace zarn::test {

inline const std::string kParquetFixtures = std::string(ZARN_TEST_DATA) + "/../parquet/fixtures/";

inline const char* const kParquetFiles[] = {
    "duckdb_v1",   "duckdb_v2",     "duckdb_snappy",          "duckdb_groups_zstd", "duckdb_groups_v2",
    "polars_uncompressed", "polars_zstd", "polars_snappy", "hyparquet_uncompressed", "hyparquet_snappy",
    "parquetjs_v1", "parquetjs_v2",
};

// Files of newer writers, without a chunk listing: nodejs-polars 0.26.1 with
// several bit-packed runs in one index page, and hyparquet-writer 0.17.0 with
// index runs longer than 504 values (copied from tests/deflate/fixtures.d/parquet.sh).
inline const char* const kParquetCurrentFiles[] = {"polars_0261_snappy", "polars_0261_zstd", "hyparquet_long_snappy"};

// None for a codec other than UNCOMPRESSED, SNAPPY and ZSTD, or a page that
// does not decompress to its declared size.
inline std::optional<Bytes> page_values(const Bytes& file, const parquet::Chunk& c, const parquet::Page& p) {
    const bool v2 = p.page_type == parquet::DATA_PAGE_V2;
    const size_t skip = v2 ? static_cast<size_t>(p.levels_size) : 0;
    if (skip > static_cast<size_t>(p.compressed_size) || skip > static_cast<size_t>(p.uncompressed_size)) {
        return std::nullopt;
    }
    const uint8_t* at = file.data() + p.data_offset + skip;
    const size_t len = static_cast<size_t>(p.compressed_size) - skip;
    if (c.codec == 0 || (v2 && !p.is_compressed)) return Bytes(at, at + len);
    Bytes out(static_cast<size_t>(p.uncompressed_size) - skip);
    if (c.codec == 6) {
        if (ZSTD_decompress(out.data(), out.size(), at, len) != out.size()) return std::nullopt;
        return out;
    }
    if (c.codec == 1) {
        size_t n = out.size();
        if (snappy_uncompress(reinterpret_cast<const char*>(at), len, reinterpret_cast<char*>(out.data()), &n) !=
                SNAPPY_OK ||
            n != out.size()) {
            return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace zarn::test
