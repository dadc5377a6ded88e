// A library with work for the end of a process, as a vendor SDK has: a
// static object's destructor, a destructor function and an exit handler,
// each appending a line to the file named by orvane_test_exit_work_arm().
// Its `end` says what the exit handler does then: 0 returns, 1 writes
// through a null pointer, 2 calls exit(7).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

char markPath[4096];
int endAtExit = 0;

void mark(const char* line) {
    if (markPath[0] == '\0') return;
    const int fd = ::open(markPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line, std::strlen(line));
    (void)written;
    ::close(fd);
}

struct Lasting {
    Lasting() = default;
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;
    ~Lasting() { mark("static destructor\n"); }
};
const Lasting lasting;

void atExit() {
    mark("exit handler\n");
    if (endAtExit == 1) {
        volatile int* volatile target = nullptr;
        *target = 1;
    }
    if (endAtExit == 2) std::exit(7);
}

__attribute__((destructor)) void destructorFunction() { mark("destructor function\n"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int orvane_test_exit_work_arm(const char* path, int end) {
    if (std::strlen(path) >= sizeof markPath) return -1;
    std::strcpy(markPath, path);
    endAtExit = end;
    return std::atexit(atExit);
}
