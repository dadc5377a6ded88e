/*
 * The dlopen and dlclose every library binds to: the program's own, exported
 * from the executable like its exit (program_exit.c). A library that a
 * plugin's code loads from its package's folder is the plugin's code from the
 * moment dlopen returns; one unloaded leaves the table of plugin code.
 * Linked into the programs (and the tests of the plugin code table) only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

typedef void* (*orvane_open_fn)(const char*, int);
typedef int (*orvane_close_fn)(void*);

void* orvane_plugin_open_library(const void* caller, const char* file, int mode, orvane_open_fn open,
                                 orvane_close_fn close);
void orvane_plugin_library_closed(void);

static orvane_open_fn real_dlopen;
static orvane_close_fn real_dlclose;

static void find_real_loaders(void) {
    void* open = dlsym(RTLD_NEXT, "dlopen");
    void* close = dlsym(RTLD_NEXT, "dlclose");
    orvane_open_fn open_fn = NULL;
    orvane_close_fn close_fn = NULL;
    memcpy(&open_fn, &open, sizeof open_fn);
    memcpy(&close_fn, &close, sizeof close_fn);
    __atomic_store_n(&real_dlopen, open_fn, __ATOMIC_RELEASE);
    __atomic_store_n(&real_dlclose, close_fn, __ATOMIC_RELEASE);
}

/* Looked up before main, as the program's exit does. */
__attribute__((constructor)) static void find_real_loaders_early(void) { find_real_loaders(); }

static int have_real_loaders(void) {
    if (__atomic_load_n(&real_dlopen, __ATOMIC_ACQUIRE) == NULL ||
        __atomic_load_n(&real_dlclose, __ATOMIC_ACQUIRE) == NULL)
        find_real_loaders();
    return __atomic_load_n(&real_dlopen, __ATOMIC_ACQUIRE) != NULL &&
           __atomic_load_n(&real_dlclose, __ATOMIC_ACQUIRE) != NULL;
}

__attribute__((noinline)) void* dlopen(const char* file, int mode) {
    if (!have_real_loaders()) return NULL;
    return orvane_plugin_open_library(__builtin_return_address(0), file, mode,
                                      __atomic_load_n(&real_dlopen, __ATOMIC_ACQUIRE),
                                      __atomic_load_n(&real_dlclose, __ATOMIC_ACQUIRE));
}

__attribute__((noinline)) int dlclose(void* handle) {
    if (!have_real_loaders()) return -1;
    const int result = __atomic_load_n(&real_dlclose, __ATOMIC_ACQUIRE)(handle);
    orvane_plugin_library_closed();
    return result;
}
