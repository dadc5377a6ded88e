// The program's dlopen and dlclose (library_open.c) keep the table of plugin
// code whole: a library loaded later from a plugin's package folder is entered
// as the plugin's, one unloaded leaves it.
//
// Only plugin code is resolved here; every other caller reaches the system's
// dlopen untouched. Called from the program's dlopen, the loader takes the
// program for the caller, so what it would have taken from the plugin's own
// object is supplied first: $ORIGIN (that object's folder) and, for a name
// without a slash, the object's own RPATH or RUNPATH folders. A file there
// that the loader would pass over (another word size, byte order or
// processor) is passed over here too. The rest (LD_LIBRARY_PATH, the
// loader's cache, its default folders) is left to the loader.

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/elf_machine.hpp"
#include "platform/forked_child.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"

namespace {

using OpenFn = void* (*)(const char*, int);

link_map* objectHolding(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return nullptr;
    return map;
}

// The folder $ORIGIN stands for in that object's names: the folder of the
// path it was loaded by, as the loader takes it (links not followed).
std::string originOf(const link_map* map) {
    const std::string_view name(map->l_name);
    const auto slash = name.find_last_of('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string("/") : std::string(name.substr(0, slash));
}

std::string withOrigin(std::string name, const std::string& origin) {
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
        const std::string word(token);
        for (auto at = name.find(word); at != std::string::npos; at = name.find(word, at + origin.size()))
            name.replace(at, word.size(), origin);
    }
    return name;
}

// The object's own search folders: its RUNPATH, or its RPATH when it has no
// RUNPATH (the loader ignores RPATH then), as written in its dynamic section.
std::string ownSearchPath(const link_map* map) {
    if (map->l_ld == nullptr) return {};
    std::uintptr_t strtab = 0;
    std::size_t strsz = 0;
    std::optional<std::size_t> rpath, runpath;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strtab = static_cast<std::uintptr_t>(d->d_un.d_ptr);
        if (d->d_tag == DT_STRSZ) strsz = static_cast<std::size_t>(d->d_un.d_val);
        if (d->d_tag == DT_RPATH) rpath = static_cast<std::size_t>(d->d_un.d_val);
        if (d->d_tag == DT_RUNPATH) runpath = static_cast<std::size_t>(d->d_un.d_val);
    }
    const std::optional<std::size_t> offset = runpath ? runpath : rpath;
    if (strtab == 0 || !offset || *offset >= strsz) return {};
    // Where the loader leaves the dynamic section unrelocated, it holds
    // addresses within the image.
    if (strtab < map->l_addr) strtab += map->l_addr;
    const char* text = reinterpret_cast<const char*>(strtab) + *offset;  // NOLINT(performance-no-int-to-ptr)
    return std::string(text, ::strnlen(text, strsz - *offset));
}

// Whether the loader would take the file at `path` for this process, or
// pass over it: a missing file, or an ELF file for another word size, byte
// order or processor, it passes over; anything else it takes (and may refuse).
bool loaderTakes(const std::string& path) {
    using orvane::platform::ElfFileCheck;
    const ElfFileCheck check = orvane::platform::checkElfFile(path);
    if (check.kind == ElfFileCheck::Kind::Missing || check.kind == ElfFileCheck::Kind::Unreadable) return false;
    return check.kind != ElfFileCheck::Kind::Elf || check.target == orvane::platform::runningElfTarget();
}

// The file in the object's own search folders that the loader would take
// for `name`; none when those folders hold none.
std::optional<std::string> inOwnSearchPath(const link_map* map, const std::string& origin, const std::string& name) {
    const std::string folders = ownSearchPath(map);
    std::size_t begin = 0;
    while (begin <= folders.size()) {
        const auto end = std::min(folders.find(':', begin), folders.size());
        std::string folder = withOrigin(folders.substr(begin, end - begin), origin);
        begin = end + 1;
        // A folder with another token ($LIB, $PLATFORM) is not resolved here.
        if (folder.empty() || folder.find('$') != std::string::npos) continue;
        std::string candidate = std::move(folder);
        candidate.append("/").append(name);
        if (loaderTakes(candidate)) return candidate;
    }
    return std::nullopt;
}

// Opens `file` as the loader would for the plugin object holding `caller`.
void* openAsCaller(const void* caller, const char* file, int mode, OpenFn open) {
    if (file == nullptr || (mode & RTLD_NOLOAD) != 0) return open(file, mode);
    link_map* map = objectHolding(caller);
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') return open(file, mode);
    const std::string origin = originOf(map);
    std::string name(file);
    if (name.find("$ORIGIN") != std::string::npos || name.find("${ORIGIN}") != std::string::npos)
        name = withOrigin(std::move(name), origin);
    if (name.find('/') != std::string::npos) return open(name.c_str(), mode);
    // A library loaded already under that name is the one the loader gives.
    if (void* loaded = open(name.c_str(), mode | RTLD_NOLOAD)) return loaded;
    if (const auto path = inOwnSearchPath(map, origin, name)) return open(path->c_str(), mode);
    return open(name.c_str(), mode);
}

}  // namespace

// 0: left to the system's dlopen untouched; 1: the caller is plugin code;
// 2: other code loads a file of a package's folder by its path.
// A child forked from the program is not the program: its loads leave the
// table alone, and never wait on its lock (a thread the child does not have
// may have held it at the fork).
extern "C" int orvane_plugin_open_kind(const void* caller, const char* file) {
    if (orvane::platform::inForkedChild()) return 0;
    const link_map* map = objectHolding(caller);
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0' &&
        orvane::plugin::inRememberedPackageFolder(map->l_name))
        return 1;
    if (file != nullptr && std::strchr(file, '/') != nullptr && std::strchr(file, '$') == nullptr &&
        orvane::plugin::inRememberedPackageFolder(file))
        return 2;
    return 0;
}

extern "C" void* orvane_plugin_open_library(const void* caller, const char* file, int mode, OpenFn open) {
    void* handle = openAsCaller(caller, file, mode, open);
    // A failed load leaves the loader's text for dlerror untouched.
    if (handle != nullptr) orvane::plugin::rememberLoadedPackageCode();
    return handle;
}

extern "C" void orvane_plugin_library_opened() { orvane::plugin::rememberLoadedPackageCode(); }

extern "C" void orvane_plugin_library_closing() {
    if (!orvane::platform::inForkedChild()) orvane::plugin::retireUnloadedCodeUnderLoadedObjects();
}

extern "C" void orvane_plugin_library_closed() {
    if (!orvane::platform::inForkedChild()) orvane::plugin::forgetUnloadedPackageCode();
}
