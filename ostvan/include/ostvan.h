// The legacy JPEG reader: restores JPEG files from the older compressed-JPEG
// container that earlier versions of the codec stored. A library of its own;
// the codec reaches it only through its JPEG restore entry.
//
// Every fallible operation returns its value or an OstvanError: an exit code
// and a message that ends with the trail of source locations the error passed
// through, innermost first. Nothing here stops the process on damaged input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostvan {

// GCC gives no column of a call site; clang does.
#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define OSTVAN_CALLER_COLUMN() __builtin_COLUMN()
#endif
#endif
#ifndef OSTVAN_CALLER_COLUMN
#define OSTVAN_CALLER_COLUMN() 0u
#endif

// A place in the source, taken from the caller's own statement by the
// default arguments (never computed from values).
struct Location {
    const char* file;
    unsigned line;
    unsigned column;

    static constexpr Location here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                   unsigned column = OSTVAN_CALLER_COLUMN()) noexcept {
        return {file, line, column};
    }
};

// One owned pointer, so an error result costs no more than a pointer. Moved,
// never copied. A default-constructed or moved-from error holds nothing.
class OstvanError {
public:
    OstvanError() noexcept = default;
    // Copies the message; adds no location.
    OstvanError(uint16_t exit_code, std::string message);
    OstvanError(OstvanError&&) noexcept = default;
    OstvanError& operator=(OstvanError&&) noexcept = default;
    OstvanError(const OstvanError&) = delete;
    OstvanError& operator=(const OstvanError&) = delete;
    ~OstvanError();

    // Appends "\n at file:line:column" of the caller.
    void add_context(Location where = Location::here());

    explicit operator bool() const noexcept { return record_ != nullptr; }
    uint16_t exit_code() const noexcept;
    const std::string& message() const noexcept;

private:
    struct Record {
        std::string message;
        uint16_t exit_code;
    };
    std::unique_ptr<Record> record_;
};

// The caller's limits and switches; the defaults are those of the codec's
// restore entry.
struct DecoderFeatures {
    uint32_t max_width = 0xFFFFFFFFu;
    uint32_t max_height = 0xFFFFFFFFu;
    uint32_t max_threads = 8;
    // Largest compressed header, inflated header and declared JPEG size.
    uint32_t max_jpeg_size = 128u << 20;
    bool reject_dqt_zero = false;
    // The DC prediction's edge extrapolations: wrapping 16-bit (true) or exact.
    bool dc_wrap16_second = true;
    bool dc_wrap16_first = true;
    // Huffman codes that leave the decode tree are skipped instead of failing.
    bool accept_huffman_overflow = true;
};

// Where the partitions of a container are decoded. Without a pool, or with
// one of parallelism 1, they run on the calling thread one after another
// once the whole container is in. A pool of parallelism 2 or more is given
// up to `max_threads` workers, each of which takes the next partition not
// yet started and decodes it while packets still arrive.
class OstvanThreadPool {
public:
    virtual ~OstvanThreadPool() = default;
    // How many jobs can run at the same time.
    virtual uint32_t max_parallelism() const = 0;
    // Starts `job` on a thread of the pool and returns at once (a pool that
    // ran it on the calling thread would wait for packets never sent); an
    // error means it was not started. A job ends by itself once the reader
    // that made it is gone (at its next row at the latest); the pool must
    // outlive every job it started.
    virtual OstvanError run(std::function<void()> job) = 0;
};

// Restores the JPEG file of a legacy container held whole in memory: the
// container, then an empty completing call. On success the result holds
// nothing and `out` the file; on failure `out` is emptied. `expected_size`,
// when given, is the file length the caller recorded: a container that
// declares another cannot restore and fails before decoding, and a result
// of another length fails. `pool`: see OstvanThreadPool (none: the calling
// thread).
//
// The cost follows the declared size and the container's data. A partition
// whose data has run out reads zero bits in their place, which decode as
// blocks without AC coefficients; it may decode no more of them than its
// share (by the blocks each partition decodes) of the blocks a file of the
// declared size can hold (4 a byte for a sequential file, 8 for a
// progressive one, one MCU row more), plus what 128 zero bytes code, and
// fails with code 3 ("failed to fill whole buffer") beyond. A baseline
// partition stops decoding once it has written its segment or the declared
// size, holding a few rows at a time. A progressive file holds all its
// blocks: 2 bytes each, and 8 KiB for each aligned run of 64 blocks in raster
// order that holds one with AC coefficients, which only the container's
// data can code (at most 79 blocks a byte).
OstvanError restore_container(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                              const DecoderFeatures& features = {}, const uint64_t* expected_size = nullptr,
                              OstvanThreadPool* pool = nullptr);

}  // namespace ostvan
