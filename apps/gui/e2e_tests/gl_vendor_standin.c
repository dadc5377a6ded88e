/*
 * A GL vendor library for libglvnd that stands in for the system's driver:
 * every call goes on to Mesa's (libGLX_mesa.so.0), and like a driver it keeps
 * a block it allocated outside the draw, at context creation and at buffer
 * swap, referenced from its own data alone. libglvnd unloads it before the
 * process ends. Chosen by __GLX_VENDOR_LIBRARY_NAME=orvane_standin and found
 * through LD_LIBRARY_PATH; says on standard error what it keeps.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int Bool;
typedef void* (*proc_address_fn)(const unsigned char* name);

/* The head of libglvnd's __GLXapiImports (glvnd/libglxabi.h), which the
 * vendor's entry fills in: only its lookup of GLX functions is wrapped. */
struct imports_head {
    Bool (*isScreenSupported)(void* display, int screen);
    proc_address_fn getProcAddress;
};

typedef Bool (*vendor_main_fn)(uint32_t version, const void* exports, void* vendor, struct imports_head* imports);
typedef void (*swap_fn)(void* display, unsigned long drawable);
typedef void* (*create_new_fn)(void* display, void* config, int render_type, void* share, Bool direct);
typedef void* (*create_attribs_fn)(void* display, void* config, void* share, Bool direct, const int* attributes);

static proc_address_fn driver_proc_address;
static swap_fn driver_swap;
static create_new_fn driver_create_new;
static create_attribs_fn driver_create_attribs;

/* What the stand-in keeps until it is unloaded, as a driver keeps its state. */
static void* kept_at_creation;
static void* kept_at_swap;

static void keep(void** kept, const char* when) {
    if (*kept == NULL) fprintf(stderr, "gl stand-in keeps a block allocated at %s\n", when);
    void* grown = realloc(*kept, 128);
    if (grown != NULL) {
        memset(grown, 0, 128);
        *kept = grown;
    }
}

static void standin_swap(void* display, unsigned long drawable) {
    keep(&kept_at_swap, "buffer swap");
    driver_swap(display, drawable);
}

static void* standin_create_new(void* display, void* config, int render_type, void* share, Bool direct) {
    keep(&kept_at_creation, "context creation");
    return driver_create_new(display, config, render_type, share, direct);
}

static void* standin_create_attribs(void* display, void* config, void* share, Bool direct, const int* attributes) {
    keep(&kept_at_creation, "context creation");
    return driver_create_attribs(display, config, share, direct, attributes);
}

/* Function and object pointers meet through memcpy (ISO C has no cast between them). */
typedef void (*any_fn)(void);
static any_fn function_at(void* address) {
    any_fn function;
    memcpy(&function, &address, sizeof function);
    return function;
}
static void* address_of(any_fn function) {
    void* address;
    memcpy(&address, &function, sizeof address);
    return address;
}

static void* standin_proc_address(const unsigned char* name) {
    void* found = driver_proc_address(name);
    const char* text = (const char*)name;
    if (found == NULL) return NULL;
    if (strcmp(text, "glXSwapBuffers") == 0) {
        driver_swap = (swap_fn)function_at(found);
        return address_of((any_fn)standin_swap);
    }
    if (strcmp(text, "glXCreateNewContext") == 0) {
        driver_create_new = (create_new_fn)function_at(found);
        return address_of((any_fn)standin_create_new);
    }
    if (strcmp(text, "glXCreateContextAttribsARB") == 0) {
        driver_create_attribs = (create_attribs_fn)function_at(found);
        return address_of((any_fn)standin_create_attribs);
    }
    return found;
}

__attribute__((visibility("default"))) Bool __glx_Main(uint32_t version, const void* exports, void* vendor,
                                                       struct imports_head* imports) {
    void* driver = dlopen("libGLX_mesa.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (driver == NULL) {
        fprintf(stderr, "gl stand-in: %s\n", dlerror());
        return 0;
    }
    const vendor_main_fn driver_main = (vendor_main_fn)function_at(dlsym(driver, "__glx_Main"));
    if (driver_main == NULL || !driver_main(version, exports, vendor, imports)) return 0;
    driver_proc_address = imports->getProcAddress;
    imports->getProcAddress = standin_proc_address;
    return 1;
}
