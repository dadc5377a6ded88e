/*
 * The fork, posix_spawn, posix_spawnp, system, popen and pclose every library
 * binds to: the program's own, exported from the executable like its exit
 * (program_exit.c). Each child started through them is told to
 * plugin_children.hpp, which notes those that plugin code started. The program blocks its stop signals in every thread
 * (platform/stop_signals.hpp), and a child started by the C library's own
 * starts with the mask of the thread that started it: a daemon a plugin
 * starts would keep SIGTERM, SIGINT and SIGHUP blocked for its whole life.
 * Here a child starts with that thread's mask less the program's stop
 * signals, as it would have without them; a caller that gives posix_spawn a
 * mask of its own (POSIX_SPAWN_SETSIGMASK) keeps it. SIGPIPE, which the
 * program ignores, starts at its default in every child. What a forked
 * child starts with is set by pthread_atfork instead (stop_signals.cpp).
 * system and popen run "/bin/sh -c" as the C library does, by posix_spawn.
 * Unlike the C library's system, SIGINT and SIGQUIT are not ignored in the
 * program while the shell runs: the program takes them itself.
 * Linked into the programs and the tests of the plugin code.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* The calling thread's mask less the program's stop signals (stop_signals.cpp). */
void orvane_child_signal_mask(sigset_t* mask);
/* `pid` was just started by code returning to `caller` (plugin_children.cpp). */
void orvane_plugin_child_started(const void* caller, int pid);

/* Children being started and not yet noted: a child may signal the program
 * before its start returns here, and the judge of a stop signal waits for
 * the note rather than take the child for a stranger. */
static int starts_in_progress;
int orvane_child_starts_in_progress(void) { return __atomic_load_n(&starts_in_progress, __ATOMIC_ACQUIRE); }
static void start_begins(void) { __atomic_add_fetch(&starts_in_progress, 1, __ATOMIC_ACQ_REL); }
static void start_noted(void) { __atomic_sub_fetch(&starts_in_progress, 1, __ATOMIC_ACQ_REL); }

typedef int (*orvane_spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                               char* const[], char* const[]);
typedef int (*orvane_pclose_fn)(FILE*);
typedef pid_t (*orvane_fork_fn)(void);

static orvane_spawn_fn real_spawn;
static orvane_spawn_fn real_spawnp;
static orvane_pclose_fn real_pclose;
static orvane_fork_fn real_fork;

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

static void find_real_starts(void) {
    void* spawn = next_symbol("posix_spawn");
    void* spawnp = next_symbol("posix_spawnp");
    void* close = next_symbol("pclose");
    void* fork_symbol = next_symbol("fork");
    orvane_spawn_fn spawn_fn = NULL, spawnp_fn = NULL;
    orvane_pclose_fn close_fn = NULL;
    orvane_fork_fn fork_fn = NULL;
    memcpy(&spawn_fn, &spawn, sizeof spawn_fn);
    memcpy(&spawnp_fn, &spawnp, sizeof spawnp_fn);
    memcpy(&close_fn, &close, sizeof close_fn);
    memcpy(&fork_fn, &fork_symbol, sizeof fork_fn);
    __atomic_store_n(&real_spawn, spawn_fn, __ATOMIC_RELEASE);
    __atomic_store_n(&real_spawnp, spawnp_fn, __ATOMIC_RELEASE);
    __atomic_store_n(&real_pclose, close_fn, __ATOMIC_RELEASE);
    __atomic_store_n(&real_fork, fork_fn, __ATOMIC_RELEASE);
}

/* Looked up before main, as the program's exit does. */
__attribute__((constructor)) static void find_real_starts_early(void) { find_real_starts(); }

static orvane_spawn_fn spawn_of(int search) {
    orvane_spawn_fn fn = __atomic_load_n(search ? &real_spawnp : &real_spawn, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        find_real_starts();
        fn = __atomic_load_n(search ? &real_spawnp : &real_spawn, __ATOMIC_ACQUIRE);
    }
    return fn;
}

/* `attr` as given (or none) with the child's mask set, unless it sets one,
 * and SIGPIPE at its default: the program ignores it for itself, and the
 * C library's spawn would keep that through the exec. */
