// The stand-in SDK's device, as SDKs open theirs: by a worker thread of the
// SDK's own, through a system library (an std::ofstream over a file, or a
// socket made by libcrypto's BIO_socket), never by a call whose return
// address is the SDK's. With ORVANE_TEST_SDK_DEVICE set ("ofstream" or
// "socket") and ORVANE_TEST_SDK_DEVICE_FOLDER (a folder): each connect opens
// one, each destroy_controller closes it on its own thread and appends to
// "closes" there "<what it named> ok" or "<what it named> failed <errno>";
// what it named is its /proc/self/fd link ("socket:[inode]" or the file's
// path). Its library's constructor opens "sdk.log" there (fopen), and
// destroy_backend closes it and writes "log closed ok" or "log closed failed
// <errno>" to "log-closed".

#include <openssl/bio.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char* deviceKind() { return std::getenv("ORVANE_TEST_SDK_DEVICE"); }

std::string inFolder(const char* name) {
    const char* folder = std::getenv("ORVANE_TEST_SDK_DEVICE_FOLDER");
    return folder != nullptr ? std::string(folder) + "/" + name : std::string();
}

void append(const char* name, const std::string& line) {
    const std::string path = inFolder(name);
    if (path.empty()) return;
    // Not through the program's hooks' counting: the plain system calls.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string linkOf(int fd) {
    char target[512] = "";
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?");
}

struct Device {
    std::ofstream* stream = nullptr;
    int socket = -1;
    std::string named;
};

FILE* sdkLog = nullptr;

// Opens the device on the worker thread.
void* openDevice(void* given) {
    auto* device = static_cast<Device*>(given);
    const std::string kind = deviceKind();
    if (kind == "ofstream") {
        const std::string path = inFolder("device");
        device->stream = new std::ofstream(path);
        device->named = path;
    } else if (kind == "socket") {
        device->socket = BIO_socket(AF_INET, SOCK_DGRAM, 0, 0);
        if (device->socket >= 0) device->named = linkOf(device->socket);
    }
    return nullptr;
}

}  // namespace

__attribute__((constructor)) static void openSdkLog() {
    const std::string path = inFolder("sdk.log");
    if (!path.empty() && deviceKind() != nullptr) sdkLog = std::fopen(path.c_str(), "a");
}

extern "C" __attribute__((visibility("default"))) void* orvane_test_sdk_open_device() {
    if (deviceKind() == nullptr) return nullptr;
    auto* device = new Device;
    pthread_t worker;
    if (pthread_create(&worker, nullptr, openDevice, device) != 0) return device;
    pthread_join(worker, nullptr);
    return device;
}

extern "C" __attribute__((visibility("default"))) void orvane_test_sdk_close_device(void* given) {
    auto* device = static_cast<Device*>(given);
    if (device == nullptr) return;
    errno = 0;
    bool closed = false;
    if (device->stream != nullptr) {
        device->stream->close();
        closed = !device->stream->fail();
        delete device->stream;
    } else if (device->socket >= 0) {
        closed = BIO_closesocket(device->socket) == 1;
    }
    const int error = errno;
    append("closes", device->named + (closed ? " ok" : " failed " + std::to_string(error)));
    delete device;
}

extern "C" __attribute__((visibility("default"))) void orvane_test_sdk_close_log() {
    if (sdkLog == nullptr) return;
    errno = 0;
    const int closed = std::fclose(sdkLog);
    sdkLog = nullptr;
    append("log-closed", closed == 0 ? "log closed ok" : "log closed failed " + std::to_string(errno));
}
