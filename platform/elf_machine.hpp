#pragma once
// Which processor an ELF file is built for, and which this program runs on.
// A library built for another processor (or word size, or byte order) cannot
// be loaded here; the system loader's text for that is often misleading
// ("No such file or directory"), so the file's own header is read instead.
// The header is untrusted bytes: every read is checked against its length.
//
// Threads: any; no state.

#include <cstddef>
#include <cstdint>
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
