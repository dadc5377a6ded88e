// The program's dlopen and dlclose (library_open.c) keep the table of plugin
// code whole: a library loaded later from a plugin's package folder is entered
// as the plugin's, one unloaded leaves it.
//
// The system loader resolves a name without a slash by the search path of the
// object that called dlopen (its RUNPATH, with $ORIGIN its own folder), and
// $ORIGIN in a path by that object's folder. Called from the program's dlopen
// it would take the program for the caller, so the name is resolved here for
// the caller first: a plugin that loads a library it ships by name finds it
// as it would without the program's dlopen.

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "plugin/containment/plugin_code_ranges.hpp"

namespace {

using OpenFn = void* (*)(const char*, int);
using CloseFn = int (*)(void*);

std::string folderOf(const char* objectPath) {
    char* real = ::realpath(objectPath, nullptr);
    std::string path = real != nullptr ? std::string(real) : std::string(objectPath);
    std::free(real);
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string withOrigin(std::string name, const std::string& origin) {
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
        const std::string word(token);
        for (auto at = name.find(word); at != std::string::npos; at = name.find(word, at + origin.size()))
            name.replace(at, word.size(), origin);
    }
    return name;
}

// The file in the caller's own search folders (LD_LIBRARY_PATH, its RPATH or
// RUNPATH) that a name without a slash means; none when only the system's
// cache and folders could give it, which the loader searches for any caller.
std::optional<std::string> inCallersSearchPath(const char* objectPath, const std::string& name, OpenFn open,
                                               CloseFn close) {
    void* self = open(objectPath, RTLD_LAZY | RTLD_NOLOAD);
    if (self == nullptr) return std::nullopt;
    std::optional<std::string> found;
    Dl_serinfo size{};
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo) &&
        size.dls_size < (1u << 20)) {
        std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
        info->dls_size = size.dls_size;
        info->dls_cnt = size.dls_cnt;
        if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned k = 0; k < info->dls_cnt && !found; ++k) {
                const Dl_serpath& folder = info->dls_serpath[k];
                if (folder.dls_name == nullptr || (folder.dls_flags & LA_SER_DEFAULT) != 0) continue;
                std::string candidate = std::string(folder.dls_name) + "/" + name;
                if (::access(candidate.c_str(), F_OK) == 0) found = std::move(candidate);
            }
        }
    }
    close(self);
    return found;
}

// Opens `file` as the loader would for the object holding `caller`.
void* openAsCaller(const void* caller, const char* file, int mode, OpenFn open, CloseFn close) {
    if (file == nullptr || (mode & RTLD_NOLOAD) != 0) return open(file, mode);
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(caller, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr ||
        map->l_name == nullptr || map->l_name[0] == '\0')
        return open(file, mode);  // the program itself, or unknown: the loader's own view is right
    std::string name(file);
    if (name.find("$ORIGIN") != std::string::npos || name.find("${ORIGIN}") != std::string::npos)
        name = withOrigin(std::move(name), folderOf(map->l_name));
    if (name.find('/') != std::string::npos) return open(name.c_str(), mode);
    // A library loaded already under that name is the one the loader gives.
    if (void* loaded = open(name.c_str(), mode | RTLD_NOLOAD)) return loaded;
    if (const auto path = inCallersSearchPath(map->l_name, name, open, close)) return open(path->c_str(), mode);
    return open(name.c_str(), mode);
}

}  // namespace

extern "C" void* orvane_plugin_open_library(const void* caller, const char* file, int mode, OpenFn open,
                                            CloseFn close) {
    void* handle = openAsCaller(caller, file, mode, open, close);
    // A failed load leaves the loader's text for dlerror untouched.
    if (handle != nullptr) orvane::plugin::rememberLoadedPackageCode();
    return handle;
}

extern "C" void orvane_plugin_library_closed() { orvane::plugin::forgetUnloadedPackageCode(); }
