/*
 * A vendor SDK a plugin ships beside its library
 * (liborvane_test_stand_in_sdk.so), built so the system never unloads it
 * once loaded (as a C++ library with unique symbols is not), and doing at
 * its end, by ORVANE_TEST_SDK_END read as it loads:
 *   "dtor_crash"   its destructor writes through a null pointer;
 *   "atexit_hang"  its exit handler never returns;
 *   "atexit_exit"  its exit handler calls exit(7).
 * orvane_test_sdk_start(), called by the plugin's create_backend, closes
 * every descriptor from 3 to 1023 when ORVANE_TEST_SDK_CLOSE_ALL is set, as
 * a daemon-style init does (one by one, or by "close_range", "closefrom" or
 * the system call itself, "syscall", as it says); with
 * ORVANE_TEST_SDK_CLOSE_LISTED (a folder) it starts a thread of its own that,
 * once "go" is in that folder, closes one by one every descriptor from 3 up
 * listed in /proc/self/fd and writes those it could close, one a line, to
 * "closed" there; with ORVANE_TEST_SDK_SIGNAL_PARENT (a file) it
 * forks a child that writes "<its pid> (<its name>)" there, sends SIGTERM
 * to the program and ends once the program has (30 s at most); with
 * ORVANE_TEST_SDK_QUIET_STDERR it puts /dev/null in place of standard error
 * (by dup2, or by freopen when it says "freopen").
 * orvane_test_sdk_stop(), called by the plugin's destroy_backend, does
 * nothing unless ORVANE_TEST_SDK_EXIT_AT_STOP is set: it then starts a
 * thread of the SDK's own that calls exit(0), and waits for the end.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int end_by(const char* how) {
    const char* end = getenv("ORVANE_TEST_SDK_END");
    return end != NULL && strcmp(end, how) == 0;
}

static void hang_at_exit(void) {
    for (;;) pause();
}

static void exit_at_exit(void) { exit(7); }

__attribute__((constructor)) static void sdk_loaded(void) {
    if (end_by("atexit_hang")) atexit(hang_at_exit);
    if (end_by("atexit_exit")) atexit(exit_at_exit);
}

__attribute__((destructor)) static void sdk_unloaded(void) {
    if (end_by("dtor_crash")) {
        volatile int* volatile target = NULL;
        *target = 1;
    }
}

/* Whole or not at all: written beside, then renamed. */
static void write_sender(const char* path) {
    char name[64] = "";
    FILE* comm = fopen("/proc/self/comm", "r");
    if (comm != NULL) {
        if (fgets(name, sizeof name, comm) == NULL) name[0] = '\0';
        fclose(comm);
    }
    name[strcspn(name, "\n")] = '\0';
    char partial[4096];
    if (snprintf(partial, sizeof partial, "%s.part", path) >= (int)sizeof partial) return;
    FILE* out = fopen(partial, "w");
    if (out == NULL) return;
    fprintf(out, "%d (%s)", (int)getpid(), name);
    if (fclose(out) == 0) rename(partial, path);
}

static char listed_folder[3072];

/* Whole or not at all: written beside, then renamed. */
static void write_closed(const char* text) {
    char path[4096];
    char partial[4096];
    if (snprintf(path, sizeof path, "%s/closed", listed_folder) >= (int)sizeof path) return;
    if (snprintf(partial, sizeof partial, "%s.part", path) >= (int)sizeof partial) return;
    FILE* out = fopen(partial, "w");
    if (out == NULL) return;
    fputs(text, out);
    if (fclose(out) == 0) rename(partial, path);
}

static void* close_listed(void* unused) {
    (void)unused;
    char go[4096];
    if (snprintf(go, sizeof go, "%s/go", listed_folder) >= (int)sizeof go) return NULL;
    struct stat seen;
    const struct timespec pause = {0, 10000000L};
    for (int i = 0; i < 6000 && stat(go, &seen) != 0; ++i) nanosleep(&pause, NULL);
    int fds[4096];
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == NULL) return NULL;
    const struct dirent* entry;
    while ((entry = readdir(folder)) != NULL && count < 4096) {
        const int fd = atoi(entry->d_name);
        if (fd >= 3 && fd != dirfd(folder)) fds[count++] = fd;
    }
    closedir(folder);
    char closed[16384] = "";
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        char target[256] = "";
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fds[i]);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length > 0) target[length] = '\0';
        if (close(fds[i]) != 0) continue;
        const int wrote = snprintf(closed + used, sizeof closed - used, "%d %s\n", fds[i], target);
        if (wrote > 0 && (size_t)wrote < sizeof closed - used) used += (size_t)wrote;
    }
    write_closed(closed);
    return NULL;
}

__attribute__((visibility("default"))) void orvane_test_sdk_start(void) {
    const char* signal_file = getenv("ORVANE_TEST_SDK_SIGNAL_PARENT");
    const pid_t program = getpid();
    if (signal_file != NULL && fork() == 0) {
        write_sender(signal_file);
        kill(program, SIGTERM);
        const struct timespec pause = {0, 10000000L};
        for (int i = 0; i < 3000 && getppid() == program; ++i) nanosleep(&pause, NULL);
        _exit(0);
    }
    const char* listed = getenv("ORVANE_TEST_SDK_CLOSE_LISTED");
    if (listed != NULL && snprintf(listed_folder, sizeof listed_folder, "%s", listed) < (int)sizeof listed_folder) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, close_listed, NULL) == 0) pthread_detach(thread);
    }
    const char* quiet_stderr = getenv("ORVANE_TEST_SDK_QUIET_STDERR");
    if (quiet_stderr != NULL && strcmp(quiet_stderr, "freopen") == 0) {
        (void)freopen("/dev/null", "w", stderr);
    } else if (quiet_stderr != NULL) {
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0) {
            dup2(quiet, STDERR_FILENO);
            close(quiet);
        }
    }
    const char* close_all = getenv("ORVANE_TEST_SDK_CLOSE_ALL");
    if (close_all == NULL) return;
    if (strcmp(close_all, "close_range") == 0) {
        close_range(3, 1023, 0);
    } else if (strcmp(close_all, "closefrom") == 0) {
        closefrom(3);
    } else if (strcmp(close_all, "syscall") == 0) {
        for (long fd = 3; fd < 1024; ++fd) syscall(SYS_close, fd);
    } else {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
}

static void* exit_now(void* unused) {
    (void)unused;
    exit(0);
}

__attribute__((visibility("default"))) void orvane_test_sdk_stop(void) {
    if (getenv("ORVANE_TEST_SDK_EXIT_AT_STOP") == NULL) return;
    pthread_t thread;
    if (pthread_create(&thread, NULL, exit_now, NULL) != 0) return;
    for (;;) pause();
}
