/*
 * The exit and quick_exit a plugin library binds to: the program's own,
 * exported from the executable, which comes first in every library's lookup.
 * Each tells the plugin runtime where its call came from (the address it
 * returns to), so a plugin's exit is recorded before anything is torn down;
 * the host's own exit goes on to the C library's; an exit in a child forked
 * from the program runs the end-time work of plugin code only.
 * Linked into the programs (and the tests of the crash records) only.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

void orvane_plugin_program_ends(const void* caller, int status, int quick);

typedef void (*orvane_end_fn)(int);

static orvane_end_fn next_end(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    orvane_end_fn end = NULL;
    memcpy(&end, &found, sizeof end);
    return end;
}

static orvane_end_fn real_exit;
static orvane_end_fn real_quick_exit;

/* Looked up before main: later, a library left loading may hold the loader's lock. */
__attribute__((constructor)) static void find_real_ends(void) {
    real_exit = next_end("exit");
    real_quick_exit = next_end("quick_exit");
}

__attribute__((noinline)) void exit(int status) {
    orvane_plugin_program_ends(__builtin_return_address(0), status, 0);
    if (real_exit == NULL) real_exit = next_end("exit");
    if (real_exit != NULL) real_exit(status);
    _Exit(status);
}

__attribute__((noinline)) void quick_exit(int status) {
    orvane_plugin_program_ends(__builtin_return_address(0), status, 1);
    if (real_quick_exit == NULL) real_quick_exit = next_end("quick_exit");
    if (real_quick_exit != NULL) real_quick_exit(status);
    _Exit(status);
}
