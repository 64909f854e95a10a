/* A host of the installed store: its header compiles and its library links. */
#include <stdio.h>

#include <zarn_store.h>

int main(void) {
    /* Linking is the point: the store's entry point resolves from the installed library. */
    const void* volatile entry = (const void*)&zarn_store_open;
    if (entry == NULL) return 1;
    printf("zarn store linked against zarn %s\n", zarn_version());
    return 0;
}
