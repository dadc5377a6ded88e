/*
 * A point plugin with one controller ("sig-1", "Signal laser") that does
 * with the process's signals what vendor SDKs do, each chosen by the
 * environment:
 *   ORVANE_TEST_SIGNAL_SDK       "resethand": create_backend installs a crash
 *                                reporter for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
 *                                SIGABRT with SA_RESETHAND that writes a line and
 *                                returns; "raise": one that writes a line, sets
 *                                SIG_DFL and raises the signal again. The line
 *                                ("reporter <signal>") is appended to the file
 *                                named by ORVANE_TEST_SIGNAL_SDK_RAN;
 *   ORVANE_TEST_SIGNAL_CRASH     set: send_points writes through a null pointer
 *                                at its 21st call (its 50th with the SDK);
 *   ORVANE_TEST_SIGNAL_PIPE      a file: create_backend writes to a pipe
 *                                whose reader is closed and writes what the
 *                                write gave ("EPIPE", or "wrote") there;
 *   ORVANE_TEST_SIGNAL_CHLD      set: create_backend sets SIGCHLD to SIG_IGN;
 *   ORVANE_TEST_RECOVER          built with SIGNAL_SDK_LIBRARY (a stand-in vendor
 *                                SDK shipped beside it, recovering_sdk.c):
 *                                connect_controller starts the SDK, whose fault
 *                                handler recovers the faults it expects this way
 *                                ("longjmp", "mprotect", "loop"), and send_points
 *                                has it probe a page that faults at its 10th,
 *                                20th and 30th call; at its 40th it writes
 *                                "recovered <n>" (n probes got through) to the
 *                                file named by ORVANE_TEST_RECOVER_SENDS;
 *   ORVANE_TEST_SIGNAL_DAEMON    "fork", "spawn", "system" or "popen":
 *                                connect_controller starts "sleep 600" that way
 *                                (fork then execvp; posix_spawnp; "sleep 600 &"
 *                                through system or popen) and writes its pid to
 *                                the file named by ORVANE_TEST_SIGNAL_DAEMON_PID.
 */
#define _GNU_SOURCE

#include "orvane_plugin_api.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

#ifdef SIGNAL_SDK_LIBRARY
void sdk_start(const char* how);
int sdk_probe(void);
#endif

struct signal_controller {
    unsigned long calls;
    int through; /* probes the SDK got through */
};

static const int kFatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

/* Whole or not at all: written beside, then renamed. */
static void write_file(const char* path, const char* text) {
    if (path == NULL) return;
    char partial[4096];
    if (snprintf(partial, sizeof partial, "%s.part", path) >= (int)sizeof partial) return;
    FILE* out = fopen(partial, "w");
    if (out == NULL) return;
    fputs(text, out);
    if (fclose(out) == 0) rename(partial, path);
}

/* Async-signal-safe: the reporter's one line. */
static void report(int signal) {
    const char* path = getenv("ORVANE_TEST_SIGNAL_SDK_RAN");
    if (path == NULL) return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[32] = "reporter ";
    size_t at = strlen(line);
    if (signal >= 10) line[at++] = (char)('0' + signal / 10);
    line[at++] = (char)('0' + signal % 10);
    line[at++] = '\n';
    if (write(fd, line, at) < 0) {
    }
    close(fd);
}

static void reset_and_return(int signal) { report(signal); }

static void default_and_raise(int signal) {
    report(signal);
    struct sigaction standard;
    memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    sigaction(signal, &standard, NULL);
    raise(signal);
}

static void install_reporter(const char* how) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    if (strcmp(how, "resethand") == 0) {
        action.sa_handler = reset_and_return;
        action.sa_flags = SA_RESETHAND;
    } else {
        action.sa_handler = default_and_raise;
    }
    for (size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) sigaction(kFatal[i], &action, NULL);
}

static void write_pid(pid_t pid) {
    char text[32];
    snprintf(text, sizeof text, "%d\n", (int)pid);
    write_file(getenv("ORVANE_TEST_SIGNAL_DAEMON_PID"), text);
}

