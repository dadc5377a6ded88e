/*
 * Joins two kernel views on the socket inode: the socket tables give the inodes bound to a port,
 * and the descriptor links give the inode behind each number. The text function drops the
 * program's own descriptors from the matches and asks the stored namer about the others. It is a
 * snapshot taken without a lock, so a descriptor may close or be reused between steps. A table or
 * link that cannot be read yields fewer matches, not an error.
 */
#include "platform/port_holder.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/forked_child.hpp"

#ifdef __linux__
#include <dirent.h>
#include <unistd.h>
#endif

namespace orvane::platform {

namespace {

std::atomic<PortHolderNamer> holderNamer{nullptr};

// A busy machine has many sockets; none of them is worth a long look.
constexpr std::size_t kMaxSocketLines = 65536;
constexpr std::size_t kMaxDescriptorsLooked = 65536;

#ifdef __linux__
// The inodes of the sockets bound to local `port` in one table of /proc/self/net.
void inodesOnPort(const char* table, std::uint16_t port, std::vector<unsigned long>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    for (std::size_t n = 0; n < kMaxSocketLines && std::getline(in, line); ++n) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth field; pairs joined by a colon read as one word. A line that ends
        // sooner is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.rfind(':');
        // Inode 0 means no socket file is attached, and socketInode returns 0 for "none", so it
        // must not enter the list.
        if (colon == std::string::npos || inode == 0) continue;
        char* end = nullptr;
        // The port is hexadecimal: "0100007F:1F90" gives 0x1F90, port 8080.
        const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, &end, 16);
        if (end != nullptr && *end == '\0' && localPort == port) inodes.push_back(inode);
    }
}

// The inode of the socket descriptor `name` (a number in /proc/self/fd) names; 0 for none.
unsigned long socketInode(const char* name) {
    char link[64];
    char target[64];
    if (std::snprintf(link, sizeof link, "/proc/self/fd/%s", name) >= static_cast<int>(sizeof link)) return 0;
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return 0;
    target[length] = '\0';
    unsigned long inode = 0;
    return std::sscanf(target, "socket:[%lu]", &inode) == 1 ? inode : 0;
}
#endif

}  // namespace

std::vector<int> ownDescriptorsOnPort(PortKind kind, std::uint16_t port) {
    std::vector<int> fds;
#ifdef __linux__
    std::vector<unsigned long> inodes;
    const bool udp = kind == PortKind::Udp;
    inodesOnPort(udp ? "/proc/self/net/udp" : "/proc/self/net/tcp", port, inodes);
    // An IPv6 socket that also serves IPv4 is listed only here.
    inodesOnPort(udp ? "/proc/self/net/udp6" : "/proc/self/net/tcp6", port, inodes);
    if (inodes.empty()) return fds;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return fds;
    std::size_t looked = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // Past the limit, entries are still read but no longer resolved.
        if (entry->d_name[0] == '.' || ++looked > kMaxDescriptorsLooked) continue;
        const unsigned long inode = socketInode(entry->d_name);
        if (inode != 0 && std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
            fds.push_back(std::atoi(entry->d_name));
    }
    ::closedir(folder);
#else
    (void)kind;
    (void)port;
#endif
    return fds;
}

void setPortHolderNamer(PortHolderNamer namer) { holderNamer.store(namer, std::memory_order_release); }

std::string portHeldInThisProcessText(PortKind kind, std::uint16_t port) {
    // Pairs with the release store in setPortHolderNamer.
    const PortHolderNamer namer = holderNamer.load(std::memory_order_acquire);
    if (namer == nullptr) return {};
    std::vector<std::string> holders;
    for (const int fd : ownDescriptorsOnPort(kind, port)) {
        if (programOwnsDescriptor(fd)) continue;
        std::string holder = namer(fd);
        // A holder with several matching sockets is named once.
        if (!holder.empty() && std::find(holders.begin(), holders.end(), holder) == holders.end())
            holders.push_back(std::move(holder));
    }
    std::string text;
    // Holders A and B give "; the port is held by A and B".
    for (const auto& holder : holders) text += (text.empty() ? "; the port is held by " : " and ") + holder;
    return text;
}

}  // namespace orvane::platform
