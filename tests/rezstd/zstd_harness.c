/* Frames of the reference zstd library made the three ways a program drives it: one call, streaming, streaming with workers. */
#include "zstd_harness.h"

#include <stdlib.h>
#include <string.h>

#include <zstd.h>

/* Appends n bytes to a growing malloc'd buffer; 0 on allocation failure. */
static int grow(unsigned char** buf, size_t* len, size_t* cap, const void* p, size_t n) {
    if (*len + n > *cap) {
        size_t c = *cap ? *cap : 4096;
        while (c < *len + n) c *= 2;
        unsigned char* b = (unsigned char*)realloc(*buf, c);
        if (!b) return 0;
        *buf = b;
        *cap = c;
    }
    if (n) memcpy(*buf + *len, p, n);
    *len += n;
    return 1;
}

static size_t one_shot(const void* src, size_t n, int level, int checksum, unsigned char** out) {
    size_t cap = ZSTD_compressBound(n);
    unsigned char* dst = (unsigned char*)malloc(cap ? cap : 1);
    size_t r;
    if (!dst) return 0;
    if (!checksum) {
        r = ZSTD_compress(dst, cap, src, n, level);
    } else {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        if (!c || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) ||
            ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1))) {
            ZSTD_freeCCtx(c);
            free(dst);
            return 0;
        }
        r = ZSTD_compress2(c, dst, cap, src, n);
        ZSTD_freeCCtx(c);
    }
    if (ZSTD_isError(r)) {
        free(dst);
        return 0;
    }
    *out = dst;
    return r;
}

/* As the command line tool does: the size pledged up front, input handed
   over in pieces of ZSTD_CStreamInSize() with the last piece ending the
   frame, and a ZSTD_CStreamOutSize() output buffer drained after every
   call. */
static size_t streamed(const void* src, size_t n, int workers, int level, int checksum, unsigned char** out) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    size_t const in_piece = ZSTD_CStreamInSize(), out_size = ZSTD_CStreamOutSize();
    unsigned char* obuf = (unsigned char*)malloc(out_size);
    unsigned char* res = NULL;
    size_t len = 0, cap = 0, fed = 0;
    int ok = c && obuf && !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum)) &&
             !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers)) &&
             !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, n));
    while (ok) {
        size_t piece = n - fed < in_piece ? n - fed : in_piece;
        ZSTD_EndDirective const d = fed + piece == n ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer in = {src ? (const unsigned char*)src + fed : src, piece, 0};
        size_t left = 1;
        while (ok && (in.pos < in.size || (d == ZSTD_e_end && left != 0))) {
            ZSTD_outBuffer o = {obuf, out_size, 0};
            left = ZSTD_compressStream2(c, &o, &in, d);
            ok = !ZSTD_isError(left) && grow(&res, &len, &cap, obuf, o.pos);
        }
        fed += piece;
        if (d == ZSTD_e_end) break;
    }
    ZSTD_freeCCtx(c);
    free(obuf);
    if (!ok) {
        free(res);
        return 0;
    }
    *out = res;
    return len;
}

size_t zh_compress(const void* src, size_t n, int way, int level, int checksum, unsigned char** out) {
    *out = NULL;
    switch (way) {
        case ZH_ONE_SHOT: return one_shot(src, n, level, checksum, out);
        case ZH_STREAM: return streamed(src, n, 0, level, checksum, out);
        case ZH_WORKERS: return streamed(src, n, 2, level, checksum, out);
        default: return 0;
    }
}