static void start_daemon(const char* how) {
    char* const argv[] = {"sleep", "600", NULL};
    if (strcmp(how, "fork") == 0) {
        const pid_t child = fork();
        if (child == 0) {
            execvp("sleep", argv);
            _exit(127);
        }
        if (child > 0) write_pid(child);
    } else if (strcmp(how, "spawn") == 0) {
        pid_t child = 0;
        if (posix_spawnp(&child, "sleep", NULL, NULL, argv, environ) == 0) write_pid(child);
    } else if (strcmp(how, "system") == 0 || strcmp(how, "popen") == 0) {
        /* The shell names the daemon's pid; it outlives the shell. */
        const char* file = getenv("ORVANE_TEST_SIGNAL_DAEMON_PID");
        if (file == NULL) return;
        char command[4200];
        if (snprintf(command, sizeof command,
                     "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > '%s.part' && mv '%s.part' '%s'", file, file,
                     file) >= (int)sizeof command)
            return;
        if (strcmp(how, "system") == 0) {
            if (system(command) != 0) {
            }
        } else {
            FILE* shell = popen(command, "r");
            if (shell != NULL) pclose(shell);
        }
    }
}

static void write_to_a_closed_pipe(const char* path) {
    int fds[2];
    if (pipe(fds) != 0) return;
    close(fds[0]);
    const ssize_t n = write(fds[1], "x", 1);
    write_file(path, n < 0 && errno == EPIPE ? "EPIPE\n" : "wrote\n");
    close(fds[1]);
}

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)host;
    (void)config;
    const char* sdk = getenv("ORVANE_TEST_SIGNAL_SDK");
    if (sdk != NULL) install_reporter(sdk);
    if (getenv("ORVANE_TEST_SIGNAL_CHLD") != NULL) signal(SIGCHLD, SIG_IGN);
    const char* pipe_result = getenv("ORVANE_TEST_SIGNAL_PIPE");
    if (pipe_result != NULL) write_to_a_closed_pipe(pipe_result);
    return calloc(1, sizeof(unsigned long));
}

static void destroy_backend(void* backend) { free(backend); }

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, "sig-1");
    strcpy(desc.display_name, "Signal laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    const char* daemon = getenv("ORVANE_TEST_SIGNAL_DAEMON");
    if (daemon != NULL) start_daemon(daemon);
#ifdef SIGNAL_SDK_LIBRARY
    sdk_start(getenv("ORVANE_TEST_RECOVER"));
#endif
    return calloc(1, sizeof(struct signal_controller));
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* handle, const orvane_plugin_point* points, uint64_t count) {
    (void)points;
    (void)count;
    struct signal_controller* controller = handle;
    const unsigned long call = ++controller->calls;
#ifdef SIGNAL_SDK_LIBRARY
    if (getenv("ORVANE_TEST_RECOVER") != NULL && (call == 10 || call == 20 || call == 30))
        controller->through += sdk_probe();
    if (call == 40) {
        char text[64];
        snprintf(text, sizeof text, "recovered %d\n", controller->through);
        write_file(getenv("ORVANE_TEST_RECOVER_SENDS"), text);
    }
    /* A real crash after the recoveries. */
    if (call == 50 && getenv("ORVANE_TEST_SIGNAL_CRASH") != NULL) {
#else
    if (call == 21 && getenv("ORVANE_TEST_SIGNAL_CRASH") != NULL) {
#endif
        volatile int* volatile target = NULL;
        *target = 1;
    }
    return ORVANE_STATUS_OK;
}

static void set_point_rate(void* controller, uint32_t points_per_second) {
    (void)controller;
    (void)points_per_second;
}

static void set_output_enabled(void* controller, uint8_t enabled) {
    (void)controller;
    (void)enabled;
}

static const orvane_plugin_api signal_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_FULL_SIZE,
    .plugin_id = "com.example.signals",
    .plugin_version = "1.0.0",
    .controller_type = "SignalLaser",
    .display_name = "Signal Plugin",
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
    .set_point_rate = set_point_rate,
    .set_output_enabled = set_output_enabled,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &signal_api; }
