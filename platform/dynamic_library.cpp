#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace orvane::platform {

namespace {
std::string lastDlError() {
    const char* text = ::dlerror();
    return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown error");
}
}  // namespace

DynamicLibrary::~DynamicLibrary() { close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool DynamicLibrary::open(const std::string& path) {
    close();
    error_.clear();
    ::dlerror();  // drop a stale text of this thread
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = lastDlError();
    return handle_ != nullptr;
}

void DynamicLibrary::close() {
    if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

void* DynamicLibrary::symbol(const char* name) {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) error_ = lastDlError();
    return address;
}

void* DynamicLibrary::release() { return std::exchange(handle_, nullptr); }

}  // namespace orvane::platform
