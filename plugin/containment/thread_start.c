/*
 * The pthread_create every library binds to: the program's own, exported
 * from the executable like its exit (program_exit.c). A thread that plugin
 * code starts (its library or one its package ships, a system library inside
 * a call into the plugin or its library's load, or a thread the plugin
 * started) runs the plugin's code from its start: it begins marked as that
 * plugin's (program_descriptors.hpp), so the descriptors it makes are the
 * plugin's, and so are the threads it starts. Every other caller goes on to
 * the C library's as it called it.
 * Linked into the programs and the tests of the plugin code.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* program_descriptors.cpp */
const void* orvane_plugin_thread_starter(const void* caller);
void orvane_plugin_thread_begins(const void* plugin);

typedef int (*orvane_thread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static orvane_thread_create_fn real_create;

static void find_real_create(void) {
    void* found = dlsym(RTLD_NEXT, "pthread_create");
    orvane_thread_create_fn create = NULL;
    memcpy(&create, &found, sizeof create);
    __atomic_store_n(&real_create, create, __ATOMIC_RELEASE);
}

/* Looked up before main, as the program's exit does. */
__attribute__((constructor)) static void find_real_create_early(void) { find_real_create(); }

struct plugin_thread {
    void* (*start)(void*);
    void* argument;
    const void* plugin;
};

static void* plugin_thread_main(void* given) {
    const struct plugin_thread thread = *(const struct plugin_thread*)given;
    free(given);
    orvane_plugin_thread_begins(thread.plugin);
    return thread.start(thread.argument);
}

__attribute__((noinline, visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                    void* (*start)(void*), void* argument) {
    if (__atomic_load_n(&real_create, __ATOMIC_ACQUIRE) == NULL) find_real_create();
    const orvane_thread_create_fn create = __atomic_load_n(&real_create, __ATOMIC_ACQUIRE);
    if (create == NULL) return EAGAIN;
    const void* plugin = orvane_plugin_thread_starter(__builtin_return_address(0));
    if (plugin == NULL) return create(thread, attr, start, argument);
    struct plugin_thread* started = malloc(sizeof *started);
    if (started == NULL) return EAGAIN;
    started->start = start;
    started->argument = argument;
    started->plugin = plugin;
    const int result = create(thread, attr, plugin_thread_main, started);
    if (result != 0) free(started);
    return result;
}