static int spawn_with_mask(const void* caller, int search, pid_t* pid, const char* path,
                           const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr, char* const argv[],
                           char* const envp[]) {
    const orvane_spawn_fn spawn = spawn_of(search);
    if (spawn == NULL) return ENOSYS;
    short flags = 0;
    if (attr != NULL && posix_spawnattr_getflags(attr, &flags) != 0) flags = 0;
    posix_spawnattr_t own;
    if (attr != NULL) {
        own = *attr; /* plain data: the caller's settings, copied */
    } else if (posix_spawnattr_init(&own) != 0) {
        return ENOMEM;
    }
    if ((flags & POSIX_SPAWN_SETSIGMASK) == 0) {
        sigset_t mask;
        orvane_child_signal_mask(&mask);
        posix_spawnattr_setsigmask(&own, &mask);
    }
    sigset_t defaults;
    if ((flags & POSIX_SPAWN_SETSIGDEF) == 0 || posix_spawnattr_getsigdefault(&own, &defaults) != 0)
        sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&own, &defaults);
    posix_spawnattr_setflags(&own, (short)(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    pid_t started = 0;
    start_begins();
    const int result = spawn(&started, path, actions, &own, argv, envp);
    if (attr == NULL) posix_spawnattr_destroy(&own);
    if (result == 0) orvane_plugin_child_started(caller, started);
    start_noted();
    if (result == 0 && pid != NULL) *pid = started;
    return result;
}

__attribute__((visibility("default"))) int posix_spawn(pid_t* pid, const char* path,
                                                       const posix_spawn_file_actions_t* actions,
                                                       const posix_spawnattr_t* attr, char* const argv[],
                                                       char* const envp[]) {
    return spawn_with_mask(__builtin_return_address(0), 0, pid, path, actions, attr, argv, envp);
}

__attribute__((visibility("default"))) int posix_spawnp(pid_t* pid, const char* file,
                                                        const posix_spawn_file_actions_t* actions,
                                                        const posix_spawnattr_t* attr, char* const argv[],
                                                        char* const envp[]) {
    return spawn_with_mask(__builtin_return_address(0), 1, pid, file, actions, attr, argv, envp);
}

/* The C library's fork; the child is noted in the parent, after the fork. */
__attribute__((visibility("default"))) pid_t fork(void) {
    orvane_fork_fn fn = __atomic_load_n(&real_fork, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        find_real_starts();
        fn = __atomic_load_n(&real_fork, __ATOMIC_ACQUIRE);
        if (fn == NULL) {
            errno = ENOSYS;
            return -1;
        }
    }
    const int error = errno;
    start_begins();
    const pid_t pid = fn();
    if (pid == 0) return 0; /* the child: its count is not the program's */
    if (pid > 0) {
        orvane_plugin_child_started(__builtin_return_address(0), pid);
        errno = error;
    }
    start_noted();
    return pid;
}

static int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) return -1;
    }
    return status;
}

__attribute__((visibility("default"))) int system(const char* command) {
    if (command == NULL) return access("/bin/sh", X_OK) == 0;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    /* The shell's mask is the caller's as it was, not with SIGCHLD held back below. */
    sigset_t mask;
    orvane_child_signal_mask(&mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    /* SIGCHLD is held back while the shell runs, as the C library's system does. */
    sigset_t child, before;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, &before);
    char* const argv[] = {"sh", "-c", (char*)command, NULL};
    pid_t pid = 0;
    const int started = spawn_with_mask(__builtin_return_address(0), 0, &pid, "/bin/sh", NULL, &attr, argv, environ);
    const int status = started == 0 ? wait_for(pid) : -1;
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    posix_spawnattr_destroy(&attr);
    errno = started != 0 ? started : error;
    return status;
}

/* The streams popen opened and not yet closed, with their shells. */
struct opened_stream {
    FILE* stream;
    pid_t pid;
    struct opened_stream* next;
};
static struct opened_stream* opened;
static pthread_mutex_t opened_mutex = PTHREAD_MUTEX_INITIALIZER;

__attribute__((visibility("default"))) FILE* popen(const char* command, const char* mode) {
    /* The mode read as the C library reads it: 'r' or 'w', and 'e', in any order. */
    int reading = 0, writing = 0, closeOnExec = 0, other = 0;
    for (const char* c = mode; mode != NULL && *c != '\0'; ++c) {
        if (*c == 'r') {
            reading = 1;
        } else if (*c == 'w') {
            writing = 1;
        } else if (*c == 'e') {
            closeOnExec = 1;
        } else {
            other = 1;
        }
    }
    if (command == NULL || other || reading == writing) {
        errno = EINVAL;
        return NULL;
    }
    struct opened_stream* entry = malloc(sizeof *entry);
    if (entry == NULL) return NULL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        free(entry);
        return NULL;
    }
    const int ours = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, reading ? STDOUT_FILENO : STDIN_FILENO);
    pthread_mutex_lock(&opened_mutex);
    /* A shell never keeps the streams of earlier popen calls. */
    for (const struct opened_stream* e = opened; e != NULL; e = e->next) {
        const int fd = fileno(e->stream);
        if (fd > STDERR_FILENO) posix_spawn_file_actions_addclose(&actions, fd);
    }
    char* const argv[] = {"sh", "-c", (char*)command, NULL};
    pid_t pid = 0;
    const int started = spawn_with_mask(__builtin_return_address(0), 0, &pid, "/bin/sh", &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(theirs);
    FILE* stream = NULL;
    if (started == 0) {
        if (!closeOnExec) fcntl(ours, F_SETFD, 0);
        stream = fdopen(ours, reading ? "r" : "w");
    }
    if (stream == NULL) {
        const int error = started != 0 ? started : errno;
        close(ours);
        if (started == 0) wait_for(pid);
        pthread_mutex_unlock(&opened_mutex);
        free(entry);
        errno = error;
        return NULL;
    }
    entry->stream = stream;
    entry->pid = pid;
    entry->next = opened;
    opened = entry;
    pthread_mutex_unlock(&opened_mutex);
    return stream;
}

__attribute__((visibility("default"))) int pclose(FILE* stream) {
    pthread_mutex_lock(&opened_mutex);
    struct opened_stream** at = &opened;
    while (*at != NULL && (*at)->stream != stream) at = &(*at)->next;
    struct opened_stream* entry = *at;
    if (entry != NULL) *at = entry->next;
    pthread_mutex_unlock(&opened_mutex);
    if (entry == NULL) {
        /* Not ours (opened before this file was in place): the C library's. */
        orvane_pclose_fn close_fn = __atomic_load_n(&real_pclose, __ATOMIC_ACQUIRE);
        if (close_fn == NULL) {
            errno = EINVAL;
            return -1;
        }
        return close_fn(stream);
    }
    const pid_t pid = entry->pid;
    free(entry);
    fclose(stream);
    return wait_for(pid);
}
