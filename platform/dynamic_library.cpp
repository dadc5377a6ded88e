/*
 * Opens shared libraries with dlopen while keeping a library's shipped dependencies bound to its
 * own folder, and maps addresses back to the loaded object that holds them. For the first part it
 * reads the ELF dynamic section straight from the file, then loads shipped dependencies by path,
 * depth first, so that the final dlopen finds their names already loaded. Their handles are kept
 * in load order and dropped in reverse, after the main one. The image lookups share nothing with
 * DynamicLibrary: they walk the loader's list and return copies.
 */
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace orvane::platform {

namespace {
// dlerror hands over its text once and clears it, so a second call for the same failure would give
// "unknown error".
std::string lastDlError() {
    const char* text = ::dlerror();
    return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown error");
}
bool readAt(int fd, void* out, std::size_t size, std::uint64_t offset) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    return n >= 0 && static_cast<std::size_t>(n) == size;
}

// What the dynamic section of a library names: the libraries it needs and
// its own SONAME (empty when it has none).
struct DynamicNames {
    std::vector<std::string> needed;
    std::string soname;
};

// The dynamic names of a 64-bit little-endian ELF file; none when it is not
// one (dlopen then says what is wrong with it).
std::optional<DynamicNames> dynamicNames(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat check below
    // then turns such a file away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Elf64_Ehdr header{};
    // The tables are read straight into Elf64 structs, so class, byte order and entry size must
    // match exactly. The count limit keeps the segment table at 256 * 56 = 14336 bytes at most.
    if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256) {
        return std::nullopt;
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (header.e_phoff > size || !readAt(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff))
        return std::nullopt;
    // DT_STRTAB holds a memory address, not a file position, so it is translated through the
    // segment that maps it: with p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x800, address
    // 0x2100 lies at file offset 0x1100. An address past p_filesz has no bytes in the file and
    // gives none.
    const auto fileOffset = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
        for (const auto& s : segments)
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz)
                return address - s.p_vaddr + s.p_offset;
        return std::nullopt;
    };
    constexpr std::uint64_t kMaxTable = 1u << 20;
    for (const auto& segment : segments) {
        if (segment.p_type != PT_DYNAMIC) continue;
        // The offset is compared with the size first, so the subtraction cannot wrap, while a sum
        // of the two fields could. The cap of 1 MiB bounds the allocation that follows.
        if (segment.p_filesz > kMaxTable || segment.p_offset > size || segment.p_filesz > size - segment.p_offset)
            return std::nullopt;
        std::vector<Elf64_Dyn> entries(segment.p_filesz / sizeof(Elf64_Dyn));
        if (!readAt(fd, entries.data(), entries.size() * sizeof(Elf64_Dyn), segment.p_offset)) return std::nullopt;
        std::uint64_t strtab = 0, strsz = 0;
        std::vector<std::uint64_t> needed;
        std::optional<std::uint64_t> soname;
        // The entries may come in any order, so string offsets are only collected here and
        // resolved once the table's address and size are known.
        for (const auto& e : entries) {
            if (e.d_tag == DT_NULL) break;
            if (e.d_tag == DT_STRTAB) strtab = e.d_un.d_ptr;
            if (e.d_tag == DT_STRSZ) strsz = e.d_un.d_val;
            if (e.d_tag == DT_NEEDED) needed.push_back(e.d_un.d_val);
            if (e.d_tag == DT_SONAME) soname = e.d_un.d_val;
        }
        if (needed.empty() && !soname) return DynamicNames{};
        const auto tableAt = fileOffset(strtab);
        if (!tableAt || strsz == 0 || strsz > kMaxTable || *tableAt > size || strsz > size - *tableAt)
            return std::nullopt;
        std::string table(strsz, '\0');
        if (!readAt(fd, table.data(), table.size(), *tableAt)) return std::nullopt;
        DynamicNames names;
        for (const auto at : needed) {
            // The name must start inside the table; the null that std::string keeps after its last
            // byte ends it even when the file's own terminator is missing.
            if (at >= table.size()) return std::nullopt;
            names.needed.emplace_back(table.c_str() + at);
        }
        if (soname) {
            if (*soname >= table.size()) return std::nullopt;
            names.soname = table.c_str() + *soname;
        }
        return names;
    }
    // No dynamic section gives empty names, not none: the file was read and needs nothing.
    return DynamicNames{};
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The LD_LIBRARY_PATH folder (the current folder for an empty entry) that
// holds `name`, leaving out the system's own library folders.
std::optional<std::string> searchPathHolding(const std::string& name) {
    const char* value = std::getenv("LD_LIBRARY_PATH");
    if (value == nullptr) return std::nullopt;
    static const std::set<std::filesystem::path> system{
        "/lib",          "/usr/lib", "/lib64", "/usr/lib64", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
        "/usr/local/lib"};
    const std::string_view list(value);
    std::size_t begin = 0;
    // The bound is inclusive so that an empty entry after a trailing separator is seen: for "/a:"
    // the second round starts at 3, the size, and yields the current folder.
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find_first_of(":;", begin), list.size());
        const std::string_view entry = list.substr(begin, end - begin);
        begin = end + 1;
        // An empty entry is the current folder.
        const std::filesystem::path folder = entry.empty() ? std::filesystem::path(".") : std::filesystem::path(entry);
        if (system.count(folder.lexically_normal()) != 0) continue;
        if (isRegularFile((folder / name).string())) return folder.string();
    }
    return std::nullopt;
}

}  // namespace

