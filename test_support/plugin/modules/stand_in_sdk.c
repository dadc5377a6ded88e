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
 * a daemon-style init does (one by one, or by "close_range" or "closefrom"
 * as it says); with ORVANE_TEST_SDK_SIGNAL_PARENT (a file) it
 * forks a child that writes "<its pid> (<its name>)" there, sends SIGTERM
 * to the program and ends once the program has (30 s at most); with
 * ORVANE_TEST_SDK_QUIET_STDERR it puts /dev/null in place of standard error.
 * With ORVANE_TEST_SDK_FORK_WORKER (a file) it forks a worker (no exec) that
 * calls exit(0) at once; in the worker the SDK's exit handler and its
 * destructor each append a line to that file ("exit handler", "destructor"),
 * and a thread of the SDK's own writes how the worker ended ("exit <code>" or
 * "signal <number>") to the file of that name and ".end".
 * orvane_test_sdk_stop(), called by the plugin's destroy_backend, does
 * nothing unless ORVANE_TEST_SDK_EXIT_AT_STOP is set: it then starts a
 * thread of the SDK's own that calls exit(0), and waits for the end; set to
 * "inside", it calls exit(3) itself, inside the call.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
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

/* Set in the worker the SDK forks. */
static int in_worker;

static void worker_mark(const char* line) {
    const char* path = getenv("ORVANE_TEST_SDK_FORK_WORKER");
    if (!in_worker || path == NULL) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t written = write(fd, line, strlen(line));
    (void)written;
    close(fd);
}

static void mark_at_exit(void) { worker_mark("exit handler\n"); }

__attribute__((constructor)) static void sdk_loaded(void) {
    if (end_by("atexit_hang")) atexit(hang_at_exit);
    if (end_by("atexit_exit")) atexit(exit_at_exit);
    if (getenv("ORVANE_TEST_SDK_FORK_WORKER") != NULL) atexit(mark_at_exit);
}

__attribute__((destructor)) static void sdk_unloaded(void) {
    worker_mark("destructor\n");
    if (end_by("dtor_crash")) {
        volatile int* volatile target = NULL;
        *target = 1;
    }
}

/* Whole or not at all: written beside, then renamed. */
static void write_whole(const char* path, const char* suffix, const char* text) {
    char whole[4096];
    char partial[4096];
    if (snprintf(whole, sizeof whole, "%s%s", path, suffix) >= (int)sizeof whole ||
        snprintf(partial, sizeof partial, "%s.part", whole) >= (int)sizeof partial)
        return;
    FILE* out = fopen(partial, "w");
    if (out == NULL) return;
    fputs(text, out);
    if (fclose(out) == 0) rename(partial, whole);
}

static void* wait_for_worker(void* arg) {
    const pid_t worker = (pid_t)(intptr_t)arg;
    int status = 0;
    while (waitpid(worker, &status, 0) < 0) {
    }
    char text[64];
    if (WIFEXITED(status)) {
        snprintf(text, sizeof text, "exit %d\n", WEXITSTATUS(status));
    } else {
        snprintf(text, sizeof text, "signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    write_whole(getenv("ORVANE_TEST_SDK_FORK_WORKER"), ".end", text);
    return NULL;
}

static void fork_worker(void) {
    static int forked;
    if (__atomic_fetch_add(&forked, 1, __ATOMIC_RELAXED) != 0) return;
    const pid_t worker = fork();
    if (worker == 0) {
        in_worker = 1;
        exit(0);
    }
    pthread_t waiter;
    if (worker > 0 && pthread_create(&waiter, NULL, wait_for_worker, (void*)(intptr_t)worker) == 0)
        pthread_detach(waiter);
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
    if (getenv("ORVANE_TEST_SDK_FORK_WORKER") != NULL) fork_worker();
    if (getenv("ORVANE_TEST_SDK_QUIET_STDERR") != NULL) {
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
    } else {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
}

static void* exit_now(void* unused) {
    (void)unused;
    exit(0);
}

__attribute__((visibility("default"))) void orvane_test_sdk_stop(void) {
    const char* how = getenv("ORVANE_TEST_SDK_EXIT_AT_STOP");
    if (how == NULL) return;
    if (strcmp(how, "inside") == 0) exit(3);
    pthread_t thread;
    if (pthread_create(&thread, NULL, exit_now, NULL) != 0) return;
    for (;;) pause();
}
