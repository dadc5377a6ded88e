/*
 * Reads just enough of an ELF file to tell which machine it is built for and whether it is a
 * library or a program. readElfHeader is the common start and needs only the first bytes:
 * checkElfFile feeds it from a path, elfLoadKind from a read callback, going on to the program
 * headers and the dynamic section. Fields are put together byte by byte in the file's own order,
 * so files of a foreign word size or byte order can be read too. elfTargetName words a target
 * against the constants chosen at compile time.
 */
#include "platform/elf_machine.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace orvane::platform {

namespace {

#ifndef EM_LOONGARCH
#define EM_LOONGARCH 258
#endif

constexpr std::uint8_t kRunningClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr std::uint8_t kRunningData = ELFDATA2MSB;
#else
constexpr std::uint8_t kRunningData = ELFDATA2LSB;
#endif

#if defined(__x86_64__)
constexpr std::uint16_t kRunningMachine = EM_X86_64;
#elif defined(__i386__)
constexpr std::uint16_t kRunningMachine = EM_386;
#elif defined(__aarch64__)
constexpr std::uint16_t kRunningMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr std::uint16_t kRunningMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kRunningMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr std::uint16_t kRunningMachine = EM_PPC64;
#elif defined(__powerpc__)
constexpr std::uint16_t kRunningMachine = EM_PPC;
#elif defined(__s390x__) || defined(__s390__)
constexpr std::uint16_t kRunningMachine = EM_S390;
#elif defined(__mips__)
constexpr std::uint16_t kRunningMachine = EM_MIPS;
#elif defined(__loongarch__)
constexpr std::uint16_t kRunningMachine = EM_LOONGARCH;
#else
#error "the ELF machine of this processor is not known"
#endif

// The name of a machine alone, without word size or byte order.
std::string machineName(std::uint16_t machine, std::uint8_t elfClass) {
    switch (machine) {
        case EM_X86_64: return "x86-64";
        case EM_386: return "x86 (32-bit)";
        case EM_AARCH64: return "AArch64 (64-bit ARM)";
        case EM_ARM: return "ARM (32-bit)";
        case EM_RISCV: return elfClass == ELFCLASS32 ? "RISC-V (32-bit)" : "RISC-V";
        case EM_PPC64: return "PowerPC 64";
        case EM_PPC: return "PowerPC (32-bit)";
        case EM_S390: return elfClass == ELFCLASS32 ? "s390 (31-bit)" : "s390x";
        case EM_MIPS: return "MIPS";
        case EM_LOONGARCH: return "LoongArch";
        // A machine not listed keeps its number: 2 gives "machine 2".
        default: return "machine " + std::to_string(machine);
    }
}

}  // namespace

ElfTarget runningElfTarget() { return {kRunningClass, kRunningData, kRunningMachine}; }

bool hasElfMagic(const unsigned char* bytes, std::size_t size) {
    return bytes != nullptr && size >= SELFMAG && std::memcmp(bytes, ELFMAG, SELFMAG) == 0;
}

// None for input that is too short, lacks the magic, or has a class or byte order outside the two
// defined values. The reads below reach byte 19, so kElfTargetBytes must not be less than 20.
std::optional<ElfHeaderInfo> readElfHeader(const unsigned char* bytes, std::size_t size) {
    if (size < kElfTargetBytes || !hasElfMagic(bytes, size)) return std::nullopt;
    const std::uint8_t elfClass = bytes[EI_CLASS];
    const std::uint8_t data = bytes[EI_DATA];
    if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB))
        return std::nullopt;
    // e_type at 16 and e_machine at 18, in both classes, in the file's byte order.
    const auto half = [&](std::size_t at) -> std::uint16_t {
        // Machine 62 (x86-64) is stored as 3E 00 in a little-endian file and as 00 3E in a
        // big-endian one; both give 62.
        return data == ELFDATA2LSB ? static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8))
                                   : static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    };
    ElfHeaderInfo info;
    info.target = {elfClass, data, half(18)};
    info.sharedObject = half(16) == ET_DYN;
    return info;
}

namespace {

// Unsigned fields of an ELF file in its byte order, read only within `size`.
struct ElfFields {
    const unsigned char* bytes;
    std::size_t size;
    bool little;
    std::optional<std::uint64_t> at(std::uint64_t offset, std::size_t width) const {
        if (offset > size || width > size - offset) return std::nullopt;
        std::uint64_t value = 0;
        // Step k takes the byte of weight 256^k, from the front in a little-endian file and from
        // the back otherwise: bytes 01 02 give 0x0201 or 0x0102. A width above 8 would shift past
        // the 64 bits.
        for (std::size_t k = 0; k < width; ++k)
            value |= static_cast<std::uint64_t>(bytes[offset + (little ? k : width - 1 - k)]) << (8 * k);
        return value;
    }
};

// A table of `entry`-byte entries at `offset`, at most kElfTableReadBytes of
// it; none when it does not lie whole within the file or cannot be read.
std::optional<std::vector<unsigned char>> readTable(std::uint64_t fileSize, const ElfReadAt& readAt,
                                                    std::uint64_t offset, std::uint64_t length, std::size_t entry) {
    if (offset > fileSize || length > fileSize - offset) return std::nullopt;
    // The full length was checked against the file before this cut. Rounding down drops a partial
    // last entry: 120 bytes of 56-byte entries become 112. If nothing is left, there is no table.
    length = std::min<std::uint64_t>(length, kElfTableReadBytes);
    length -= length % entry;
    if (length == 0) return std::nullopt;
    std::vector<unsigned char> table(static_cast<std::size_t>(length));
    if (!readAt(offset, table.size(), table.data())) return std::nullopt;
    return table;
}

}  // namespace

