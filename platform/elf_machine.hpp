#pragma once
// Which processor an ELF file is built for, and which this program runs on.
// A library built for another processor (or word size, or byte order) cannot
// be loaded here; the system loader's text for that is often misleading
// ("No such file or directory"), so the file's own header is read instead,
// and its program headers and dynamic table where it matters whether the
// loader would take it for a library at all. All of it is untrusted bytes:
// every read is checked against its length.
//
// Threads: any; no state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvane::platform {

// What the ELF identification and e_machine of a file say.
struct ElfTarget {
    std::uint8_t elfClass = 0;  // ELFCLASS32 (1) or ELFCLASS64 (2)
    std::uint8_t data = 0;      // ELFDATA2LSB (1) or ELFDATA2MSB (2)
    std::uint16_t machine = 0;  // e_machine

    friend bool operator==(const ElfTarget&, const ElfTarget&) = default;
};

// Bytes needed from the start of a file to read its ElfTarget and e_type.
inline constexpr std::size_t kElfTargetBytes = 20;

// The target of the machine this program was built for (and so runs on).
ElfTarget runningElfTarget();

// True when `bytes` begin with the ELF magic.
bool hasElfMagic(const unsigned char* bytes, std::size_t size);

// The target an ELF header declares, and whether it is a shared object
// (ET_DYN); none when the bytes are too few, not ELF, or the class or byte
// order is not one ELF defines.
struct ElfHeaderInfo {
    ElfTarget target;
    bool sharedObject = false;
};
std::optional<ElfHeaderInfo> readElfHeader(const unsigned char* bytes, std::size_t size);

// What the loader makes of an ELF file asked to load it as a library. It
// loads a shared object; it refuses an executable, whether fixed (ET_EXEC)
// or position-independent (ET_DYN marked DF_1_PIE in DT_FLAGS_1, dynamic or
// static-pie), so an executable shipped beside a library is never loaded.
enum class ElfLoadKind {
    Library,     // ET_DYN not marked an executable
    Executable,  // ET_EXEC, or ET_DYN marked DF_1_PIE
    Other,       // an object file, a core file or a type ELF does not define
};

// The most read of a file's program header table and of its dynamic table;
// a table longer than that is read only that far.
inline constexpr std::size_t kElfTableReadBytes = 64 * 1024;

// Copies `size` bytes at `offset` of the file into `out`; false when they
// cannot be read. Asked only for bytes within the file's size.
using ElfReadAt = std::function<bool(std::uint64_t offset, std::size_t size, unsigned char* out)>;

// The kind of the ELF file of `fileSize` bytes that `readAt` reads (ELF32
// and ELF64, either byte order); none when it is not ELF. Where the program
// headers or the dynamic table cannot be read whole (out of the file, over
// the limit, malformed), an ET_DYN file is what its header says: a library.
std::optional<ElfLoadKind> elfLoadKind(std::uint64_t fileSize, const ElfReadAt& readAt);

// A name people know the target by: "x86-64", "AArch64 (64-bit ARM)",
// "machine 4711"; qualified with its word size or byte order where the
// machine's name alone would not tell it from this machine.
std::string elfTargetName(const ElfTarget& target);

// What the header of a file on disk says.
struct ElfFileCheck {
    enum class Kind {
        Missing,     // no such file
        Unreadable,  // there, but not a regular file or not readable
        NotElf,      // too short, or no ELF header
        Elf,
    } kind = Kind::Missing;
    ElfTarget target;  // for Elf
};
ElfFileCheck checkElfFile(const std::string& path);

}  // namespace orvane::platform
