/* A library a plugin ships beside its own. Its constructor starts a thread of
 * the library's own that waits until the plugin calls
 * orvane_test_bundled_release, then writes through a null pointer, or calls
 * exit(4) when ORVANE_TEST_BUNDLED_EXIT is set. Nothing of the plugin's own
 * code is on that thread. In the trial helper the release never comes.
 * The wait is a read of a pipe, not a condition variable: a plugin may unload
 * the library while the thread waits, and a futex in unmapped memory ends the
 * process by abort on some C libraries, not by the crash under test.
 * orvane_test_bundled_start_reader starts another thread of the library's,
 * blocked reading a pipe whose other end it returns: a plugin that unloads
 * the library and then writes to it has that thread return into code no
 * longer mapped, whatever the order the two threads ran in. */
#define _POSIX_C_SOURCE 200809L
#include "orvane_plugin_api.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

ORVANE_PLUGIN_EXPORT void orvane_test_bundled_release(void);
ORVANE_PLUGIN_EXPORT int orvane_test_bundled_start_reader(void);

static int release_pipe[2] = {-1, -1};

void orvane_test_bundled_release(void) {
    if (release_pipe[1] >= 0) (void)write(release_pipe[1], "x", 1);
}

/* A real invalid write: the compiler cannot see the pointer is null. */
static void crash(void) {
    volatile int* volatile target = NULL;
    *target = 1;
}

static void* end_when_released(void* unused) {
    (void)unused;
    char byte = 0;
    ssize_t n;
    while ((n = read(release_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
        for (;;) pause();  // no release can come
    }
    if (getenv("ORVANE_TEST_BUNDLED_EXIT") != NULL) exit(4);
    crash();
    return NULL;
}

static void* read_then_crash(void* fd) {
    char byte = 0;
    (void)read((int)(long)fd, &byte, 1);
    crash();
    return NULL;
}

int orvane_test_bundled_start_reader(void) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pthread_t thread;
    if (pthread_create(&thread, NULL, read_then_crash, (void*)(long)fds[0]) != 0) return -1;
    pthread_detach(thread);
    return fds[1];
}

__attribute__((constructor)) static void start_own_thread(void) {
    if (pipe(release_pipe) != 0) return;
    pthread_t thread;
    if (pthread_create(&thread, NULL, end_when_released, NULL) == 0) pthread_detach(thread);
}
