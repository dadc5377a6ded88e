/*
 * A stand-in for the system's software GL driver (swrast_dri.so), found by
 * Mesa through LIBGL_DRIVERS_PATH: it hands Mesa the real driver's extensions
 * (ORVANE_SYSTEM_SWRAST_DRIVER), with the swap and the binding of a context
 * (context creation makes the new context current) first keeping a block,
 * as a driver keeps its state, referenced from the stand-in's data alone.
 * Mesa unloads the driver when the display is closed (GLFW's teardown),
 * before the process ends. Says on standard error what it keeps.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

static void standin_swap(void* drawable) {
    keep(&kept_at_swap, "buffer swap");
    driver_swap(drawable);
}

static int standin_bind(void* context, void* draw, void* read) {
    keep(&kept_at_binding, "context creation");
    return driver_bind(context, draw, read);
}

__attribute__((visibility("default"))) const struct dri_extension** __driDriverGetExtensions_swrast(void) {
    void* driver = dlopen(ORVANE_SYSTEM_SWRAST_DRIVER, RTLD_NOW | RTLD_LOCAL);
    if (driver == NULL) {
        fprintf(stderr, "gl stand-in: %s\n", dlerror());
        return NULL;
    }
    void* found = dlsym(driver, "__driDriverGetExtensions_swrast");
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
