/*
 * A stand-in vendor SDK, shipped beside its plugin, whose SIGSEGV handler
 * recovers a fault it expects, as "safe read" helpers and runtimes with
 * managed null checks do. sdk_start sets the handler (again at each call,
 * as an SDK that sets it at every connection does); how it recovers, by
 * `how`:
 *   "longjmp"  it jumps back out of the probe (siglongjmp);
 *   "mprotect" it makes the probed page writable and returns, so the write
 *              is made again and succeeds;
 *   "loop"     it returns without mending anything (a fault loop);
 *   "thread"   as "longjmp", and sdk_start also starts a thread of the SDK's
 *              own (once) that probes three times, writes "recovered <n>" to
 *              the file named by ORVANE_TEST_RECOVER_THREAD, and then waits
 *              for ever: it never faults again nor returns.
 * A fault it does not expect goes on as the SDK found it: the default, then
 * the signal again. sdk_probe writes to a page that faults (the expected
 * fault) and returns 1 when it got through it.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

__attribute__((visibility("default"))) void sdk_start(const char* how);
__attribute__((visibility("default"))) int sdk_probe(void);

enum { kJump, kMend, kLoop };
static int recovery = kJump;
static volatile char* guard_page;
static __thread sigjmp_buf probe_back;
static __thread volatile int probing;

static void on_fault(int signal, siginfo_t* info, void* context) {
    (void)context;
    const char* at = info != NULL ? (const char*)info->si_addr : NULL;
    const int expected = probing && guard_page != NULL && at == (const char*)guard_page;
    if (expected && recovery == kJump) siglongjmp(probe_back, 1);
    if (expected && recovery == kMend) {
        mprotect((void*)guard_page, (size_t)getpagesize(), PROT_READ | PROT_WRITE);
        return;
    }
    if (expected && recovery == kLoop) return;
    struct sigaction standard;
    memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    sigaction(signal, &standard, NULL);
    raise(signal);
}

static void* probe_and_wait(void* unused) {
    (void)unused;
    int through = 0;
    for (int i = 0; i < 3; ++i) through += sdk_probe();
    const char* path = getenv("ORVANE_TEST_RECOVER_THREAD");
    char partial[4096];
    if (path != NULL && snprintf(partial, sizeof partial, "%s.part", path) < (int)sizeof partial) {
        const int fd = open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[32];
            const int length = snprintf(text, sizeof text, "recovered %d\n", through);
            const int wrote = write(fd, text, (size_t)length) == length;
            if (close(fd) == 0 && wrote) rename(partial, path);
        }
    }
    for (;;) pause();
    return NULL;
}

void sdk_start(const char* how) {
    static int thread_started;
    const int own_thread = how != NULL && strcmp(how, "thread") == 0;
    recovery = how != NULL && strcmp(how, "mprotect") == 0 ? kMend
               : how != NULL && strcmp(how, "loop") == 0   ? kLoop
                                                           : kJump;
    if (guard_page == NULL) {
        void* page = mmap(NULL, (size_t)getpagesize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) guard_page = page;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, NULL);
    if (own_thread && !thread_started) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, probe_and_wait, NULL) == 0) {
            thread_started = 1;
            pthread_detach(thread);
        }
    }
}

int sdk_probe(void) {
    if (guard_page == NULL) return 0;
    mprotect((void*)guard_page, (size_t)getpagesize(), PROT_NONE);
    probing = 1;
    if (sigsetjmp(probe_back, 1) == 0) guard_page[0] = 1;
    /* Here either way: the write went through, or the handler jumped back. */
    probing = 0;
    return 1;
}
