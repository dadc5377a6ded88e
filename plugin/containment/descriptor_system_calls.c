/*
 * The close, close_range, closefrom, dup2 and dup3 every library binds to:
 * the program's own, exported from the executable like its exit
 * (program_exit.c). Plugin code (its library, or one its package ships)
 * that closes a descriptor of the program's, or puts another file in its
 * place, is refused with EBADF, as if the number were not open: an SDK that
 * closes every descriptor from 3 up as a daemon does keeps closing its own,
 * and the program keeps its display connection, sockets, locks and log.
 * Every other caller, and any caller in a child forked from the program,
 * goes on to the C library's as it called it. What is the program's is
 * told by the calls that make a descriptor (socket, open, pipe and their
 * kin, below): one the program's own code made on the program's own threads
 * (program_descriptors.hpp) is the program's. Every argument gets the C
 * library's answer (null, -1, a number out of range).
 * Linked into the programs and the tests of the plugin code.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

/* program_descriptors.cpp: 1 when the caller may close or replace `fd`. */
int orvane_plugin_may_close(const void* caller, int fd);
/* The lowest descriptor from `from` on that the caller may not close; -1 when none is. */
int orvane_plugin_next_kept(const void* caller, int from);

typedef int (*orvane_close_fn)(int);
typedef int (*orvane_close_range_fn)(unsigned, unsigned, int);
typedef void (*orvane_closefrom_fn)(int);
typedef int (*orvane_dup2_fn)(int, int);
typedef int (*orvane_dup3_fn)(int, int, int);

static orvane_close_fn real_close;
static orvane_close_range_fn real_close_range;
static orvane_closefrom_fn real_closefrom;
static orvane_dup2_fn real_dup2;
static orvane_dup3_fn real_dup3;

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

static void find_real_closes(void) {
    void* found[5] = {next_symbol("close"), next_symbol("close_range"), next_symbol("closefrom"), next_symbol("dup2"),
                      next_symbol("dup3")};
    orvane_close_fn c = NULL;
    orvane_close_range_fn r = NULL;
    orvane_closefrom_fn f = NULL;
    orvane_dup2_fn d2 = NULL;
    orvane_dup3_fn d3 = NULL;
    memcpy(&c, &found[0], sizeof c);
    memcpy(&r, &found[1], sizeof r);
    memcpy(&f, &found[2], sizeof f);
    memcpy(&d2, &found[3], sizeof d2);
    memcpy(&d3, &found[4], sizeof d3);
    __atomic_store_n(&real_close, c, __ATOMIC_RELEASE);
    __atomic_store_n(&real_close_range, r, __ATOMIC_RELEASE);
    __atomic_store_n(&real_closefrom, f, __ATOMIC_RELEASE);
    __atomic_store_n(&real_dup2, d2, __ATOMIC_RELEASE);
    __atomic_store_n(&real_dup3, d3, __ATOMIC_RELEASE);
}

/* Looked up before main, as the program's exit does. */
__attribute__((constructor)) static void find_real_closes_early(void) { find_real_closes(); }

/* Each found, also for a call before the constructor ran. */
static void find_if_missing(void) {
    if (__atomic_load_n(&real_close, __ATOMIC_ACQUIRE) == NULL) find_real_closes();
}

#define ORVANE_REAL(name) (find_if_missing(), __atomic_load_n(&real_##name, __ATOMIC_ACQUIRE))

void orvane_plugin_descriptor_made(const void* caller, int fd);
int orvane_descriptor_made(const void* caller, int fd);
#define made orvane_descriptor_made

static int refused(void) {
    errno = EBADF;
    return -1;
}

/* The C library has no such call. */
static int unfound(void) {
    errno = ENOSYS;
    return -1;
}

__attribute__((noinline, visibility("default"))) int close(int fd) {
    if (!orvane_plugin_may_close(__builtin_return_address(0), fd)) return refused();
    const orvane_close_fn fn = ORVANE_REAL(close);
    if (fn == NULL) return unfound();
    return fn(fd);
}

__attribute__((noinline, visibility("default"))) int dup2(int from, int to) {
    const void* caller = __builtin_return_address(0);
    if (from != to && !orvane_plugin_may_close(caller, to)) return refused();
    const orvane_dup2_fn fn = ORVANE_REAL(dup2);
    if (fn == NULL) return unfound();
    return from != to ? made(caller, fn(from, to)) : fn(from, to);
}

