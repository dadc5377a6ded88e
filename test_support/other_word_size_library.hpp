#pragma once
// A file that stands where a library of that name is looked for, and that the
// system loader passes over: the ELF header of a 32-bit x86 shared object,
// which a 64-bit process cannot load ("wrong ELF class"). A header is all the
// loader reads before it moves on to the next folder, padded to the size of a
// 64-bit header: a shorter file would be "too short", and the search would end.

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace orvane::test {

inline bool writeOtherWordSizeLibrary(const std::filesystem::path& path) {
    Elf32_Ehdr header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_386;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    const char padding[sizeof(Elf64_Ehdr)] = {};
    out.write(padding, sizeof padding);
    return static_cast<bool>(out);
}

}  // namespace orvane::test
