// A port the program cannot bind, held by a socket of this process: a socket
// no code of the program's made (a plugin's) is named by the namer, one the
// program made is not, and a port no socket of this process holds names
// nobody; UDP (also bound to every address, as a vendor's listener is) and
// TCP alike.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/forked_child.hpp"
#include "platform/port_holder.hpp"

namespace {

using orvane::platform::PortKind;

std::string namedHolder(int /*fd*/) { return "plugin com.example.listener's socket"; }

// Binds `fd` to `address` at an ephemeral port; that port, or 0.
std::uint16_t bindSome(int fd, in_addr_t address, bool listens) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;
    if (listens && ::listen(fd, 1) != 0) return 0;
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

struct HolderCase {
    const char* name;
    PortKind kind;
    in_addr_t address;
    bool programs;  // made by the program's own call
};

void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }

class PortHolder : public ::testing::TestWithParam<HolderCase> {
protected:
    void SetUp() override { orvane::platform::setPortHolderNamer(&namedHolder); }
    void TearDown() override { orvane::platform::setPortHolderNamer(nullptr); }
};

TEST_P(PortHolder, OnlyASocketTheProgramDidNotMakeIsNamed) {
    const HolderCase& c = GetParam();
    const int type = c.kind == PortKind::Udp ? SOCK_DGRAM : SOCK_STREAM;
    const int fd = c.programs ? orvane::platform::openSocketHeldFromForkedChildren(AF_INET, type, 0)
                              : ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (c.kind == PortKind::Udp || !c.programs) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    const std::uint16_t port = bindSome(fd, c.address, c.kind == PortKind::Tcp);
    ASSERT_NE(port, 0);
    EXPECT_EQ(orvane::platform::ownDescriptorsOnPort(c.kind, port), std::vector<int>{fd});
    EXPECT_EQ(orvane::platform::portHeldInThisProcessText(c.kind, port),
              c.programs ? std::string() : "; the port is held by plugin com.example.listener's socket");
    // The other kind of socket on the same number is not this one.
    EXPECT_TRUE(
        orvane::platform::ownDescriptorsOnPort(c.kind == PortKind::Udp ? PortKind::Tcp : PortKind::Udp, port).empty());
    ::close(fd);
    EXPECT_EQ(orvane::platform::portHeldInThisProcessText(c.kind, port), "");
}

const HolderCase kHolderCases[] = {
    {"udp_every_address_a_plugins", PortKind::Udp, INADDR_ANY, false},
    {"udp_loopback_a_plugins", PortKind::Udp, INADDR_LOOPBACK, false},
    {"tcp_loopback_a_plugins", PortKind::Tcp, INADDR_LOOPBACK, false},
    {"udp_the_programs_own", PortKind::Udp, INADDR_LOOPBACK, true},
    {"tcp_the_programs_own", PortKind::Tcp, INADDR_LOOPBACK, true},
};

INSTANTIATE_TEST_SUITE_P(EachSocket, PortHolder, ::testing::ValuesIn(kHolderCases),
                         [](const ::testing::TestParamInfo<HolderCase>& row) { return std::string(row.param.name); });

}  // namespace
