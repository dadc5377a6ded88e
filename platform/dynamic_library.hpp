#pragma once
// Native libraries loaded at run time (dlopen on Linux): open with every
// symbol bound at once and kept local to the library, look a symbol up, and
// the system's text for the last failure. openFromOwnFolder keeps the
// libraries a plugin ships to its own folder: the system loader would look in
// LD_LIBRARY_PATH (and, for an empty entry, the current folder) first.
// Threads: any; dlerror's text is per thread, so it is read right after the call.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    // Closes the library unless release() was called.
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

    // Loads `path` (RTLD_NOW | RTLD_LOCAL). On false error() holds the
    // system's text, "unknown error" when it gives none.
    bool open(const std::string& path);
    // Loads the libraries `path` needs (DT_NEEDED) that lie in its own folder
    // from there first, then `path`. A needed library that is neither there,
    // nor loaded, nor outside LD_LIBRARY_PATH's own folders is refused: it
    // would come from LD_LIBRARY_PATH or the current folder. So is one shipped
    // there whose SONAME is not the name it is needed by: the system loader
    // would not match it and could bind another copy; error() says to give it
    // that SONAME. One shipped there under a name the process has already
    // loaded from another file is not loaded: the system loader binds that
    // name to the copy loaded (sharedName() says which).
    bool openFromOwnFolder(const std::string& path);
    void close();
    // The symbol's address, or null (error() then says why).
    void* symbol(const char* name);
    // Keeps the library loaded for the rest of the process and returns its handle.
    void* release();

    bool isOpen() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // A library `path` needs that openFromOwnFolder refused because only
    // LD_LIBRARY_PATH (or the current folder, for an empty entry) holds it.
    struct SearchPathOnly {
        std::string name;    // as `path` needs it
        std::string folder;  // the folder of LD_LIBRARY_PATH that holds it
    };
    const std::optional<SearchPathOnly>& searchPathOnly() const { return searchPathOnly_; }

    // A library `path` needs that its folder ships, but whose name the
    // process had already loaded from another file when openFromOwnFolder
    // ran: `path` is bound to that copy, not to the shipped one.
    struct SharedName {
        std::string name;     // as `path` needs it
        std::string shipped;  // the file beside `path`
        std::string loaded;   // the path of the copy the process has loaded
    };
    const std::optional<SharedName>& sharedName() const { return sharedName_; }

private:
    bool preloadOwnDependencies(const std::string& library, const std::string& folder, int depth);

    void* handle_ = nullptr;
    std::vector<void*> dependencies_;  // released with the library
    std::string error_;
    std::optional<SearchPathOnly> searchPathOnly_;  // why the last openFromOwnFolder failed, when it was that
    std::optional<SharedName> sharedName_;          // the first shipped name the process had loaded already
};

// The loaded object (a library, or the program itself) whose image holds
// `address`: where it is mapped, the path it was loaded by and the address
// ranges of its loaded segments. None when no loaded object holds it. It
// walks the loader's list (dl_iterate_phdr), so it is for the thread that
// has just loaded a library, never for a call that must not wait: one taken
// once at the load lets later lookups go without any loader call.
struct LoadedImage {
    std::uintptr_t base = 0;
    std::string path;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments;      // [begin, end)
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> codeSegments;  // the executable ones among them
    bool holds(std::uintptr_t address) const {
        for (const auto& [begin, end] : segments)
            if (address >= begin && address < end) return true;
        return false;
    }
};
std::optional<LoadedImage> loadedImageHolding(const void* address);
// Every loaded object, the program first; the same rule as above.
std::vector<LoadedImage> loadedImages();

}  // namespace orvane::platform
