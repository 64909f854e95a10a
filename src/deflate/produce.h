// Closing: every segment of a record stream re-created by the service of its
// kind, the largest first on the worker pool, and the results joined in
// record order. A closing gives all of its bytes or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "../bytes.h"
#include "../lib/pool.h"
#include "../mmap.h"
#include "records.h"

namespace zarn::deflate {

// The pages of one large produced piece. Few of them are held at once in
// the whole process, so that a closing of countless pieces leaves the
// system's limit on mappings to thread stacks and the heap.
class HeldPages {
public:
    // Pages holding a copy of `b`; none when the system gives none or enough
    // are held already.
    static std::optional<HeldPages> copy_of(View b);

    HeldPages(HeldPages&& o) noexcept : pages_(std::move(o.pages_)), len_(std::exchange(o.len_, 0)) {}
    HeldPages& operator=(HeldPages&& o) noexcept;
    ~HeldPages();

    View bytes() const { return View(pages_.data(), len_); }

private:
    HeldPages(mmap::Mapping m, size_t len) : pages_(std::move(m)), len_(len) {}
    mmap::Mapping pages_;
    size_t len_ = 0;
};

// What one segment produced: a slice of the input streams (a gap) or new
// bytes. Large new bytes wait for the join in pages of their own, which go
// back to the system as soon as they are copied into the output: in the
// heap they would stay taken beside the output, and split the memory that
// the engines reuse for the next segments.
// A chunked stream is joined into memory that nothing clears first
// (`unzeroed`): the workers that copy its pieces in take its pages.
struct Produced {
    Bytes owned;
    View slice;
    bool is_slice = false;
    std::optional<HeldPages> pages;
    std::unique_ptr<uint8_t[]> unzeroed;
    size_t unzeroed_len = 0;

    View bytes() const {
        return is_slice ? slice : pages ? pages->bytes() : unzeroed ? View(unzeroed.get(), unzeroed_len) : View(owned);
    }
};

// The bytes that the records of `view` describe; none when they do not
// parse or any segment cannot be re-created. With `parallel` and two or more
// segments they are produced on up to `workers` workers (every processor
// when 0), largest first (small ones together); nest blocks always close
// serially, against an empty base.
std::optional<Bytes> close_inner_with(const Reader& view, bool parallel, View base, size_t workers = 0);

// close_inner_with for a level that restores `most` bytes at most (an
// object's recorded length): none once the bytes made pass it. Every worker
// counts its segments' bytes against `most` as it makes them, and none
// starts a segment after that, so a closing that fails here has made at
// most `most` bytes and one segment more on each worker.
std::optional<Bytes> close_within(const Reader& view, bool parallel, View base, uint64_t most,
                                  size_t workers = 0);

// The most units (a large segment alone, or consecutive small ones made
// together) that a closing reads, produces and holds at once, in parallel
// and serially. A record stream's count is only a claim of the records,
// which are a few bytes each, while a unit in production takes a few
// hundred: past it the units are taken a batch at a time, largest first
// within each batch.
inline constexpr size_t UNITS_AT_ONCE = 16'384;
inline constexpr size_t SERIAL_UNITS_AT_ONCE = 1'024;

// Produces the segments of `view` a batch of units at a time and hands the
// pieces (one a unit), in record order, to `take` as soon as every unit
// before them is made, with the number of units still to come; `take` may
// release them. It runs on the workers, one call at a time. False when the records
// do not parse (found before anything is produced), a segment cannot be
// re-created, the bytes made pass `most` (counted segment by segment, as
// close_within does), or `take` refuses a batch.
bool produce_batches(const Reader& view, bool parallel, View base, size_t workers, uint64_t most,
                     const std::function<bool(std::vector<Produced>&, size_t left)>& take);

// What close_inner_with joins: the bytes of every unit in record order (a
// large gap as a slice of the raw stream, consecutive small segments as one
// piece), for a caller that joins them into a buffer of its own.
std::optional<std::vector<Produced>> produce_all(const Reader& view, bool parallel, View base,
                                                 size_t workers = 0);

// One segment's bytes; none when it cannot be re-created.
std::optional<Produced> produce(const Seg& segment);

// The key by which production starts the largest segments first: the plain
// bytes behind a segment (0 for gaps and packed JPEG images).
uint64_t segment_size(const Seg& segment);

// The IDAT run of a PNG image cut from its re-created zlib stream (header,
// deflate bytes, Adler-32); none unless the entries use the stream exactly.
std::optional<Bytes> png_chunks(View header, View deflate, View adler, const std::vector<PngEntry>& entries);

// A chunked deflate stream made again from its chunk entries and its
// inflated bytes; none when the chunks do not add up or any fails.
std::optional<Bytes> recreate_chunked(const std::vector<ChunkEntry>& entries, View plain);

}  // namespace zarn::deflate
