/*
 * zarn store: named objects under numeric ids in a store directory, with the
 * objects themselves in that directory or in an S3 bucket.
 *
 * Conventions shared by every function:
 * - Texts are NUL-terminated and read as UTF-8; an ill-formed sequence reads
 *   as U+FFFD. Ids are unsigned 32-bit values handed out in order.
 * - Functions that return a count, an id or a length return a signed 64-bit
 *   value, -1 for a NULL argument or a failure. The others return 0 on
 *   success, -1 for NULL arguments or a bad level, -2 for a failed operation.
 *   Error details stay inside the library.
 * - A handle must be used by one thread at a time. A handle holds its store
 *   directory exclusively until it is closed: opening the directory again,
 *   in this process or another, fails until then (the system drops the lock
 *   of a process that ends without closing).
 * - An S3 key prefix belongs to one store directory: nothing detects two
 *   stores on one prefix, and they overwrite each other's objects, so that a
 *   get may return the other store's bytes as success.
 * - Writes happen in the background on the handle's writer thread. Nothing is
 *   synced to disk except the fingerprint table at every flush; the index log
 *   is the commit point: an object exists for later opens once its line is
 *   in the log.
 */
#ifndef ZARN_STORE_H
#define ZARN_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "zarn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open store. */
typedef struct zarn_store_t zarn_store_t;

/*
 * Opens the store directory `dir`, creating it when needed. With `url` NULL
 * the objects live in `dir`/objects; otherwise `url` names an S3 bucket and
 * key prefix ("s3://bucket/prefix") and only the index log and the table stay
 * in `dir`. Returns NULL on any failure (a damaged index log or table
 * included, and a directory another handle holds). Temporary files that a
 * killed writer left beside the objects are removed.
 */
ZARN_API zarn_store_t* zarn_store_open(const char* dir, const char* url);

/*
 * Writes out what is still waiting and releases the handle. A failure of
 * that last flush cannot be reported: call zarn_store_flush first to learn
 * it. NULL is ignored.
 */
ZARN_API void zarn_store_close(zarn_store_t* store);

/* Highest id ever handed out plus one: live, deleted and lost ids, packs and
 * waiting small objects alike. -1 for a NULL handle. */
ZARN_API int64_t zarn_store_count(zarn_store_t* store);

/* Level of the later puts, flushes and rebases of this handle: 3 (default),
 * 4 or 5. Not kept across opens. 0, or -1 for a NULL handle or another
 * level (the level then stays). */
ZARN_API int32_t zarn_store_set_level(zarn_store_t* store, int32_t level);

/*
 * Stores `len` bytes at `data` (NULL is fine when `len` is 0) under `name`
 * and returns the new id, or -1. The name is kept with tabs, line feeds and
 * a final carriage return turned into spaces; a later object of the same
 * name takes the name over. Objects under 256 KiB wait in memory and are
 * packed together at the next flush (at the latest when 2 MiB wait, or at
 * close); larger ones are stored, in the background, as a delta against a
 * similar stored object or alone.
 */
ZARN_API int64_t zarn_store_put(zarn_store_t* store, const char* name, const uint8_t* data, size_t len);

/*
 * The exact bytes of object `id`: 0 with a buffer of *out_len bytes in *out,
 * released with zarn_free(*out, *out_len) (an empty object gives length 0 and
 * a placeholder pointer that must not be read); -1 for NULL arguments; -2
 * when the object does not exist, was deleted or cannot be read.
 */
ZARN_API int32_t zarn_store_get(zarn_store_t* store, uint32_t id, uint8_t** out, size_t* out_len);

/*
 * Waits for the background writes, packs the waiting small objects and syncs
 * the fingerprint table: 0, -1 for a NULL handle, -2 when a write failed
 * (now or earlier on this handle: the first failure sticks until close).
 */
ZARN_API int32_t zarn_store_flush(zarn_store_t* store);

/* The highest live id put under `name`, or -1. */
ZARN_API int64_t zarn_store_id_of(zarn_store_t* store, const char* name);

/*
 * Totals over the objects: the raw bytes of the live ones, and the stored
 * bytes of the live ones plus those of deleted objects still in storage
 * (until a compaction removes them). A pack counts its stored bytes, its
 * members their raw bytes. 0, or -1 when any pointer is NULL.
 */
ZARN_API int32_t zarn_store_stats(zarn_store_t* store, uint64_t* raw_total, uint64_t* stored_total);

/*
 * Marks object `id` deleted in the index log: later gets fail and the name no
 * longer leads to it, but no bytes are removed (objects built on it still
 * read back); zarn_store_compact frees them. 0, also for an id already
 * deleted; -1 for a NULL handle; -2 on failure (no such id included).
 */
ZARN_API int32_t zarn_store_delete(zarn_store_t* store, uint32_t id);

/*
 * Rewrites object `id`, when it is stored as a delta, as an object stored
 * alone at the handle's level. 0, also when there is nothing to do (an object
 * stored alone, waiting, in a pack, or deleted); -1 for a NULL handle; -2 on
 * failure.
 */
ZARN_API int32_t zarn_store_rebase(zarn_store_t* store, uint32_t id);

/*
 * Reads every live object back (packs themselves excepted: an object whose
 * name begins with "pack of " is taken for one). Returns the number of
 * failures, 0 when all is well; -1 for a NULL handle.
 */
ZARN_API int64_t zarn_store_verify(zarn_store_t* store);

/*
 * Removes from storage every object that no live object needs (a deleted
 * base of a live delta stays) and returns the bytes freed; -1 for a NULL
 * handle or a failure. A pack stays while its own entry is not deleted, even
 * when every member is: only a deleted pack with no live member goes.
 * Writes nothing to the index log.
 */
ZARN_API int64_t zarn_store_compact(zarn_store_t* store);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_STORE_H */