DynamicLibrary::~DynamicLibrary() { close(); }

// The handles are taken out of `other`, so its destructor has nothing left to close and each
// reference is dropped once.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      dependencies_(std::exchange(other.dependencies_, {})),
      error_(std::move(other.error_)),
      searchPathOnly_(std::move(other.searchPathOnly_)),
      sharedName_(std::move(other.sharedName_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        dependencies_ = std::exchange(other.dependencies_, {});
        error_ = std::move(other.error_);
        searchPathOnly_ = std::move(other.searchPathOnly_);
        sharedName_ = std::move(other.sharedName_);
    }
    return *this;
}

bool DynamicLibrary::open(const std::string& path) {
    close();
    error_.clear();
    searchPathOnly_.reset();
    sharedName_.reset();
    ::dlerror();  // drop a stale text of this thread
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = lastDlError();
    return handle_ != nullptr;
}

// A dependency is let go only after what was loaded on top of it. error_ is left alone, so a
// failing open can clean up through here and still report its reason. A second call does nothing,
// as the handle is nulled and the list emptied.
void DynamicLibrary::close() {
    if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
    for (auto it = dependencies_.rbegin(); it != dependencies_.rend(); ++it) ::dlclose(*it);
    dependencies_.clear();
}

namespace {

// The path of the library already loaded under `name` (by its SONAME or the
// name it was loaded by) when it is another file than `shipped`.
std::optional<std::string> loadedElsewhere(const std::string& name, const std::string& shipped) {
    // RTLD_NOLOAD only asks: it gives a handle when the name is loaded and loads nothing
    // otherwise. Such a handle still counts as a reference, hence the dlclose below.
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        ::dlerror();
        return std::nullopt;
    }
    link_map* map = nullptr;
    std::optional<std::string> path;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        struct stat loaded {};
        struct stat own {};
        // Device and inode are compared, not paths, so the shipped file reached through a link or
        // another spelling counts as the same. If either stat fails, the files count as different.
        const bool same = ::stat(map->l_name, &loaded) == 0 && ::stat(shipped.c_str(), &own) == 0 &&
                          loaded.st_dev == own.st_dev && loaded.st_ino == own.st_ino;
        if (!same) path = std::string(map->l_name);
    }
    ::dlclose(handle);
    return path;
}

}  // namespace