__attribute__((noinline, visibility("default"))) int dup3(int from, int to, int flags) {
    const void* caller = __builtin_return_address(0);
    if (from != to && !orvane_plugin_may_close(caller, to)) return refused();
    const orvane_dup3_fn fn = ORVANE_REAL(dup3);
    if (fn == NULL) return unfound();
    return made(caller, fn(from, to, flags));
}

/* Closes [first, last] less the caller's kept descriptors, piece by piece. */
static int close_around_kept(const void* caller, unsigned first, unsigned last, int flags) {
    const orvane_close_range_fn fn = ORVANE_REAL(close_range);
    if (fn == NULL) {
        errno = ENOSYS;
        return -1;
    }
    /* Refused whole by the system, nothing closed: its own answer. */
    if (first > last) return fn(first, last, flags);
    if (((unsigned)flags & ~(unsigned)(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC)) != 0) {
        errno = EINVAL;
        return -1;
    }
    unsigned from = first;
    for (;;) {
        const int kept = from <= (unsigned)INT_MAX ? orvane_plugin_next_kept(caller, (int)from) : -1;
        if (kept < 0 || (unsigned)kept > last) return fn(from, last, flags);
        if ((unsigned)kept > from && fn(from, (unsigned)kept - 1, flags) != 0) return -1;
        if ((unsigned)kept == last) return 0;
        from = (unsigned)kept + 1;
    }
}

__attribute__((noinline, visibility("default"))) int close_range(unsigned first, unsigned last, int flags) {
    return close_around_kept(__builtin_return_address(0), first, last, flags);
}

__attribute__((noinline, visibility("default"))) void closefrom(int lowest) {
    const void* caller = __builtin_return_address(0);
    if (lowest < 0) lowest = 0;
    if (orvane_plugin_next_kept(caller, lowest) < 0) {
        const orvane_closefrom_fn fn = ORVANE_REAL(closefrom);
        if (fn != NULL) fn(lowest);
        return;
    }
    const int error = errno;
    (void)close_around_kept(caller, (unsigned)lowest, ~0U, 0);
    errno = error;
}

/*
 * The calls that make a descriptor, the same way: one made by code that is
 * no plugin's is the program's from then on (a plugin's own stays its own).
 * The program's dup2 and dup3 make theirs too. The rest of the C library's
 * makers are in descriptor_library_calls.c.
 */

/* The system's calls that make a descriptor, looked up before main as the
 * program's exit does: the first call of one may come while a library's
 * load holds the loader's lock. */
static void *slot_socket, *slot_accept, *slot_accept4, *slot_eventfd, *slot_epoll_create, *slot_epoll_create1,
    *slot_timerfd_create, *slot_dup, *slot_pipe, *slot_pipe2, *slot_socketpair, *slot_open, *slot_open64, *slot_openat,
    *slot_openat64;

