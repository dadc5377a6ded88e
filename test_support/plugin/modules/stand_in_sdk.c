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
 * the system call itself, "syscall" one by one or "syscall_range", as it says;
 * "syscall_hang" closes them one by one so and never returns); with
 * ORVANE_TEST_SDK_CLOSE_LISTED (a folder) it starts a thread of its own that,
 * once "go" is in that folder, closes one by one every descriptor from 3 up
 * listed in /proc/self/fd and writes those it could close, one a line, to
 * "closed" there; with ORVANE_TEST_SDK_SIGNAL_PARENT (a file) it
 * forks a child that writes "<its pid> (<its name>)" there, sends SIGTERM
 * to the program and ends once the program has (30 s at most); with
 * ORVANE_TEST_SDK_QUIET_STDERR it puts /dev/null in place of standard error
 * (by dup2, or by freopen when it says "freopen"); with ORVANE_TEST_SDK_LISTEN
 * (a port) it opens its own UDP listener on 0.0.0.0 at that port
 * (SO_REUSEADDR, SO_REUSEPORT), kept open, as a vendor's discovery does; with
 * ORVANE_TEST_SDK_LISTEN_TCP (a port) a TCP listener there the same way.
 * With ORVANE_TEST_SDK_FORK_WORKER (a file) it forks a worker (no exec) that
 * calls exit(0) at once; in the worker the SDK's exit handler and its
 * destructor each append a line to that file ("exit handler", "destructor"),
 * and a thread of the SDK's own writes how the worker ended ("exit <code>" or
 * "signal <number>") to the file of that name and ".end".
 * orvane_test_sdk_connect(), called by the plugin's connect_controller: with
 * ORVANE_TEST_SDK_SIGNAL_GROUP (a file), at the first connect of the process,
 * it forks a child that writes "<its pid> (<its name>)" there and sends
 * SIGTERM to its process group (the program's, and its own: it ends by it).
 * With ORVANE_TEST_SDK_ODD_CALLS (a file) it calls closedir(NULL), close(-1),
 * dup2(-1, 100) and fclose of a stream it opened, and writes each one's
 * result and errno there, one a line.
 * Its device and its log: stand_in_sdk_device.cpp.
 * orvane_test_sdk_stop(), called by the plugin's destroy_backend, does
 * nothing unless ORVANE_TEST_SDK_EXIT_AT_STOP is set: it then starts a
 * thread of the SDK's own that calls exit(0), and waits for the end; set to
 * "inside", it calls exit(3) itself, inside the call.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

/* Never closed: the SDK listens for as long as it is loaded. */
static void open_listener(int port, int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons((uint16_t)port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (const struct sockaddr*)&any, sizeof any) != 0 || (type == SOCK_STREAM && listen(fd, 4) != 0))
        close(fd);
}

static void odd_calls(const char* path) {
    char text[512];
    int used = 0;
    DIR* volatile none = NULL;
    errno = 0;
    int result = closedir(none);
    used += snprintf(text + used, sizeof text - (size_t)used, "closedir(NULL) %d %d\n", result, errno);
    errno = 0;
    result = close(-1);
    used += snprintf(text + used, sizeof text - (size_t)used, "close(-1) %d %d\n", result, errno);
    errno = 0;
    result = dup2(-1, 100);
    used += snprintf(text + used, sizeof text - (size_t)used, "dup2(-1, 100) %d %d\n", result, errno);
    FILE* own = fopen("/dev/null", "r");
    errno = 0;
    result = own != NULL ? fclose(own) : -2;
    snprintf(text + used, sizeof text - (size_t)used, "fclose(own) %d %d\n", result, errno);
    write_whole(path, "", text);
}

__attribute__((visibility("default"))) void orvane_test_sdk_start(void) {
    const char* odd = getenv("ORVANE_TEST_SDK_ODD_CALLS");
    if (odd != NULL) odd_calls(odd);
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
    const char* listen_port = getenv("ORVANE_TEST_SDK_LISTEN");
    if (listen_port != NULL) open_listener(atoi(listen_port), SOCK_DGRAM);
    const char* listen_tcp = getenv("ORVANE_TEST_SDK_LISTEN_TCP");
    if (listen_tcp != NULL) open_listener(atoi(listen_tcp), SOCK_STREAM);
    const char* close_all = getenv("ORVANE_TEST_SDK_CLOSE_ALL");
    if (close_all == NULL) return;
    if (strcmp(close_all, "close_range") == 0) {
        close_range(3, 1023, 0);
    } else if (strcmp(close_all, "closefrom") == 0) {
        closefrom(3);
    } else if (strcmp(close_all, "syscall") == 0) {
        for (long fd = 3; fd < 1024; ++fd) syscall(SYS_close, fd);
    } else if (strcmp(close_all, "syscall_range") == 0) {
        syscall(SYS_close_range, 3U, 1023U, 0U);
    } else if (strcmp(close_all, "syscall_hang") == 0) {
        for (long fd = 3; fd < 1024; ++fd) syscall(SYS_close, fd);
        for (;;) pause();
    } else {
        for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
}

__attribute__((visibility("default"))) void orvane_test_sdk_connect(void) {
    static int signalled;
    const char* group_file = getenv("ORVANE_TEST_SDK_SIGNAL_GROUP");
    if (group_file == NULL || __atomic_fetch_add(&signalled, 1, __ATOMIC_RELAXED) != 0) return;
    if (fork() == 0) {
        write_sender(group_file);
        kill(0, SIGTERM);
        _exit(0);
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
