/*
 * The rest of the C library's calls that make a descriptor, and those that
 * close or replace one through a stream or a folder, put in place of the
 * system's as descriptor_system_calls.c does with close and open. A descriptor,
 * stream or folder the program's own code made on the program's own threads
 * is the program's (a stream a system library opens for the program, an
 * ofstream's, counts: its fopen64 passes here); plugin code may not close or replace one of the
 * program's through fclose, freopen, fcloseall or closedir any more than by
 * close (EBADF, named once: program_descriptors.cpp), and never the standard
 * streams. Any other caller goes on to the C library's as it called it.
 * Linked into the programs and the tests of the plugin code.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

/* program_descriptors.cpp */
int orvane_plugin_may_close(const void* caller, int fd);
int orvane_plugin_may_close_stream(const void* caller, int fd, int standard);
void orvane_plugin_descriptor_made(const void* caller, int fd);

/* The fortified opens (their prototypes are seen only with fortification). */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int at, const char* path, int flags);
int __openat64_2(int at, const char* path, int flags);

/* descriptor_system_calls.c: each system call looked up as first needed, once; a
 * made descriptor (or -1) told about, errno kept. */
void* orvane_descriptor_real_of(void** slot, const char* name);
int orvane_descriptor_made(const void* caller, int fd);
#define real_of orvane_descriptor_real_of
#define made orvane_descriptor_made

/* Every call put in place here, each with the slot of the C library's. */
/* clang-format off */
#define ORVANE_EACH_CALL(X)                                                                          \
    X(creat) X(creat64) X(__open_2) X(__open64_2) X(__openat_2) X(__openat64_2)                    \
    X(mkstemp) X(mkstemp64) X(mkostemp) X(mkostemp64) X(mkstemps) X(mkstemps64) X(mkostemps)       \
    X(mkostemps64) X(inotify_init) X(inotify_init1) X(signalfd) X(memfd_create) X(pidfd_open)       \
    X(pidfd_getfd) X(fanotify_init) X(posix_openpt) X(getpt) X(shm_open) X(open_by_handle_at)      \
    X(fcntl) X(fcntl64) X(mq_open) X(fopen) X(fopen64) X(tmpfile) X(tmpfile64) X(freopen)          \
    X(freopen64) X(fclose) X(fcloseall) X(opendir) X(closedir)
/* clang-format on */

#define ORVANE_SLOT(name) static void* slot_##name;
ORVANE_EACH_CALL(ORVANE_SLOT)

/* Looked up before main, as the program's exit does: the first call of one
 * may come while a library's load holds the loader's lock. */
#define ORVANE_LOOK_UP(name) (void)real_of(&slot_##name, #name);
__attribute__((constructor)) static void find_real_calls(void) { ORVANE_EACH_CALL(ORVANE_LOOK_UP) }

static FILE* made_stream(const void* caller, FILE* stream) {
    if (stream != NULL) {
        const int error = errno;
        orvane_plugin_descriptor_made(caller, fileno(stream));
        errno = error;
    }
    return stream;
}

/* True for a real stream or folder. The C library declares those arguments
 * never null, but a plugin may pass one (and get the C library's answer):
 * the compiler is kept from taking the declaration's word for it. */
static int given(const void* stream) {
    __asm__("" : "+r"(stream));
    return stream != NULL;
}

static int standard_stream(FILE* stream) { return stream == stdin || stream == stdout || stream == stderr; }