std::optional<ElfLoadKind> elfLoadKind(std::uint64_t fileSize, const ElfReadAt& readAt) {
    // Sized for the 64-bit header; the 32-bit one is shorter and fits. Of a smaller file only the
    // bytes present are read, and fields beyond them come back as none.
    unsigned char header[sizeof(Elf64_Ehdr)] = {};
    const auto headerBytes = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, sizeof header));
    if (!readAt || headerBytes < kElfTargetBytes || !readAt(0, headerBytes, header)) return std::nullopt;
    const auto info = readElfHeader(header, headerBytes);
    if (!info) return std::nullopt;
    const bool wide = info->target.elfClass == ELFCLASS64;
    const ElfFields fields{header, headerBytes, info->target.data == ELFDATA2LSB};
    const std::uint64_t type = fields.at(16, 2).value_or(ET_NONE);
    if (type == ET_EXEC) return ElfLoadKind::Executable;
    if (type != ET_DYN) return ElfLoadKind::Other;

    // e_phoff, e_phentsize and e_phnum; the loader takes only its own entry size.
    const auto tableOffset = wide ? fields.at(32, 8) : fields.at(28, 4);
    const auto entrySize = fields.at(wide ? 54 : 42, 2);
    const auto entries = fields.at(wide ? 56 : 44, 2);
    const std::size_t phdrSize = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    // From here on the type is known to be ET_DYN, so a table that is absent or cannot be read
    // yields Library, not none. A missing entry size compares unequal as well. PN_XNUM means that
    // the true count is kept elsewhere, which is not followed.
    if (!tableOffset || entrySize != phdrSize || !entries || *entries == 0 || *entries == PN_XNUM)
        return ElfLoadKind::Library;
    const auto programHeaders = readTable(fileSize, readAt, *tableOffset, *entries * phdrSize, phdrSize);
    if (!programHeaders) return ElfLoadKind::Library;
    const ElfFields phdrs{programHeaders->data(), programHeaders->size(), fields.little};
    for (std::uint64_t at = 0; at < programHeaders->size(); at += phdrSize) {
        if (phdrs.at(at, 4) != std::uint64_t{PT_DYNAMIC}) continue;
        // p_offset and p_filesz.
        const auto offset = wide ? phdrs.at(at + 8, 8) : phdrs.at(at + 4, 4);
        // The positions differ by more than width: a 64-bit entry has p_flags before p_offset, a
        // 32-bit one has it after p_filesz.
        const auto length = wide ? phdrs.at(at + 32, 8) : phdrs.at(at + 16, 4);
        const std::size_t word = wide ? 8 : 4;
        const auto dynamic = offset && length ? readTable(fileSize, readAt, *offset, *length, 2 * word) : std::nullopt;
        if (!dynamic) return ElfLoadKind::Library;
        const ElfFields dyn{dynamic->data(), dynamic->size(), fields.little};
        for (std::uint64_t d = 0; d < dynamic->size(); d += 2 * word) {
            const auto tag = dyn.at(d, word);
            if (!tag || *tag == std::uint64_t{DT_NULL}) break;
            if (*tag != std::uint64_t{DT_FLAGS_1}) continue;
            const auto flags = dyn.at(d + word, word);
            // Position-independent programs carry ET_DYN just as libraries do, and this flag tells
            // them apart. Without it the file counts as a library.
            if (flags && (*flags & DF_1_PIE) != 0) return ElfLoadKind::Executable;
        }
        return ElfLoadKind::Library;
    }
    return ElfLoadKind::Library;
}

std::string elfTargetName(const ElfTarget& target) {
    std::string name = machineName(target.machine, target.elfClass);
    const ElfTarget running = runningElfTarget();
    // Nothing is added when the names already differ: a 32-bit RISC-V file seen by a 64-bit RISC-V
    // program is "RISC-V (32-bit)". A 32-bit class file for x86-64 shares the running name there
    // and becomes "x86-64, 32-bit".
    if (target.machine != running.machine || name != machineName(running.machine, running.elfClass)) return name;
    // The same machine's name: say what differs.
    if (target.elfClass != running.elfClass) name += target.elfClass == ELFCLASS32 ? ", 32-bit" : ", 64-bit";
    if (target.data != running.data) name += target.data == ELFDATA2MSB ? ", big-endian" : ", little-endian";
    return name;
}

ElfFileCheck checkElfFile(const std::string& path) {
    ElfFileCheck check;
    // The path may name anything: O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The regular-file test then turns both
    // away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        check.kind = errno == ENOENT || errno == ENOTDIR ? ElfFileCheck::Kind::Missing : ElfFileCheck::Kind::Unreadable;
        return check;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        check.kind = ElfFileCheck::Kind::Unreadable;
        return check;
    }
    unsigned char header[kElfTargetBytes] = {};
    std::size_t have = 0;
    // pread may return fewer bytes than asked or be interrupted before reading any, so it is
    // repeated from `have`. At the end of the file the loop stops, and readElfHeader refuses a
    // header that stayed too short, which ends as NotElf.
    while (have < sizeof header) {
        const ssize_t n = ::pread(fd, header + have, sizeof header - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            check.kind = ElfFileCheck::Kind::Unreadable;
            return check;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    const auto info = readElfHeader(header, have);
    if (!info) {
        check.kind = ElfFileCheck::Kind::NotElf;
        return check;
    }
    check.kind = ElfFileCheck::Kind::Elf;
    check.target = info->target;
    return check;
}

}  // namespace orvane::platform