// Returns false with error_ set when a needed library is refused or fails to load. Handles taken
// up to then stay in dependencies_, and the caller has to close() them.
bool DynamicLibrary::preloadOwnDependencies(const std::string& library, const std::string& folder, int depth) {
    const auto names = dynamicNames(library);
    if (!names) return true;
    for (const auto& name : names->needed) {
        // The loader takes a name with a slash as a path and does not search for it.
        if (name.find('/') != std::string::npos) continue;
        std::string shipped = folder;
        shipped.append("/").append(name);
        if (isRegularFile(shipped)) {
            // The system loader binds a needed name to a loaded library by its
            // SONAME; one loaded by path without that SONAME is not matched, and
            // the name is then searched for, LD_LIBRARY_PATH first.
            const auto own = dynamicNames(shipped);
            if (own && own->soname != name) {
                error_ = name;
                error_.append(" is shipped next to the library ");
                if (own->soname.empty()) {
                    error_.append("without a SONAME");
                } else {
                    error_.append("with the SONAME ").append(own->soname);
                }
                error_.append(", so the system loader could bind another copy of it; give it the SONAME ")
                    .append(name)
                    .append(" (link it with -Wl,-soname,")
                    .append(name)
                    .append(")");
                return false;
            }
            // A library of that name already in the process (the program's
            // own, or another package's) is what the loader binds the name
            // to: the shipped copy would never be used. Not loaded for
            // nothing; named should the load fail for it.
            if (auto loadedPath = loadedElsewhere(name, shipped)) {
                if (!sharedName_) sharedName_ = SharedName{name, shipped, std::move(*loadedPath)};
                continue;
            }
            // A dependency's own needs are loaded before it, from the same `folder`. The depth
            // limit ends the recursion for libraries that need each other, since neither is loaded
            // while its needs are being walked; at depth 8 the file is opened without looking into
            // its needs.
            if (depth < 8 && !preloadOwnDependencies(shipped, folder, depth + 1)) return false;
            ::dlerror();
            void* handle = ::dlopen(shipped.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                error_ = lastDlError();
                return false;
            }
            dependencies_.push_back(handle);
            continue;
        }
        if (void* loaded = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            ::dlclose(loaded);
            continue;
        }
        // A name that no such folder holds is left to the loader's own search: system libraries
        // pass here, and a name found nowhere fails later in dlopen.
        if (const auto from = searchPathHolding(name)) {
            error_ = name + " is not shipped next to the library; it is not taken from LD_LIBRARY_PATH (" + *from + ")";
            searchPathOnly_ = SearchPathOnly{name, *from};
            return false;
        }
    }
    return true;
}

bool DynamicLibrary::openFromOwnFolder(const std::string& path) {
    close();
    error_.clear();
    searchPathOnly_.reset();
    sharedName_.reset();
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (!preloadOwnDependencies(path, folder, 0)) {
        close();
        return false;
    }
    ::dlerror();
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // The text is fetched before close(), whose dlclose calls could replace it.
        error_ = lastDlError();
        close();
    }
    return handle_ != nullptr;
}

void* DynamicLibrary::symbol(const char* name) {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) error_ = lastDlError();
    return address;
}

// The dependency handles are forgotten without a dlclose, so their references last as long as the
// process. Afterwards the object counts as closed and its destructor unloads nothing.
void* DynamicLibrary::release() {
    dependencies_.clear();  // stay loaded with the library
    return std::exchange(handle_, nullptr);
}

namespace {
// dlpi_addr is the load offset, added to each p_vaddr: with base 0x10000 a segment at 0x2000 of
// 0x500 bytes covers [0x12000, 0x12500). p_memsz is used, not p_filesz, so that zero-initialised
// data without bytes in the file belongs to the image too.
LoadedImage imageOf(const dl_phdr_info& info) {
    LoadedImage image;
    image.base = static_cast<std::uintptr_t>(info.dlpi_addr);
    for (ElfW(Half) k = 0; k < info.dlpi_phnum; ++k) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[k];
        if (segment.p_type != PT_LOAD || segment.p_memsz == 0) continue;
        const std::uintptr_t begin = image.base + segment.p_vaddr;
        image.segments.emplace_back(begin, begin + segment.p_memsz);
        if ((segment.p_flags & PF_X) != 0) image.codeSegments.emplace_back(begin, begin + segment.p_memsz);
    }
    return image;
}
}  // namespace

std::optional<LoadedImage> loadedImageHolding(const void* address) {
    if (address == nullptr) return std::nullopt;
    struct Search {
        std::uintptr_t address;
        std::optional<LoadedImage> found;
    } search{reinterpret_cast<std::uintptr_t>(address), std::nullopt};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            LoadedImage image = imageOf(*info);
            // Returning 0 goes on to the next object; the 1 below ends the walk at the first
            // match.
            if (!image.holds(s.address)) return 0;
            // Copied because the text belongs to the loader and may vanish when the object is
            // unloaded.
            image.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            s.found = std::move(image);
            return 1;
        },
        &search);
    return search.found;
}

std::vector<LoadedImage> loadedImages() {
    std::vector<LoadedImage> images;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            LoadedImage image = imageOf(*info);
            image.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            static_cast<std::vector<LoadedImage>*>(data)->push_back(std::move(image));
            return 0;
        },
        &images);
    return images;
}

}  // namespace orvane::platform
