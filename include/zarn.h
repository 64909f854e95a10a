/*
 * zarn: lossless compression with a self-describing container.
 *
 * Conventions shared by every function:
 * - Pointers and lengths in; a signed length or an int32 status out. No
 *   function keeps a pointer after it returns, and none needs initialising.
 * - Fixed-buffer compressors write into the caller's `dst` and return the
 *   compressed length, -1 when it does not fit in `dst_cap`, -2 for a NULL
 *   pointer, a `dst_cap` of 2^63 or more, or memory the process cannot get.
 * - Allocating functions store a library-allocated buffer and its length
 *   through `out_ptr`/`out_len` and return 0; the caller releases it with
 *   zarn_free(ptr, len). An empty result is length 0 with a non-NULL
 *   placeholder pointer that must not be dereferenced.
 * - Every function may be called from several threads at once. Damaged input
 *   is reported through the return code, never by crashing.
 *
 * Levels (zarn_compress2, zarn_pack): 0 default, 1 fast, 2 turbo, 3 max,
 * 4 ultra, 5 cold, 6 max_long. Each busy thread holds its level's working
 * memory: several MB at levels 0-3 and 6 and tens of MB at ultra (one call
 * on 4 MiB took 6.4-7.8 MB and 58.7 MB, its output included), hundreds of
 * MB at the cold level, whose context-mixing model alone is about 380 MB
 * per 32 MiB chunk in flight. A thread that has called a function keeps
 * part of its level's working memory (match tables, scratch buffers: a few
 * MB, about 50 MB after ultra on a 4 MiB input) until the thread exits, for
 * reuse; no result depends on what is kept. max_long differs from max only
 * where its long-distance matches apply: on inputs (or parallel units) over
 * 8 MiB; below that both write the same bytes.
 *
 * Threads: where a function takes `threads`, 1 means the calling thread
 * only and any other value every processor this process may run on (its CPU
 * affinity mask limits the count); there is no other setting. Two
 * exceptions: `records` nonzero wins over `threads` (zarn_compress2), and at
 * levels 3-6 opening containers, coding JPEG images and coding weight files
 * use every processor of the mask whatever `threads` says, which changes no
 * output byte. A value other than 1 cuts what the level codes into
 * independent units once it passes 2 MiB (levels 0-2), 8 MiB (max,
 * max_long) or 16 MiB (ultra), so such inputs come out a little different
 * from what 1 gives; at either setting the bytes are the same on every run
 * and whatever the processor count.
 *
 * Memory of the decoders: beside the caller's buffer (or the buffer it hands
 * out), a decoder holds up to 16 MiB reserved ahead of what restores, buffers
 * of at most 32 times the bytes they are decoded from (at every level of
 * nesting alike), and one context-mixing model of the cold level (about
 * 380 MB) per started MiB of a cold envelope's payloads. A deflate envelope
 * (written for gzip, zip, PNG, PDF and tar files at levels 3-6 and with
 * `records`) re-creates its streams from their inflated content, which it
 * holds with its side info, and up to as much again while it works, however
 * many records it has: more than it restores by as much as the streams were
 * deflated (deflate inflates up to 1,032 times). Declared lengths are
 * compared with `dst_cap` before anything is decoded. More processors do not
 * raise these bounds, so any input under 1 KB decodes in under 400 MB.
 * A decoder that cannot get memory, on any of its threads, returns its
 * damaged-input code.
 *
 * JPEG images (at the levels and in the records path that re-code them):
 * an image is re-coded only when its coefficient planes, 128 bytes per
 * 8 x 8 block of each component, take at most 64 times its length plus
 * 64 MiB; a larger one (a flat image of a huge frame) is coded as plain
 * bytes. Restoring a re-coded image (a "ZARNJPEG" envelope, or an image
 * inside a deflate envelope) holds, beyond the bounds above, its planes,
 * taken as its model decodes them and never more than its model streams can
 * code (about 110 KiB per byte of them) nor 512 times its recorded length
 * plus 8 MiB (objects of earlier versions may hold such images), and 3.4 MB
 * of model contexts per band decoding at once (at most one per processor);
 * up to about 20 MB of released contexts stay kept for reuse, and each
 * thread that has coded an image keeps one fresh set of 3.4 MB until it exits.
 *
 * Compressing containers: at levels 3-6 (and with `records` at every level)
 * an input that holds compressed streams (zip, gzip, PNG, PDF, tar, zstd,
 * Parquet) is opened and its streams re-created. All that they inflate to,
 * nested containers included, counts against one budget: 1,032 times the
 * input's length (what deflate can make of it) within 200 times it or
 * 256 MiB, whichever is more, and at most 8 GiB. Past it the rest of the
 * container stays as it is stored (all of it, where its members are opened
 * in parallel), as does a deflate stream whose blocks average fewer than 32
 * bytes; what stays is compressed as the bytes it is. Opening holds a few
 * times what it inflates besides the level's working memory, so what an
 * input costs stays in proportion to it whatever it holds; memory the
 * process cannot get makes an allocating compressor return -2. The base of
 * zarn_compress_with_base and zarn_decompress_with_base is the exception:
 * a delta is made against the base as opened, so it is opened as every
 * version has opened it, without that budget, and costs what its streams
 * inflate to.
 *
 * Containers and lengths: a plain block stream (what levels 0-4 and 6 write
 * for ordinary input) records no total length, and two of them concatenated
 * restore as the concatenation. So a container cut exactly at a block
 * boundary restores, without an error, as a shorter object: hosts that move
 * or store containers should keep the original length beside them and
 * compare it (the store does).
 *
 * What restoring checks: block streams carry a CRC-32C per block, the cold
 * envelope a checksum per chunk, and the records, pack, delta and deflate
 * envelopes keep their content in such blocks; JPEG objects ("ZARNJPEG")
 * carry the CRC-32C of the file after their packed stream. So a damaged
 * object fails to restore or restores the original bytes, with these
 * exceptions: a plain stream cut at a block boundary (above); JPEG objects
 * written by 0.31.1 and earlier, and the legacy JPEG container, which have
 * no check of the file; and weight files (GGUF, safetensors, levels 3-6),
 * whose envelope checks each tensor chunk but not where it goes, so a
 * damaged region table can restore wrong bytes of the right length. Keep a
 * digest beside those where that matters.
 *
 * Environment (read once per process):
 * - ZARN_WINDOW: the match window of levels 0-2 in bytes, a decimal number;
 *   0 means 1, values above 131072 (the default) mean 131072. Smaller
 *   windows make larger output and restore somewhat faster; they compress
 *   more slowly at levels 0 and 2 (up to several times slower, how much
 *   depending on the processor) and about as fast at level 1.
 * - ZARN_DENSE: when set (to anything, even empty), level 0 parses a block
 *   that shrinks by less than 4% a second time with a denser parse.
 * Diagnostics, read on every call, print to standard error and change no
 * output byte: REC_TIMING (the time of each delimited record image restored)
 * and REZSTD_DUMP (each sequence of the zstd blocks being re-created).
 */
