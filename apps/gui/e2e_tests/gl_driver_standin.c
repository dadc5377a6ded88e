/*
 * A stand-in for the system's GL driver, in one of two forms, as the
 * system's Mesa loads it:
 *  - ORVANE_SYSTEM_SWRAST_DRIVER: the software driver (swrast_dri.so), found by
 *    a Mesa that loads its drivers through LIBGL_DRIVERS_PATH. It hands Mesa
 *    the real driver's extensions, with the swap and the binding of a context
 *    (context creation makes the new context current) first keeping a block.
 *    Mesa unloads it when the display is closed (GLFW's teardown).
 *  - ORVANE_SYSTEM_GLX_VENDOR: a GLX vendor library (libGLX_<name>.so.0), chosen
 *    by libglvnd through __GLX_VENDOR_LIBRARY_NAME, for a Mesa whose driver is
 *    linked into its own vendor library. It hands libglvnd the real vendor's
 *    functions, with the swap and making a context current first keeping a
 *    block. libglvnd unloads it with itself.
 * Either way the blocks are kept as a driver keeps its state, referenced from
 * the stand-in's data alone, and it says on standard error what it keeps.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What the stand-in keeps until it is unloaded. */
static void* kept_at_binding;
static void* kept_at_swap;

static void keep(void** kept, const char* when) {
    if (*kept == NULL) fprintf(stderr, "gl stand-in keeps a block allocated at %s\n", when);
    void* grown = realloc(*kept, 128);
    if (grown != NULL) {
        memset(grown, 0, 128);
        *kept = grown;
    }
}

static void* open_system(const char* path, const char* symbol) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void* found = library != NULL ? dlsym(library, symbol) : NULL;
    if (found == NULL) fprintf(stderr, "gl stand-in: %s\n", dlerror());
    return found;
}

#ifdef ORVANE_SYSTEM_GLX_VENDOR

/* The head of the table a vendor fills in for libglvnd (glvnd/libglxabi.h):
 * its functions are looked up through getProcAddress after __glx_Main. */
struct glx_vendor_imports {
    int (*isScreenSupported)(void* display, int screen);
    void* (*getProcAddress)(const unsigned char* name);
};

typedef int (*glx_main_fn)(uint32_t, const void*, void*, struct glx_vendor_imports*);
typedef void (*swap_fn)(void*, unsigned long);
typedef int (*make_current_fn)(void*, unsigned long, void*);
typedef int (*make_context_current_fn)(void*, unsigned long, unsigned long, void*);

static void* (*vendor_proc)(const unsigned char*);
static swap_fn vendor_swap;
static make_current_fn vendor_make_current;
static make_context_current_fn vendor_make_context_current;

static void standin_swap(void* display, unsigned long drawable) {
    keep(&kept_at_swap, "buffer swap");
    vendor_swap(display, drawable);
}

static int standin_make_current(void* display, unsigned long drawable, void* context) {
    keep(&kept_at_binding, "context binding");
    return vendor_make_current(display, drawable, context);
}

static int standin_make_context_current(void* display, unsigned long draw, unsigned long read, void* context) {
    keep(&kept_at_binding, "context binding");
    return vendor_make_context_current(display, draw, read, context);
}

static void* standin_proc(const unsigned char* name) {
    void* real = vendor_proc(name);
    if (real == NULL) return NULL;
    void* standin = NULL;
    if (strcmp((const char*)name, "glXSwapBuffers") == 0) {
        memcpy(&vendor_swap, &real, sizeof real);
        swap_fn f = standin_swap;
        memcpy(&standin, &f, sizeof f);
    } else if (strcmp((const char*)name, "glXMakeCurrent") == 0) {
        memcpy(&vendor_make_current, &real, sizeof real);
        make_current_fn f = standin_make_current;
        memcpy(&standin, &f, sizeof f);
    } else if (strcmp((const char*)name, "glXMakeContextCurrent") == 0) {
        memcpy(&vendor_make_context_current, &real, sizeof real);
        make_context_current_fn f = standin_make_context_current;
        memcpy(&standin, &f, sizeof f);
    }
    return standin != NULL ? standin : real;
}

__attribute__((visibility("default"))) int __glx_Main(uint32_t version, const void* exports, void* vendor,
                                                      struct glx_vendor_imports* imports) {
    void* found = open_system(ORVANE_SYSTEM_GLX_VENDOR, "__glx_Main");
    glx_main_fn real_main = NULL;
    memcpy(&real_main, &found, sizeof found);
    if (real_main == NULL || !real_main(version, exports, vendor, imports)) return 0;
    vendor_proc = imports->getProcAddress;
    imports->getProcAddress = standin_proc;
    return 1;
}

#else

/* The head of every extension Mesa's loader and driver exchange, and the
 * core extension's functions in their order (GL/internal/dri_interface.h). */
struct dri_extension {
    const char* name;
    int version;
};

struct dri_core_extension {
    struct dri_extension base;
    void* (*createNewScreen)(int, int, unsigned int, const struct dri_extension**, const void***, void*);
    void (*destroyScreen)(void*);
    const struct dri_extension** (*getExtensions)(void*);
    int (*getConfigAttrib)(const void*, unsigned int, unsigned int*);
    int (*indexConfigAttrib)(const void*, int, unsigned int*, unsigned int*);
    void* (*createNewDrawable)(void*, const void*, unsigned int, unsigned int, void*);
    void (*destroyDrawable)(void*);
    void (*swapBuffers)(void* drawable);
    void* (*createNewContext)(void*, const void*, void*, void*);
    int (*copyContext)(void*, void*, unsigned long);
    void (*destroyContext)(void*);
    int (*bindContext)(void* context, void* draw, void* read);
    int (*unbindContext)(void*);
};

typedef const struct dri_extension** (*get_extensions_fn)(void);

static struct dri_core_extension core;
static void (*driver_swap)(void*);
static int (*driver_bind)(void*, void*, void*);
enum { kMostExtensions = 64 };
static const struct dri_extension* extensions[kMostExtensions + 1];

static void standin_swap(void* drawable) {
    keep(&kept_at_swap, "buffer swap");
    driver_swap(drawable);
}

static int standin_bind(void* context, void* draw, void* read) {
    keep(&kept_at_binding, "context binding");
    return driver_bind(context, draw, read);
}

__attribute__((visibility("default"))) const struct dri_extension** __driDriverGetExtensions_swrast(void) {
    void* found = open_system(ORVANE_SYSTEM_SWRAST_DRIVER, "__driDriverGetExtensions_swrast");
    get_extensions_fn get = NULL;
    memcpy(&get, &found, sizeof get);
    const struct dri_extension** real = get != NULL ? get() : NULL;
    if (real == NULL) return NULL;
    for (int k = 0; k < kMostExtensions && real[k] != NULL; ++k) {
        extensions[k] = real[k];
        if (strcmp(real[k]->name, "DRI_Core") != 0) continue;
        memcpy(&core, real[k], sizeof core);
        driver_swap = core.swapBuffers;
        driver_bind = core.bindContext;
        core.swapBuffers = standin_swap;
        core.bindContext = standin_bind;
        extensions[k] = &core.base;
    }
    return extensions;
}

#endif
