/*
 * zarn_demo: compresses a file at a level, restores it, checks the round trip
 * and prints sizes, ratio and speeds. Uses only the public C interface.
 *
 *   zarn_demo [-l LEVEL] [-t THREADS] FILE...
 *
 * LEVEL is 0 default, 1 fast, 2 turbo, 3 max, 4 ultra, 5 cold, 6 max_long, or
 * "all" for every level this build offers. THREADS 1 codes on one thread;
 * 0 (the default) uses every processor this process may run on. The library
 * knows no other counts, so the demo accepts only these two.
 */
#if defined(__linux__)
#define _GNU_SOURCE /* sched_getaffinity */
#include <sched.h>
#endif
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zarn.h"

static const char* const kLevelNames[] = {"default", "fast", "turbo", "max", "ultra", "cold", "max_long"};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* The processors the library's worker pool will use: those this process
 * may run on. */
static long processors(void) {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
}

/* A regular file's bytes; NULL (with errno set) for anything else, so that
 * a directory or a missing file is refused rather than read as empty. */
static uint8_t* read_file(const char* path, size_t* len) {
    struct stat st;
    if (stat(path, &st) != 0) return NULL;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        if (!S_ISDIR(st.st_mode)) errno = EINVAL;
        return NULL;
    }
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 20, n = 0;
    uint8_t* buf = malloc(cap);
    for (;;) {
        if (n == cap) {
            cap *= 2;
            uint8_t* grown = realloc(buf, cap);
            if (!grown) {
                free(buf);
                fclose(f);
                return NULL;
            }
            buf = grown;
        }
        size_t got = fread(buf + n, 1, cap - n, f);
        n += got;
        if (got == 0) break;
    }
    if (ferror(f)) {
        free(buf);
        fclose(f);
        errno = EIO;
        return NULL;
    }
    fclose(f);
    *len = n;
    return buf;
}

static double mbps(size_t bytes, double seconds) { return seconds > 0 ? (double)bytes / seconds / 1e6 : 0.0; }

/* Returns 0 on a verified round trip, 1 when the level is not available, 2 on a failure. */
static int run(const uint8_t* data, size_t len, int level, uint32_t threads) {
    /* Speeds are the best of a few runs, so that a cold first call does not
     * stand for the library's speed. */
    uint8_t* packed = NULL;
    size_t packed_len = 0;
    double best_c = 1e30, best_d = 1e30, spent = 0;
    for (int run = 0; run < 20 && (run < 2 || spent < 0.5); ++run) {
        if (packed) zarn_free(packed, packed_len);
        double t0 = now();
        int32_t rc = zarn_compress2(data, len, level, 0, threads, &packed, &packed_len);
        double t = now() - t0;
        if (rc != 0) return 1;
        if (t < best_c) best_c = t;
        spent += t;
    }

    int64_t claimed = zarn_decompressed_len(packed, packed_len);
    int ok = claimed == (int64_t)len;
    spent = 0;
    for (int run = 0; ok && run < 20 && (run < 2 || spent < 0.5); ++run) {
        uint8_t* restored = NULL;
        size_t restored_len = 0;
        double t0 = now();
        int32_t rc = zarn_decompress2(packed, packed_len, &restored, &restored_len);
        double t = now() - t0;
        ok = rc == 0 && restored_len == len && memcmp(restored, data, len) == 0;
        if (rc == 0) zarn_free(restored, restored_len);
        if (t < best_d) best_d = t;
        spent += t;
    }

    printf("%-9s %12zu -> %12zu  %6.2f%%  compress %8.1f MB/s  restore %8.1f MB/s  %s\n", kLevelNames[level], len,
           packed_len, len ? 100.0 * (double)packed_len / (double)len : 0.0, mbps(len, best_c), mbps(len, best_d),
           ok ? "ok" : "MISMATCH");
    zarn_free(packed, packed_len);
    return ok ? 0 : 2;
}

/* A whole decimal number in [0, max], or -1. */
static long parse_number(const char* v, long max) {
    if (*v == '\0' || strlen(v) > 9) return -1;
    long n = 0;
    for (const char* c = v; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        n = n * 10 + (*c - '0');
    }
    return n <= max ? n : -1;
}

static int usage(const char* self) {
    fprintf(stderr, "usage: %s [-l LEVEL|all] [-t 1|0] FILE...\n", self);
    return 2;
}

int main(int argc, char** argv) {
    int first = 0, last = 0, status = 0;
    uint32_t threads = 0;
    const char* files[256];
    int n_files = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-l") == 0) {
            if (i + 1 >= argc) return usage(argv[0]);
            const char* v = argv[++i];
            if (strcmp(v, "all") == 0) {
                first = 0;
                last = 6;
            } else {
                first = last = (int)parse_number(v, 6);
                if (first < 0) {
                    fprintf(stderr, "unknown level '%s': use 0-6 or all\n", v);
                    return 2;
                }
            }
            continue;
        }
        if (strcmp(argv[i], "-t") == 0) {
            if (i + 1 >= argc) return usage(argv[0]);
            const long t = parse_number(argv[++i], 1);
            if (t < 0) {
                fprintf(stderr, "threads must be 1 (one thread) or 0 (every processor), not '%s'\n", argv[i]);
                return 2;
            }
            threads = (uint32_t)t;
            continue;
        }
        if (n_files == (int)(sizeof files / sizeof files[0])) return usage(argv[0]);
        files[n_files++] = argv[i];
    }
    if (n_files == 0) return usage(argv[0]);

    printf("zarn %s, ", zarn_version());
    if (threads == 1)
        printf("1 thread\n");
    else
        printf("%ld threads (every processor this process may use)\n", processors());
    for (int k = 0; k < n_files; ++k) {
        size_t len = 0;
        uint8_t* data = read_file(files[k], &len);
        if (!data) {
            fprintf(stderr, "cannot read %s: %s\n", files[k], strerror(errno));
            return 2;
        }
        printf("%s (%zu bytes)\n", files[k], len);
        for (int level = first; level <= last; ++level) {
            int r = run(data, len, level, threads);
            if (r == 1 && first == last) printf("%-9s not available in this build\n", kLevelNames[level]);
            if (r == 2) status = 1;
        }
        free(data);
    }
    return status;
}