/* The system's `name` in `fn` (of the same type as ours), or `failed` returned with ENOSYS. */
#define ORVANE_FIND(name, failed)                   \
    __typeof__(&(name)) fn = NULL;                  \
    {                                               \
        void* found = real_of(&slot_##name, #name); \
        memcpy(&fn, &found, sizeof fn);             \
    }                                               \
    if (fn == NULL) {                               \
        errno = ENOSYS;                             \
        return (failed);                            \
    }

#define ORVANE_LIBRARY_MAKER(name, params, args)                       \
    __attribute__((noinline, visibility("default"))) int name params { \
        ORVANE_FIND(name, -1)                                          \
        return made(__builtin_return_address(0), fn args);             \
    }

ORVANE_LIBRARY_MAKER(creat, (const char* path, mode_t mode), (path, mode))
ORVANE_LIBRARY_MAKER(creat64, (const char* path, mode_t mode), (path, mode))
ORVANE_LIBRARY_MAKER(__open_2, (const char* path, int flags), (path, flags))
ORVANE_LIBRARY_MAKER(__open64_2, (const char* path, int flags), (path, flags))
ORVANE_LIBRARY_MAKER(__openat_2, (int at, const char* path, int flags), (at, path, flags))
ORVANE_LIBRARY_MAKER(__openat64_2, (int at, const char* path, int flags), (at, path, flags))
ORVANE_LIBRARY_MAKER(mkstemp, (char* pattern), (pattern))
ORVANE_LIBRARY_MAKER(mkstemp64, (char* pattern), (pattern))
ORVANE_LIBRARY_MAKER(mkostemp, (char* pattern, int flags), (pattern, flags))
ORVANE_LIBRARY_MAKER(mkostemp64, (char* pattern, int flags), (pattern, flags))
ORVANE_LIBRARY_MAKER(mkstemps, (char* pattern, int suffix), (pattern, suffix))
ORVANE_LIBRARY_MAKER(mkstemps64, (char* pattern, int suffix), (pattern, suffix))
ORVANE_LIBRARY_MAKER(mkostemps, (char* pattern, int suffix, int flags), (pattern, suffix, flags))
ORVANE_LIBRARY_MAKER(mkostemps64, (char* pattern, int suffix, int flags), (pattern, suffix, flags))
ORVANE_LIBRARY_MAKER(inotify_init, (void), ())
ORVANE_LIBRARY_MAKER(inotify_init1, (int flags), (flags))
ORVANE_LIBRARY_MAKER(signalfd, (int fd, const sigset_t* mask, int flags), (fd, mask, flags))
ORVANE_LIBRARY_MAKER(memfd_create, (const char* name, unsigned flags), (name, flags))
ORVANE_LIBRARY_MAKER(pidfd_open, (pid_t pid, unsigned flags), (pid, flags))
ORVANE_LIBRARY_MAKER(pidfd_getfd, (int pidfd, int fd, unsigned flags), (pidfd, fd, flags))
ORVANE_LIBRARY_MAKER(fanotify_init, (unsigned flags, unsigned events), (flags, events))
ORVANE_LIBRARY_MAKER(posix_openpt, (int flags), (flags))
ORVANE_LIBRARY_MAKER(getpt, (void), ())
ORVANE_LIBRARY_MAKER(shm_open, (const char* name, int flags, mode_t mode), (name, flags, mode))
ORVANE_LIBRARY_MAKER(open_by_handle_at, (int at, struct file_handle* handle, int flags), (at, handle, flags))

/* F_DUPFD and F_DUPFD_CLOEXEC make one; the argument is passed on as the C library reads it. */
#define ORVANE_FCNTL(name)                                                                \
    __attribute__((noinline, visibility("default"))) int name(int fd, int command, ...) { \
        va_list rest;                                                                     \
        va_start(rest, command);                                                          \
        void* argument = va_arg(rest, void*);                                             \
        va_end(rest);                                                                     \
        ORVANE_FIND(name, -1)                                                             \
        const int result = fn(fd, command, argument);                                     \
        if (command != F_DUPFD && command != F_DUPFD_CLOEXEC) return result;              \
        return made(__builtin_return_address(0), result);                                 \
    }

ORVANE_FCNTL(fcntl)
ORVANE_FCNTL(fcntl64)

__attribute__((noinline, visibility("default"))) mqd_t mq_open(const char* name, int flags, ...) {
    mode_t mode = 0;
    struct mq_attr* attributes = NULL;
    if ((flags & O_CREAT) != 0) {
        va_list rest;
        va_start(rest, flags);
        mode = (mode_t)va_arg(rest, int);
        attributes = va_arg(rest, struct mq_attr*);
        va_end(rest);
    }
    ORVANE_FIND(mq_open, (mqd_t)-1)
    return made(__builtin_return_address(0), fn(name, flags, mode, attributes));
}

#define ORVANE_STREAM_MAKER(name)                                                                     \
    __attribute__((noinline, visibility("default"))) FILE* name(const char* path, const char* mode) { \
        ORVANE_FIND(name, NULL)                                                                       \
        return made_stream(__builtin_return_address(0), fn(path, mode));                              \
    }

ORVANE_STREAM_MAKER(fopen)
ORVANE_STREAM_MAKER(fopen64)

#define ORVANE_TEMPORARY_STREAM(name)                                   \
    /* NOLINTNEXTLINE(bugprone-macro-parentheses): a definition */      \
    __attribute__((noinline, visibility("default"))) FILE* name(void) { \
        ORVANE_FIND(name, NULL)                                         \
        return made_stream(__builtin_return_address(0), fn());          \
    }

ORVANE_TEMPORARY_STREAM(tmpfile)
ORVANE_TEMPORARY_STREAM(tmpfile64)

/* freopen closes the stream's descriptor and puts the new file in its place. */
#define ORVANE_REOPEN(name)                                                                                         \
    __attribute__((noinline, visibility("default"))) FILE* name(const char* path, const char* mode, FILE* stream) { \
        const void* caller = __builtin_return_address(0);                                                           \
        if (given(stream) && !orvane_plugin_may_close_stream(caller, fileno(stream), standard_stream(stream))) {    \
            errno = EBADF;                                                                                          \
            return NULL;                                                                                            \
        }                                                                                                           \
        ORVANE_FIND(name, NULL)                                                                                     \
        return made_stream(caller, fn(path, mode, stream));                                                         \
    }

ORVANE_REOPEN(freopen)
ORVANE_REOPEN(freopen64)

__attribute__((noinline, visibility("default"))) int fclose(FILE* stream) {
    if (given(stream) &&
        !orvane_plugin_may_close_stream(__builtin_return_address(0), fileno(stream), standard_stream(stream))) {
        errno = EBADF;
        return EOF;
    }
    ORVANE_FIND(fclose, EOF)
    return fn(stream);
}

/* Every stream, the standard ones among them: never for plugin code. */
__attribute__((noinline, visibility("default"))) int fcloseall(void) {
    const void* caller = __builtin_return_address(0);
    if (!orvane_plugin_may_close_stream(caller, fileno(stdin), 1) ||
        !orvane_plugin_may_close_stream(caller, fileno(stdout), 1) ||
        !orvane_plugin_may_close_stream(caller, fileno(stderr), 1)) {
        errno = EBADF;
        return EOF;
    }
    ORVANE_FIND(fcloseall, EOF)
    return fn();
}

__attribute__((noinline, visibility("default"))) DIR* opendir(const char* path) {
    ORVANE_FIND(opendir, NULL)
    DIR* folder = fn(path);
    if (folder != NULL) (void)made(__builtin_return_address(0), dirfd(folder));
    return folder;
}

__attribute__((noinline, visibility("default"))) int closedir(DIR* folder) {
    if (given(folder) && !orvane_plugin_may_close(__builtin_return_address(0), dirfd(folder))) {
        errno = EBADF;
        return -1;
    }
    ORVANE_FIND(closedir, -1)
    return fn(folder);
}
