/* Frames of the reference zstd library made the three ways a program drives it: one call, streaming, streaming with workers. */
#ifndef ZARN_TESTS_REZSTD_ZSTD_HARNESS_H
#define ZARN_TESTS_REZSTD_ZSTD_HARNESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum zh_way {
    ZH_ONE_SHOT = 0, /* ZSTD_compress, or ZSTD_compress2 when a checksum is asked for */
    ZH_STREAM = 1,   /* ZSTD_compressStream2 fed as the command line feeds it */
    ZH_WORKERS = 2   /* the same with ZSTD_c_nbWorkers = 2 */
};

/* Compresses n bytes of src at `level` into *out (malloc'd, the caller
   frees it) and returns the frame length; 0 with *out NULL on any failure,
   including a library built without workers. The content size is always in
   the frame. */
size_t zh_compress(const void* src, size_t n, int way, int level, int checksum, unsigned char** out);

#ifdef __cplusplus
}
#endif

#endif
