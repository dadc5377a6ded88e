// A library with work for the end of a process, as a vendor SDK has: a
// static object's destructor, a destructor function and an exit handler,
// each appending a line to the file named by orvane_test_exit_work_arm().
// With `crash` set the exit handler then writes through a null pointer.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

char markPath[4096];
bool crashAtExit = false;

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
    if (crashAtExit) {
        volatile int* volatile target = nullptr;
        *target = 1;
    }
}

__attribute__((destructor)) void destructorFunction() { mark("destructor function\n"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int orvane_test_exit_work_arm(const char* path, int crash) {
    if (std::strlen(path) >= sizeof markPath) return -1;
    std::strcpy(markPath, path);
    crashAtExit = crash != 0;
    return std::atexit(atExit);
}
