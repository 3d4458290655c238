// Which program owns a connection: the matchers on executable paths, and the lookup of real
// sockets on loopback, this test's own and those of a shell it starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/support.h"
#include "tunadapter/owner.h"
#include "util/fd.h"

namespace tw::tunadapter {
namespace {

// Checks how a program is matched by its executable's path, then how Owners finds the program
// behind real loopback sockets. The helpers bind sockets to ports the kernel picks and read the
// addresses back as Endpoints, which are then passed to owns. This test's process is one owner and
// a bash child is another, so each lookup can be tried with a matcher that fits and one that does
// not. TCP, unconnected UDP and IPv6 sockets are covered.
TEST(TunOwner, MatchersNameAFileAFolderOrAFileName) {
  const std::vector<std::string> m = {"/opt/Tarnwick Dev/Tarnwick-Dev", "/usr/lib/tw/", "curl"};
  struct Case {
    const char* exe;
    bool matches;
  };
  // A full path must be equal as a whole, apart from the " (deleted)" that Linux adds to the link
  // of a replaced executable. A matcher ending in a slash takes anything below that folder, and
  // its slash is what keeps /usr/lib/twin out. A bare name is compared with the whole last part of
  // the path, so curl matches neither curl-config nor mycurl.
  const Case cases[] = {
      {"/opt/Tarnwick Dev/Tarnwick-Dev", true},
      {"/opt/Tarnwick Dev/Tarnwick-Dev (deleted)", true},  // replaced while it runs
      {"/opt/Tarnwick Dev/Tarnwick-Dev2", false},
      {"/opt/Tarnwick Dev/other/Tarnwick-Dev", false},
      {"/usr/lib/tw/helper", true},
      {"/usr/lib/tw/deeper/helper", true},
      {"/usr/lib/twin/helper", false},
      {"/usr/bin/curl", true},
      {"/usr/bin/curl-config", false},
      {"/usr/bin/mycurl", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesProgram(m, c.exe), c.matches) << c.exe;
  EXPECT_FALSE(MatchesProgram({"", "relative/path"}, "/x/relative/path"))
      << "an empty matcher matches nothing, and a relative path is no file name";
}

Endpoint endpointOf(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (peer)
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  else
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel fills in the family, so one helper serves both kinds of socket. Ports, and the IPv4
  // address, are turned to host order, as Endpoint holds them; an IPv6 address stays as bytes.
  if (a.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
    Ip6Address ip;
    std::memcpy(ip.data(), &a6->sin6_addr, ip.size());
    return Endpoint6(ip, ntohs(a6->sin6_port));
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&a);
  return Endpoint{ntohl(a4->sin_addr.s_addr), ntohs(a4->sin_port)};
}

UniqueFd loopbackSocket(int type) {
  // Close-on-exec keeps the descriptor out of programs started later; otherwise the shell could
  // become a second owner of this test's sockets.
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the kernel picks a free one, and callers learn it through
  // endpointOf.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string ownExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no closing zero, so the length has to come from its result. A failure gives an
  // empty string, which as a matcher matches nothing.
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST(TunOwner, FindsTheProgramBehindATcpConnection) {
  UniqueFd listener = loopbackSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const Endpoint server = endpointOf(listener.get(), false);

  // A connection of this test program.
  UniqueFd mine(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(server.ip);
  to.sin_port = htons(server.port);
  ASSERT_EQ(::connect(mine.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Taking this connection off the queue matters: the poll and accept further down must meet the
  // shell's connection, not this one.
  UniqueFd mineAccepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const Endpoint mineFrom = endpointOf(mine.get(), false);

  // A look made before the shell starts does not hide it: a process made since means a new look.
  Owners early({"bash"});
  // The answer is no because this connection is not bash's. Asking also makes the object look at
  // the processes before the shell exists, and the same object must still find the shell at the
  // end.
  EXPECT_FALSE(early.owns(kProtoTcp, mineFrom, server));

  // A connection of another program: a shell that holds it until the test ends.
  testsupport::ChildProcess shell(
      {"/bin/bash", "-c",
       "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port) + "; read -u 3"});
  ASSERT_TRUE(shell.started()) << shell.startError();
  pollfd p{listener.get(), POLLIN, 0};
  // The shell opens the connection as its descriptor 3 and then blocks reading from it. Nothing is
  // ever sent, so it stays alive and keeps the socket while the lookups run.
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << shell.output();
  UniqueFd shellAccepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The shell's own socket is out of reach here, so its address is read as the peer of the
  // accepted one.
  const Endpoint shellFrom = endpointOf(shellAccepted.get(), true);

  struct Case {
    const char* name;
    std::vector<std::string> matchers;
    bool mine, shells;
  };
  // The shell is started as /bin/bash but looked for under /usr/bin/, which fits where /bin is a
  // link to /usr/bin, since the resolved path is what counts.
  const Case cases[] = {
      {"this program by its path", {ownExe()}, true, false},
      {"the shell by its file name", {"bash"}, false, true},
      {"the shell by its folder", {"/usr/bin/"}, false, true},
      {"neither", {"/usr/bin/curl", "firefox"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owners owners(c.matchers);
    EXPECT_EQ(owners.owns(kProtoTcp, mineFrom, server), c.mine);
    EXPECT_EQ(owners.owns(kProtoTcp, shellFrom, server), c.shells);
  }
  EXPECT_TRUE(early.owns(kProtoTcp, shellFrom, server));
  Owners owners({ownExe()});
  // Flipping the lowest bit gives a neighbouring port that is sure to differ: 40000 becomes 40001,
  // and 40001 becomes 40000.
  EXPECT_FALSE(owners.owns(kProtoTcp, Endpoint{mineFrom.ip, uint16_t(mineFrom.port ^ 1)}, server))
      << "no socket at that four-tuple";
  EXPECT_FALSE(owners.owns(kProtoUdp, mineFrom, server)) << "a TCP socket is not a UDP one";
}

TEST(TunOwner, FindsTheProgramBehindADatagramSentWithoutAConnection) {
  UniqueFd receiver = loopbackSocket(SOCK_DGRAM);
  UniqueFd sender = loopbackSocket(SOCK_DGRAM);
  const Endpoint far = endpointOf(receiver.get(), false);
  const Endpoint from = endpointOf(sender.get(), false);
  Owners mine({ownExe()});
  // The sender is bound but never connected, so the kernel knows no far end for it and the local
  // address and port must be enough to find it.
  EXPECT_TRUE(mine.owns(kProtoUdp, from, far));
  EXPECT_TRUE(mine.owns(kProtoUdp, from, Endpoint{far.ip, uint16_t(far.port + 1)}))
      << "any far end of a socket that is not connected";
  Owners others({"bash"});
  EXPECT_FALSE(others.owns(kProtoUdp, from, far));
}

// A socket on ::1; none where the machine has no IPv6.
UniqueFd loopbackSocket6(int type) {
  UniqueFd fd(::socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // An empty descriptor tells the caller to skip, so a machine without IPv6 does not fail the
  // test.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

TEST(TunOwner, FindsTheProgramBehindIpv6SocketsOfBothKinds) {
  UniqueFd listener = loopbackSocket6(SOCK_STREAM);
  if (!listener) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const Endpoint server = endpointOf(listener.get(), false);
  UniqueFd mine(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(server.port);
  ASSERT_EQ(::connect(mine.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const Endpoint mineFrom = endpointOf(mine.get(), false);

  UniqueFd receiver = loopbackSocket6(SOCK_DGRAM);
  UniqueFd sender = loopbackSocket6(SOCK_DGRAM);
  const Endpoint far = endpointOf(receiver.get(), false);
  const Endpoint from = endpointOf(sender.get(), false);

  Owners owners({ownExe()});
  EXPECT_TRUE(owners.owns(kProtoTcp, mineFrom, server));
  EXPECT_TRUE(owners.owns(kProtoUdp, from, far));
  // Only the near port changes; the addresses and the far end stay those of a real connection.
  Endpoint elsewhere = mineFrom;
  elsewhere.port ^= 1;
  EXPECT_FALSE(owners.owns(kProtoTcp, elsewhere, server)) << "no socket at that four-tuple";
  EXPECT_FALSE(Owners({"bash"}).owns(kProtoTcp, mineFrom, server));
}

}  // namespace
}  // namespace tw::tunadapter
