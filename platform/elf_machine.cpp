#include "platform/elf_machine.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        default: return "machine " + std::to_string(machine);
    }
}

}  // namespace

ElfTarget runningElfTarget() { return {kRunningClass, kRunningData, kRunningMachine}; }

bool hasElfMagic(const unsigned char* bytes, std::size_t size) {
    return bytes != nullptr && size >= SELFMAG && std::memcmp(bytes, ELFMAG, SELFMAG) == 0;
}

std::optional<ElfHeaderInfo> readElfHeader(const unsigned char* bytes, std::size_t size) {
    if (size < kElfTargetBytes || !hasElfMagic(bytes, size)) return std::nullopt;
    const std::uint8_t elfClass = bytes[EI_CLASS];
    const std::uint8_t data = bytes[EI_DATA];
    if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB))
        return std::nullopt;
    // e_type at 16 and e_machine at 18, in both classes, in the file's byte order.
    const auto half = [&](std::size_t at) -> std::uint16_t {
        return data == ELFDATA2LSB ? static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8))
                                   : static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    };
    ElfHeaderInfo info;
    info.target = {elfClass, data, half(18)};
    info.sharedObject = half(16) == ET_DYN;
    return info;
}

std::string elfTargetName(const ElfTarget& target) {
    std::string name = machineName(target.machine, target.elfClass);
    const ElfTarget running = runningElfTarget();
    if (target.machine != running.machine || name != machineName(running.machine, running.elfClass)) return name;
    // The same machine's name: say what differs.
    if (target.elfClass != running.elfClass) name += target.elfClass == ELFCLASS32 ? ", 32-bit" : ", 64-bit";
    if (target.data != running.data) name += target.data == ELFDATA2MSB ? ", big-endian" : ", little-endian";
    return name;
}

ElfFileCheck checkElfFile(const std::string& path) {
    ElfFileCheck check;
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
