/*
 * A vendor SDK whose SIGALRM handler logs through the host, as SDKs that
 * keep time by timer signals do: orvane_test_alarm_sdk_start(host), called
 * by the plugin's create_backend, installs the handler (host->log of one
 * line), starts a thread of its own that logs through the host without a
 * pause, and arms two timers: a process-wide one (setitimer ITIMER_REAL,
 * every 20 ms), whose signal lands on any thread of the program, and one
 * that signals that logging thread alone (timer_create SIGEV_THREAD_ID,
 * every 5 ms), so its handler often runs inside the host's log. Nothing is
 * stopped: the timers fire until the process ends. The handler counts its
 * runs; with ORVANE_TEST_ALARM_RUNS (a file) the logging thread writes the
 * count there every 100 runs of it, so a test sees the timers fire.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "orvane_plugin_api.h"

static const orvane_host_api* host;
static atomic_long alarms;
static atomic_int logging_tid;

static void on_alarm(int signal) {
    (void)signal;
    atomic_fetch_add(&alarms, 1);
    host->log(ORVANE_LOG_INFO, "alarm sdk: timer fired");
}

static void write_runs(const char* path, long runs) {
    char text[32];
    const int length = snprintf(text, sizeof text, "%ld\n", runs);
    char partial[4096];
    if (snprintf(partial, sizeof partial, "%s.part", path) >= (int)sizeof partial) return;
    const int fd = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text, (size_t)length) != length) {
        close(fd);
        return;
    }
    close(fd);
    rename(partial, path);
}

static void* log_without_pause(void* unused) {
    (void)unused;
    atomic_store(&logging_tid, (int)syscall(SYS_gettid));
    const char* runs_file = getenv("ORVANE_TEST_ALARM_RUNS");
    long written = 0;
    for (;;) {
        host->log(ORVANE_LOG_INFO, "alarm sdk: working");
        const long runs = atomic_load(&alarms);
        if (runs_file != NULL && runs / 100 != written / 100) {
            write_runs(runs_file, runs);
            written = runs;
        }
    }
    return NULL;
}

static void arm_thread_timer(int tid) {
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = tid;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
    const struct itimerspec every = {{0, 5000000L}, {0, 5000000L}};
    timer_settime(timer, 0, &every, NULL);
}

__attribute__((visibility("default"))) void orvane_test_alarm_sdk_start(const orvane_host_api* host_api) {
    host = host_api;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, NULL);
    pthread_t thread;
    if (pthread_create(&thread, NULL, log_without_pause, NULL) != 0) return;
    pthread_detach(thread);
    const struct timespec pause = {0, 1000000L};
    for (int i = 0; i < 5000 && atomic_load(&logging_tid) == 0; ++i) nanosleep(&pause, NULL);
    if (atomic_load(&logging_tid) != 0) arm_thread_timer(atomic_load(&logging_tid));
    const struct itimerval process_wide = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &process_wide, NULL);
}
