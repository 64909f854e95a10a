/*
 * The C interface as a C11 host sees it, through zarn.h alone: the argument
 * checks and return codes of every export, and round trips at every level,
 * thread count and records setting. Prints each failed check and exits
 * nonzero when any failed.
 *
 *   zarn_conformance [FILE...]   (the corpus; a built-in one without files)
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zarn.h"

/* Count of failed checks across the whole run; main turns any nonzero count into exit status 1 and
   prints the total. */
static int failures = 0;

/* Reports a false condition with its file, line and source text, then carries on instead of
   aborting, so one run lists every failure; the do/while(0) wrapper lets the macro stand as a
   single statement after an unbraced if. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

/* Each operand is evaluated once and widened to long long, so int64_t returns, size_t lengths and
   int32_t codes compare and print alike with %lld. */
#define CHECK_EQ(a, b)                                                                        \
    do {                                                                                      \
        long long va_ = (long long)(a), vb_ = (long long)(b);                                 \
        if (va_ != vb_) {                                                                     \
            fprintf(stderr, "%s:%d: %s == %lld, expected %lld\n", __FILE__, __LINE__, #a, va_, vb_); \
            ++failures;                                                                       \
        }                                                                                     \
    } while (0)

/* Signature shared by the fixed-buffer compressors: input, input length, output buffer and its
   capacity; the checks treat the result as bytes written, or a negative code. */
typedef int64_t (*fixed_fn)(const uint8_t*, size_t, uint8_t*, size_t);

/* One table drives both the argument checks and the round trips, so each listed compressor gets
   exactly the same treatment. */
static const struct {
    const char* name;
    fixed_fn fn;
} fixed[] = {
    {"zarn_compress", zarn_compress},
    {"zarn_compress_fast", zarn_compress_fast},
    {"zarn_compress_turbo", zarn_compress_turbo},
    {"zarn_compress_max", zarn_compress_max},
    {"zarn_compress_ultra", zarn_compress_ultra},
    {"zarn_compress_parallel", zarn_compress_parallel},
    {"zarn_compress_ultra_parallel", zarn_compress_ultra_parallel},
    {"zarn_compress_max_parallel", zarn_compress_max_parallel},
};

/* A heap buffer and its length; data is NULL with len 0 when read_file cannot read anything. */
typedef struct {
    uint8_t* data;
    size_t len;
} buf;

/* Reads a whole file; a file that cannot be opened or reports no size gives {NULL, 0}, which
   check_round_trip handles as empty input, and len is what fread actually delivered. */
static buf read_file(const char* path) {
    buf b = {NULL, 0};
    FILE* f = fopen(path, "rb");
    if (!f) return b;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (n > 0) {
        b.data = malloc((size_t)n);
        b.len = fread(b.data, 1, (size_t)n, f);
    }
    fclose(f);
    return b;
}

/* Deterministic repetitive text of exactly n bytes; the word index (w * 7 + w / 5) % 6 runs 0, 1,
   2, 3, 4, then 0 at w = 5 since (35 + 1) % 6 = 0, so the order is not a plain cycle, and the last
   word may be cut off. */
static buf sample_text(size_t n) {
    static const char* words[] = {"stream ", "block ", "table,", "record\n", "unit ", "level "};
    /* malloc(n ? n : 1) keeps data non-NULL even when n is 0. */
    buf b = {malloc(n ? n : 1), n};
    size_t i = 0, w = 0;
    while (i < n) {
        const char* s = words[(w * 7 + w / 5) % 6];
        for (; *s && i < n; ++s) b.data[i++] = (uint8_t)*s;
        ++w;
    }
    return b;
}

/* Calls every export with bad arguments and expects exact codes: fixed compressors -2 for null or
   oversized arguments and -1 for too small a buffer, the plain decompressors -3 for null and -2
   for bad data, the allocating interfaces -1 for bad arguments and -2 for bad data. */
static void check_arguments(void) {
    uint8_t src[64], dst[64];
    uint8_t* out = NULL;
    size_t out_len = 0;
    /* A capacity of 2^63 with valid pointers must still be refused with -2. */
    const size_t huge = (size_t)1 << 63;
    memset(src, 'a', sizeof src);

    CHECK(strcmp(zarn_version(), "0.32.0") == 0);
    /* The version string must come back as the same pointer on every call. */
    CHECK(zarn_version() == zarn_version());
    CHECK_EQ(zarn_max_compressed_len(0), 1088);
    CHECK_EQ(zarn_max_compressed_len(262144), 263232);
    CHECK_EQ(zarn_max_compressed_len(262145), 264257);
    /* zarn_free must accept NULL whatever the length. */
    zarn_free(NULL, 0);
    zarn_free(NULL, 5);

    for (size_t i = 0; i < sizeof fixed / sizeof fixed[0]; ++i) {
        fixed_fn f = fixed[i].fn;
        CHECK_EQ(f(NULL, 0, dst, sizeof dst), -2);
        CHECK_EQ(f(src, sizeof src, NULL, 0), -2);
        CHECK_EQ(f(src, sizeof src, dst, huge), -2);
        /* dst is filled with 0xEE so a zero-capacity call that fails with -1 can be seen to have
           left dst untouched. */
        memset(dst, 0xEE, sizeof dst);
        CHECK_EQ(f(src, sizeof src, dst, 0), -1);
        CHECK_EQ(dst[0], 0xEE);
        /* Empty input into a fixed buffer is expected to produce 0 bytes. */
        CHECK_EQ(f(src, 0, dst, sizeof dst), 0);
    }

    CHECK_EQ(zarn_decompress(NULL, 0, dst, sizeof dst), -3);
    CHECK_EQ(zarn_decompress(src, sizeof src, NULL, 0), -3);
    CHECK_EQ(zarn_decompress_parallel(NULL, 0, dst, sizeof dst), -3);
    CHECK_EQ(zarn_decompress_parallel(src, sizeof src, NULL, 0), -3);
    /* 64 bytes of 'a' are not a stream, so this is bad data (-2) rather than a bad argument. */
    CHECK_EQ(zarn_decompress(src, sizeof src, dst, sizeof dst), -2);
    CHECK_EQ(zarn_decompressed_len(NULL, 0), 0);
    /* NULL is accepted only with length 0, which reports a decompressed length of 0. */
    CHECK_EQ(zarn_decompressed_len(NULL, 1), -1);
    CHECK_EQ(zarn_decompressed_len(src, sizeof src), -1);

    /* Arguments are input, length, level, records, threads, out, out_len; levels -1 and 7 are
       rejected, while the round trips use 0 to 6. */
    CHECK_EQ(zarn_compress2(src, sizeof src, 0, 0, 1, NULL, &out_len), -1);
    CHECK_EQ(zarn_compress2(src, sizeof src, 0, 0, 1, &out, NULL), -1);
    CHECK_EQ(zarn_compress2(NULL, 1, 0, 0, 1, &out, &out_len), -1);
    CHECK_EQ(zarn_compress2(src, sizeof src, -1, 0, 1, &out, &out_len), -1);
    CHECK_EQ(zarn_compress2(src, sizeof src, 7, 0, 1, &out, &out_len), -1);
    /* Even empty input yields a non-NULL allocation that decodes to length 0 and must still go to
       zarn_free. */
    CHECK_EQ(zarn_compress2(NULL, 0, 0, 0, 1, &out, &out_len), 0);
    CHECK(out != NULL);
    CHECK_EQ(zarn_decompressed_len(out, out_len), 0);
    zarn_free(out, out_len);

    CHECK_EQ(zarn_decompress2(NULL, 1, &out, &out_len), -1);
    CHECK_EQ(zarn_decompress2(src, sizeof src, NULL, &out_len), -1);
    CHECK_EQ(zarn_decompress2(src, sizeof src, &out, NULL), -1);
    CHECK_EQ(zarn_decompress2(src, sizeof src, &out, &out_len), -2);
    CHECK_EQ(zarn_decompress2(NULL, 0, &out, &out_len), 0);
    CHECK_EQ(out_len, 0);
    CHECK(out != NULL);
    zarn_free(out, out_len);

    /* The base comes first and the input second, then the ultra flag, matching the delta round
       trip below. */
    CHECK_EQ(zarn_compress_with_base(NULL, 0, src, sizeof src, 0, &out, &out_len), -1);
    CHECK_EQ(zarn_compress_with_base(src, sizeof src, NULL, 0, 0, &out, &out_len), -1);
    CHECK_EQ(zarn_compress_with_base(src, sizeof src, src, sizeof src, 0, NULL, &out_len), -1);
    CHECK_EQ(zarn_compress_with_base(src, sizeof src, src, sizeof src, 0, &out, NULL), -1);
    CHECK_EQ(zarn_decompress_with_base(NULL, 0, src, sizeof src, &out, &out_len), -1);
    CHECK_EQ(zarn_decompress_with_base(src, sizeof src, NULL, 0, &out, &out_len), -1);
    CHECK_EQ(zarn_decompress_with_base(src, sizeof src, src, sizeof src, NULL, &out_len), -1);
    CHECK_EQ(zarn_decompress_with_base(src, sizeof src, src, sizeof src, &out, NULL), -1);
    CHECK_EQ(zarn_decompress_with_base(src, sizeof src, src, sizeof src, &out, &out_len), -2);

    {
        /* The second object is NULL with length 0, so only the bad levels and null outputs make
           the calls below fail. */
        const uint8_t* ptrs[2] = {src, NULL};
        const uint64_t lens[2] = {10, 0};
        /* An empty pack at level 3 holds zero objects, so asking for object 0 must give -2; the
           ternary just reduces that call to whether it returned -2. */
        CHECK_EQ(zarn_pack(NULL, NULL, 0, 3, &out, &out_len), 0);
        CHECK_EQ(zarn_pack_len(out, out_len), 0);
        CHECK_EQ(zarn_unpack_object(out, out_len, 0, &out, &out_len) == -2 ? -2 : 0, -2);
        zarn_free(out, out_len);
        /* Pack levels 2 and 7 are rejected; packs are exercised at levels 3 to 6. */
        CHECK_EQ(zarn_pack(ptrs, lens, 2, 2, &out, &out_len), -1);
        CHECK_EQ(zarn_pack(ptrs, lens, 2, 7, &out, &out_len), -1);
        CHECK_EQ(zarn_pack(NULL, lens, 2, 3, &out, &out_len), -1);
        CHECK_EQ(zarn_pack(ptrs, NULL, 2, 3, &out, &out_len), -1);
        CHECK_EQ(zarn_pack(ptrs, lens, 2, 3, NULL, &out_len), -1);
        CHECK_EQ(zarn_pack(ptrs, lens, 2, 3, &out, NULL), -1);
        CHECK_EQ(zarn_pack_len(NULL, 0), -1);
        CHECK_EQ(zarn_pack_len(src, sizeof src), -1);
        CHECK_EQ(zarn_unpack_object(NULL, 0, 0, &out, &out_len), -1);
        CHECK_EQ(zarn_unpack_object(src, sizeof src, 0, NULL, &out_len), -1);
        CHECK_EQ(zarn_unpack_object(src, sizeof src, 0, &out, NULL), -1);
        CHECK_EQ(zarn_unpack_object(src, sizeof src, 0, &out, &out_len), -2);
    }
}

/* memcmp with a NULL pointer is undefined even for zero bytes, so zero length counts as equal
   without calling it; empty inputs can have NULL data. */
static int same(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }

/* For each level and mode, compresses with zarn_compress2 and checks the reported length, both
   decoders, a one-byte-short buffer and zarn_decompress2, then the fixed compressors, a pack and a
   delta. */
static void check_round_trip(const char* name, const buf in) {
    static const struct {
        uint32_t records, threads;
    } modes[] = {{0, 1}, {0, 0}, {0, 3}, {1, 1}, {1, 0}};
    /* One byte larger than needed, and non-empty for empty input, so a correct return shows the
       true length rather than the capacity. */
    uint8_t* restored = malloc(in.len + 1);
    for (int32_t level = 0; level <= 6; ++level) {
        for (size_t m = 0; m < sizeof modes / sizeof modes[0]; ++m) {
            uint8_t* packed = NULL;
            size_t packed_len = 0;
            /* The ultra and cold levels run at a megabyte or two a second:
             * larger inputs take them on one thread only. */
            if ((level == 4 || level == 5) && in.len > 70000 && m != 0) continue;
            int32_t rc = zarn_compress2(in.data, in.len, level, modes[m].records, modes[m].threads, &packed,
                                        &packed_len);
            if (rc != 0) {
                fprintf(stderr, "%s: level %d records %u threads %u: compress2 returned %d\n", name, level,
                        modes[m].records, modes[m].threads, rc);
                ++failures;
                /* Nothing was produced, so the remaining checks on packed are skipped. */
                continue;
            }
            CHECK_EQ(zarn_decompressed_len(packed, packed_len), (int64_t)in.len);
            CHECK_EQ(zarn_decompress(packed, packed_len, restored, in.len + 1), (int64_t)in.len);
            CHECK(same(restored, in.data, in.len));
            /* Cleared between the two decoders so the parallel one cannot pass on what the serial
               one left behind. */
            memset(restored, 0, in.len + 1);
            CHECK_EQ(zarn_decompress_parallel(packed, packed_len, restored, in.len + 1), (int64_t)in.len);
            CHECK(same(restored, in.data, in.len));
            /* A buffer one byte too small must fail with -1, the same code the fixed compressors
               use. */
            if (in.len) CHECK_EQ(zarn_decompress(packed, packed_len, restored, in.len - 1), -1);
            {
                uint8_t* out = NULL;
                size_t out_len = 0;
                CHECK_EQ(zarn_decompress2(packed, packed_len, &out, &out_len), 0);
                CHECK_EQ(out_len, in.len);
                CHECK(out != NULL && same(out, in.data, in.len));
                zarn_free(out, out_len);
            }
            zarn_free(packed, packed_len);
        }
    }
    free(restored);

    /* Fixed-buffer compressors into a buffer of zarn_max_compressed_len. */
    {
        /* Every fixed compressor must fit within zarn_max_compressed_len of the input. */
        size_t cap = (size_t)zarn_max_compressed_len(in.len);
        uint8_t* dst = malloc(cap);
        uint8_t* back = malloc(in.len + 1);
        for (size_t i = 0; i < sizeof fixed / sizeof fixed[0]; ++i) {
            if ((fixed[i].fn == zarn_compress_ultra || fixed[i].fn == zarn_compress_ultra_parallel) &&
                in.len > 70000)
                continue;
            int64_t n = fixed[i].fn(in.data, in.len, dst, cap);
            CHECK(n >= 0);
            if (n < 0) continue;
            CHECK_EQ(zarn_decompress(dst, (size_t)n, back, in.len + 1), (int64_t)in.len);
            CHECK(same(back, in.data, in.len));
            /* One byte less than was actually written must fail, showing n is the space really
               needed; skipped when n is 0, where n - 1 would wrap. */
            if (n > 0) CHECK_EQ(fixed[i].fn(in.data, in.len, dst, (size_t)n - 1), -1);
        }
        free(dst);
        free(back);
    }

    /* The input as three objects of a pack at every pack level. */
    for (int32_t level = 3; level <= 6; ++level) {
        /* Objects are the first third, an empty one and the rest; for 262144 bytes that is 87381,
           0 and 174763. */
        const uint8_t* ptrs[3] = {in.data, in.data, in.data + in.len / 3};
        const uint64_t lens[3] = {in.len / 3, 0, in.len - in.len / 3};
        uint8_t *p = NULL, *obj = NULL;
        size_t p_len = 0, obj_len = 0;
        if ((level == 4 || level == 5) && in.len > 70000) continue;
        CHECK_EQ(zarn_pack(ptrs, lens, 3, level, &p, &p_len), 0);
        CHECK_EQ(zarn_pack_len(p, p_len), 3);
        for (uint64_t k = 0; k < 3; ++k) {
            CHECK_EQ(zarn_unpack_object(p, p_len, k, &obj, &obj_len), 0);
            CHECK_EQ(obj_len, lens[k]);
            CHECK(same(obj, ptrs[k], (size_t)lens[k]));
            zarn_free(obj, obj_len);
        }
        /* Index 3 lies one past the last object: -2. */
        CHECK_EQ(zarn_unpack_object(p, p_len, 3, &obj, &obj_len), -2);
        zarn_free(p, p_len);
    }

    /* A delta of the input against itself with one byte changed. */
    if (in.len > 0) {
        uint8_t* base = malloc(in.len);
        uint8_t *delta = NULL, *out = NULL;
        size_t delta_len = 0, out_len = 0;
        memcpy(base, in.data, in.len);
        /* The base differs from the input in exactly one byte, at the middle. */
        base[in.len / 2] ^= 0x5A;
        for (int32_t ultra = 0; ultra <= 1; ++ultra) {
            /* Ultra is skipped above 70000 bytes, as levels 4 and 5 are. */
            if (ultra && in.len > 70000) continue;
            CHECK_EQ(zarn_compress_with_base(base, in.len, in.data, in.len, ultra, &delta, &delta_len), 0);
            CHECK_EQ(zarn_decompress_with_base(base, in.len, delta, delta_len, &out, &out_len), 0);
            CHECK_EQ(out_len, in.len);
            CHECK(same(out, in.data, in.len));
            /* A delta is not a plain stream, so zarn_decompress refuses it with -2, while
               zarn_decompressed_len still reports the input's length. */
            CHECK_EQ(zarn_decompress(delta, delta_len, base, in.len), -2);
            CHECK_EQ(zarn_decompressed_len(delta, delta_len), (int64_t)in.len);
            zarn_free(out, out_len);
            zarn_free(delta, delta_len);
        }
        free(base);
    }
}

int main(int argc, char** argv) {
    /* Argument checks come first and need no corpus. */
    check_arguments();
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            buf b = read_file(argv[i]);
            check_round_trip(argv[i], b);
            free(b.data);
        }
    } else {
        /* Empty, one byte, and either side of 262144, where check_arguments expects the
           zarn_max_compressed_len margin over the input to grow from 1088 to 2112. */
        size_t sizes[] = {0, 1, 262143, 262144, 262145};
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
            buf b = sample_text(sizes[i]);
            check_round_trip("sample", b);
            free(b.data);
        }
    }
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