#ifndef ZARN_H
#define ZARN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZARN_API
#elif defined(ZARN_BUILDING)
#define ZARN_API __attribute__((visibility("default")))
#else
#define ZARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- fixed-buffer compressors: length, -1 too small, -2 bad arguments or out of memory ---- */

/* Default level: balanced speed and ratio. */
ZARN_API int64_t zarn_compress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* Fast level: quicker matching, slightly larger output. */
ZARN_API int64_t zarn_compress_fast(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* Turbo level: the fastest decoder; larger output, and no faster to encode
 * than the default and fast levels. */
ZARN_API int64_t zarn_compress_turbo(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* Max level: entropy-coded blocks; recognises embedded and structured input. */
ZARN_API int64_t zarn_compress_max(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* Ultra level: optimal parsing for the smallest coded blocks. */
ZARN_API int64_t zarn_compress_ultra(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* Default level in independent units coded on all processors. */
ZARN_API int64_t zarn_compress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* Ultra level in independent units coded on all processors. */
ZARN_API int64_t zarn_compress_ultra_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* Max level in independent units coded on all processors. */
ZARN_API int64_t zarn_compress_max_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);

/* ---- allocating compressors: 0 ok, -1 bad arguments, -2 out of memory ---- */

/* Any level 0-6; `records` nonzero codes record-shaped text as typed columns
 * (and wins over `threads`); `threads` 1 codes on the calling thread only,
 * any other value in independent units on every processor this process may
 * use (the output then also restores in parallel). A NULL `src` with
 * `src_len` 0 is the empty input. */
ZARN_API int32_t zarn_compress2(const uint8_t* src, size_t src_len, int32_t level, uint32_t records,
                                uint32_t threads, uint8_t** out_ptr, size_t* out_len);
/* Codes `data` as a delta against `base`; `ultra` nonzero uses the ultra parser.
 * Restore with zarn_decompress_with_base and the same base. */
ZARN_API int32_t zarn_compress_with_base(const uint8_t* base, size_t base_len, const uint8_t* data,
                                         size_t data_len, int32_t ultra, uint8_t** out_ptr, size_t* out_len);

/* ---- decoders ---- */

/* Restores a container into `dst`: the restored length, -1 when `dst_cap` is
 * too small, -2 for a damaged or unknown container, -3 for NULL pointers. */
ZARN_API int64_t zarn_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* As zarn_decompress, decoding independent units on all processors. */
ZARN_API int64_t zarn_decompress_parallel(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap);
/* Restores into a library-allocated buffer: 0 ok, -1 bad arguments, -2 damaged input. */
ZARN_API int32_t zarn_decompress2(const uint8_t* src, size_t src_len, uint8_t** out_ptr, size_t* out_len);
/* Restores a delta made by zarn_compress_with_base: 0 ok, -1 NULL pointer, -2 damaged input or wrong base. */
ZARN_API int32_t zarn_decompress_with_base(const uint8_t* base, size_t base_len, const uint8_t* data,
                                           size_t data_len, uint8_t** out_ptr, size_t* out_len);
/* The original length recorded in a container, or -1 when it is damaged. A
 * NULL `src` with `src_len` 0 is the empty input (0). */
ZARN_API int64_t zarn_decompressed_len(const uint8_t* src, size_t src_len);

/* ---- packs of several objects ---- */

/* Packs `count` objects (lengths of 0 are empty objects) at level 3-6:
 * 0 ok, -1 bad arguments, -2 out of memory. */
ZARN_API int32_t zarn_pack(const uint8_t* const* ptrs, const uint64_t* lens, size_t count, int32_t level,
                           uint8_t** out_ptr, size_t* out_len);
/* Number of objects in a pack, or -1 when it is not a pack. */
ZARN_API int64_t zarn_pack_len(const uint8_t* src, size_t src_len);
/* Restores one object of a pack: 0 ok, -1 NULL pointer, -2 damaged pack or bad index. */
ZARN_API int32_t zarn_unpack_object(const uint8_t* src, size_t src_len, uint64_t object_index, uint8_t** out_ptr,
                                    size_t* out_len);

/* ---- helpers ---- */

/* A `dst_cap` that the fixed-buffer compressors' output practically fits:
 * n + 1024 per started 256 KiB (at least one) + 64. */
ZARN_API uint64_t zarn_max_compressed_len(uint64_t n);
/* Releases a buffer handed out by this library; ignores NULL and length 0. */
ZARN_API void zarn_free(uint8_t* ptr, size_t len);
/* The library version, a static NUL-terminated text (for example "0.32.0"). */
ZARN_API const char* zarn_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_H */
