/* A host of the installed codec: compresses and restores one buffer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn.h>

int main(void) {
    const char text[] = "installed zarn, installed zarn, installed zarn, installed zarn";
    /* sizeof counts the terminating NUL, so the round trip also carries that zero byte. */
    const size_t len = sizeof text;
    uint8_t* packed = NULL;
    size_t packed_len = 0;
    if (zarn_compress2((const uint8_t*)text, len, 3, 0, 1, &packed, &packed_len) != 0) return 1;
    uint8_t* restored = NULL;
    size_t restored_len = 0;
    if (zarn_decompress2(packed, packed_len, &restored, &restored_len) != 0) return 2;
    /* memcmp runs only once the lengths agree, so it never reads past either buffer. */
    const int same = restored_len == len && memcmp(restored, text, len) == 0;
    printf("zarn %s: %zu -> %zu bytes, %s\n", zarn_version(), len, packed_len, same ? "restored" : "DIFFERENT");
    zarn_free(packed, packed_len);
    zarn_free(restored, restored_len);
    /* Each failure has its own exit code: 1 for compression, 2 for decompression, 3 for a
       mismatch. */
    return same ? 0 : 3;
}
