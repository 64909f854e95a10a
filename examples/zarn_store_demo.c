/*
 * zarn_store_demo: a small host of the object store, on its public C
 * interface only.
 *
 *   zarn_store_demo DIR put FILE...      store files under their paths; prints the ids
 *   zarn_store_demo DIR get OBJECT OUT   write an object's bytes to OUT ("-": stdout)
 *   zarn_store_demo DIR ls               every id with its length, or why it cannot be read
 *   zarn_store_demo DIR rm OBJECT...     delete objects (their bytes stay until compact)
 *   zarn_store_demo DIR stats            raw and stored totals
 *   zarn_store_demo DIR verify           read every live object back
 *   zarn_store_demo DIR compact          remove what no live object needs
 *
 * OBJECT is a name given at put, or an id. Exit status 0 on success, 1 on
 * a failure, 2 on a usage error.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zarn.h"
#include "zarn_store.h"

static uint8_t* read_file(const char* path, size_t* len) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, n = 0;
    uint8_t* buf = malloc(cap);
    while (buf) {
        if (n == cap) {
            cap *= 2;
            uint8_t* grown = realloc(buf, cap);
            if (!grown) {
                free(buf);
                buf = NULL;
                break;
            }
            buf = grown;
        }
        size_t got = fread(buf + n, 1, cap - n, f);
        n += got;
        if (got == 0) break;
    }
    int failed = ferror(f);
    fclose(f);
    if (failed) {
        free(buf);
        return NULL;
    }
    *len = n;
    return buf;
}

/* The id of a name, else of a decimal id; -1 when it is neither. */
static int64_t object_of(zarn_store_t* s, const char* arg) {
    int64_t id = zarn_store_id_of(s, arg);
    if (id >= 0) return id;
    char* end = NULL;
    unsigned long long v = strtoull(arg, &end, 10);
    if (*arg == '\0' || *end != '\0' || v > UINT32_MAX) return -1;
    return (int64_t)v;
}

static int cmd_put(zarn_store_t* s, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        size_t len = 0;
        uint8_t* data = read_file(argv[i], &len);
        if (!data) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        int64_t id = zarn_store_put(s, argv[i], data, len);
        free(data);
        if (id < 0) {
            fprintf(stderr, "put %s failed\n", argv[i]);
            return 1;
        }
        printf("%lld\t%zu\t%s\n", (long long)id, len, argv[i]);
    }
    /* Report a failed background write now: the close cannot. */
    if (zarn_store_flush(s) != 0) {
        fprintf(stderr, "flush failed\n");
        return 1;
    }
    return 0;
}

static int cmd_get(zarn_store_t* s, const char* object, const char* out_path) {
    int64_t id = object_of(s, object);
    uint8_t* out = NULL;
    size_t len = 0;
    if (id < 0 || zarn_store_get(s, (uint32_t)id, &out, &len) != 0) {
        fprintf(stderr, "no readable object %s\n", object);
        return 1;
    }
    FILE* f = strcmp(out_path, "-") == 0 ? stdout : fopen(out_path, "wb");
    int rc = 0;
    if (!f || (len > 0 && fwrite(out, 1, len, f) != len)) rc = 1;
    if (f && f != stdout && fclose(f) != 0) rc = 1;
    zarn_free(out, len);
    if (rc) fprintf(stderr, "cannot write %s\n", out_path);
    return rc;
}

static int cmd_ls(zarn_store_t* s) {
    int64_t n = zarn_store_count(s);
    for (int64_t id = 0; id < n; ++id) {
        uint8_t* out = NULL;
        size_t len = 0;
        if (zarn_store_get(s, (uint32_t)id, &out, &len) == 0) {
            printf("%lld\t%zu\n", (long long)id, len);
            zarn_free(out, len);
        } else {
            printf("%lld\t-\t(deleted, a pack, or unreadable)\n", (long long)id);
        }
    }
    return 0;
}

static int cmd_rm(zarn_store_t* s, int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        int64_t id = object_of(s, argv[i]);
        if (id < 0 || zarn_store_delete(s, (uint32_t)id) != 0) {
            fprintf(stderr, "cannot delete %s\n", argv[i]);
            return 1;
        }
        printf("deleted %lld\n", (long long)id);
    }
    return 0;
}

static int cmd_stats(zarn_store_t* s) {
    uint64_t raw = 0, stored = 0;
    if (zarn_store_stats(s, &raw, &stored) != 0) return 1;
    printf("objects %lld, raw %llu B, stored %llu B", (long long)zarn_store_count(s), (unsigned long long)raw,
           (unsigned long long)stored);
    if (stored > 0) printf(", ratio %.2f", (double)raw / (double)stored);
    printf("\n");
    return 0;
}

static int usage(void) {
    fprintf(stderr,
            "usage: zarn_store_demo DIR put FILE... | get OBJECT OUT | ls | rm OBJECT... | stats | verify | compact\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* cmd = argv[2];
    int rest = argc - 3;
    char** args = argv + 3;
    if ((strcmp(cmd, "put") == 0 || strcmp(cmd, "rm") == 0) ? rest < 1 : strcmp(cmd, "get") == 0 ? rest != 2 : rest != 0) {
        return usage();
    }
    zarn_store_t* s = zarn_store_open(argv[1], NULL);
    if (!s) {
        fprintf(stderr, "cannot open the store %s\n", argv[1]);
        return 1;
    }
    int rc;
    if (strcmp(cmd, "put") == 0) {
        rc = cmd_put(s, rest, args);
    } else if (strcmp(cmd, "get") == 0) {
        rc = cmd_get(s, args[0], args[1]);
    } else if (strcmp(cmd, "ls") == 0) {
        rc = cmd_ls(s);
    } else if (strcmp(cmd, "rm") == 0) {
        rc = cmd_rm(s, rest, args);
    } else if (strcmp(cmd, "stats") == 0) {
        rc = cmd_stats(s);
    } else if (strcmp(cmd, "verify") == 0) {
        int64_t failures = zarn_store_verify(s);
        printf("verify: %lld failures\n", (long long)failures);
        rc = failures == 0 ? 0 : 1;
    } else if (strcmp(cmd, "compact") == 0) {
        int64_t freed = zarn_store_compact(s);
        if (freed >= 0) printf("compact: %lld B freed\n", (long long)freed);
        rc = freed >= 0 ? 0 : 1;
    } else {
        rc = usage();
    }
    zarn_store_close(s);
    return rc;
}
