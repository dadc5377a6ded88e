/*
 * The dlopen and dlclose every library binds to: the program's own, exported
 * from the executable like its exit (program_exit.c). A library that a
 * plugin's code loads from its package's folder is the plugin's code from the
 * moment dlopen returns; one unloaded leaves the table of plugin code.
 * Code that is no plugin's (the program, the C library, GLFW, libusb) goes to
 * the system's dlopen as it called it: by a tail call, so the loader sees that
 * caller's return address and searches its paths, not the program's. Only its
 * load of a package's file by path (which names the same file for any caller)
 * is followed by the table's update.
 * Linked into the programs, their check helper and the tests of the plugin
 * code table only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

typedef void* (*orvane_open_fn)(const char*, int);
typedef int (*orvane_close_fn)(void*);

/* How a dlopen is served (library_open.cpp). */
enum { ORVANE_OPEN_UNTOUCHED = 0, ORVANE_OPEN_AS_PLUGIN = 1, ORVANE_OPEN_INTO_PACKAGE = 2 };
int orvane_plugin_open_kind(const void* caller, const char* file);
void* orvane_plugin_open_library(const void* caller, const char* file, int mode, orvane_open_fn open);
void orvane_plugin_library_opened(void);
void orvane_plugin_library_closing(void);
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

/* The call to the system's dlopen stays a tail call in every build:
 * optimized and uninstrumented. */
#if defined(__clang__)
#define ORVANE_TAIL_CALLER __attribute__((noinline, no_sanitize("thread", "address")))
#define ORVANE_TAIL_CALL __attribute__((musttail))
#else
#define ORVANE_TAIL_CALLER \
    __attribute__((noinline, optimize("O2", "optimize-sibling-calls"), no_sanitize("thread", "address")))
#define ORVANE_TAIL_CALL
#endif

ORVANE_TAIL_CALLER void* dlopen(const char* file, int mode) {
    if (!have_real_loaders()) return NULL;
    const void* caller = __builtin_return_address(0);
    const orvane_open_fn open = __atomic_load_n(&real_dlopen, __ATOMIC_ACQUIRE);
    /* The C library's dlopen leaves errno to the loader alone. */
    const int error = errno;
    const int kind = orvane_plugin_open_kind(caller, file);
    errno = error;
    if (kind == ORVANE_OPEN_AS_PLUGIN) return orvane_plugin_open_library(caller, file, mode, open);
    if (kind == ORVANE_OPEN_INTO_PACKAGE) {
        /* A path: the caller changes nothing of what it names. */
        void* handle = open(file, mode);
        if (handle != NULL) orvane_plugin_library_opened();
        return handle;
    }
    ORVANE_TAIL_CALL return open(file, mode);
}

__attribute__((noinline)) int dlclose(void* handle) {
    if (!have_real_loaders()) return -1;
    /* A load handed on untouched is not seen: what it put over a plugin's
     * unloaded code is seen here, before its close empties the place again. */
    orvane_plugin_library_closing();
    const int result = __atomic_load_n(&real_dlclose, __ATOMIC_ACQUIRE)(handle);
    orvane_plugin_library_closed();
    return result;
}