__attribute__((constructor)) static void find_real_makers(void) {
    __atomic_store_n(&slot_socket, next_symbol("socket"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_accept, next_symbol("accept"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_accept4, next_symbol("accept4"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_eventfd, next_symbol("eventfd"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_epoll_create, next_symbol("epoll_create"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_epoll_create1, next_symbol("epoll_create1"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_timerfd_create, next_symbol("timerfd_create"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_dup, next_symbol("dup"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_pipe, next_symbol("pipe"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_pipe2, next_symbol("pipe2"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_socketpair, next_symbol("socketpair"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_open, next_symbol("open"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_open64, next_symbol("open64"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_openat, next_symbol("openat"), __ATOMIC_RELEASE);
    __atomic_store_n(&slot_openat64, next_symbol("openat64"), __ATOMIC_RELEASE);
}

void* orvane_descriptor_real_of(void** slot, const char* name);

/* The system's call in `slot`, looked up as first needed, once; shared with
 * descriptor_library_calls.c. */
void* orvane_descriptor_real_of(void** slot, const char* name) {
    void* fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        fn = next_symbol(name);
        __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}
#define real_of orvane_descriptor_real_of

/* A made descriptor (or -1) told about, errno kept; shared with descriptor_library_calls.c. */
int made(const void* caller, int fd) {
    if (fd >= 0) {
        const int error = errno;
        orvane_plugin_descriptor_made(caller, fd);
        errno = error;
    }
    return fd;
}

#define ORVANE_SYSTEM_MAKER(ret_args, name, params, args)                                    \
    __attribute__((noinline, visibility("default"))) int name params {                       \
        int(*fn) ret_args = NULL; /* NOLINT(bugprone-macro-parentheses): a parameter list */ \
        void* found = real_of(&slot_##name, #name);                                          \
        memcpy(&fn, &found, sizeof fn);                                                      \
        if (fn == NULL) {                                                                    \
            errno = ENOSYS;                                                                  \
            return -1;                                                                       \
        }                                                                                    \
        return made(__builtin_return_address(0), fn args);                                   \
    }

ORVANE_SYSTEM_MAKER((int, int, int), socket, (int domain, int type, int protocol), (domain, type, protocol))
ORVANE_SYSTEM_MAKER((int, __SOCKADDR_ARG, socklen_t* __restrict), accept,
                    (int fd, __SOCKADDR_ARG address, socklen_t* __restrict length), (fd, address, length))
ORVANE_SYSTEM_MAKER((int, __SOCKADDR_ARG, socklen_t* __restrict, int), accept4,
                    (int fd, __SOCKADDR_ARG address, socklen_t* __restrict length, int flags),
                    (fd, address, length, flags))
ORVANE_SYSTEM_MAKER((unsigned, int), eventfd, (unsigned value, int flags), (value, flags))
ORVANE_SYSTEM_MAKER((int), epoll_create, (int size), (size))
ORVANE_SYSTEM_MAKER((int), epoll_create1, (int flags), (flags))
ORVANE_SYSTEM_MAKER((int, int), timerfd_create, (int clock, int flags), (clock, flags))
ORVANE_SYSTEM_MAKER((int), dup, (int fd), (fd))

/* Both ends of a pipe or a socket pair. */
static int made_pair(const void* caller, int result, const int fds[2]) {
    if (result == 0) {
        made(caller, fds[0]);
        made(caller, fds[1]);
    }
    return result;
}

__attribute__((noinline, visibility("default"))) int pipe(int fds[2]) {
    int (*fn)(int*) = NULL;
    void* found = real_of(&slot_pipe, "pipe");
    memcpy(&fn, &found, sizeof fn);
    if (fn == NULL) return unfound();
    return made_pair(__builtin_return_address(0), fn(fds), fds);
}

__attribute__((noinline, visibility("default"))) int pipe2(int fds[2], int flags) {
    int (*fn)(int*, int) = NULL;
    void* found = real_of(&slot_pipe2, "pipe2");
    memcpy(&fn, &found, sizeof fn);
    if (fn == NULL) return unfound();
    return made_pair(__builtin_return_address(0), fn(fds, flags), fds);
}

__attribute__((noinline, visibility("default"))) int socketpair(int domain, int type, int protocol, int fds[2]) {
    int (*fn)(int, int, int, int*) = NULL;
    void* found = real_of(&slot_socketpair, "socketpair");
    memcpy(&fn, &found, sizeof fn);
    if (fn == NULL) return unfound();
    return made_pair(__builtin_return_address(0), fn(domain, type, protocol, fds), fds);
}

/* open and openat take a mode only with O_CREAT or O_TMPFILE. */
#define ORVANE_MODE(flags, mode)                                                           \
    mode_t mode = 0;                                                                       \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) {                      \
        va_list rest;                                                                      \
        va_start(rest, flags);                                                             \
        mode = (mode_t)va_arg(rest, int); /* NOLINT(bugprone-macro-parentheses): a name */ \
        va_end(rest);                                                                      \
    }

#define ORVANE_OPENER(name)                                                                       \
    __attribute__((noinline, visibility("default"))) int name(const char* path, int flags, ...) { \
        ORVANE_MODE(flags, mode)                                                                  \
        int (*fn)(const char*, int, ...) = NULL;                                                  \
        void* found = real_of(&slot_##name, #name);                                               \
        memcpy(&fn, &found, sizeof fn);                                                           \
        if (fn == NULL) {                                                                         \
            errno = ENOSYS;                                                                       \
            return -1;                                                                            \
        }                                                                                         \
        return made(__builtin_return_address(0), fn(path, flags, mode));                          \
    }

#define ORVANE_OPENER_AT(name)                                                                            \
    __attribute__((noinline, visibility("default"))) int name(int at, const char* path, int flags, ...) { \
        ORVANE_MODE(flags, mode)                                                                          \
        int (*fn)(int, const char*, int, ...) = NULL;                                                     \
        void* found = real_of(&slot_##name, #name);                                                       \
        memcpy(&fn, &found, sizeof fn);                                                                   \
        if (fn == NULL) {                                                                                 \
            errno = ENOSYS;                                                                               \
            return -1;                                                                                    \
        }                                                                                                 \
        return made(__builtin_return_address(0), fn(at, path, flags, mode));                              \
    }

ORVANE_OPENER(open)
ORVANE_OPENER(open64)
ORVANE_OPENER_AT(openat)
ORVANE_OPENER_AT(openat64)
