// Whether a connection gets out: a TCP connection that must answer an HTTP request, or a UDP
// datagram that must be echoed with the DNS answer bit set. Used by the test process itself (a
// program the kill switch does not allow) and by the probe program (copied where it is allowed).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tw::killswitch::test {

enum class Reach { Pass, Blocked, Failed };

inline const char* ReachName(Reach r) {
  return r == Reach::Pass ? "pass" : r == Reach::Blocked ? "blocked" : "failed";
}

// An address with a port, IPv4 or IPv6.
inline bool makeAddress(const std::string& host, int port, sockaddr_storage* out, socklen_t* len) {
  std::memset(out, 0, sizeof *out);
  auto* a4 = reinterpret_cast<sockaddr_in*>(out);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(port));
    *len = sizeof *a4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    *len = sizeof *a6;
    return true;
  }
  return false;
}

// A dropped TCP connection attempt gives no error of its own, only silence, so it counts as
// blocked once this has passed; an answer on these links takes microseconds.
constexpr int kSilenceMs = 2000;

inline bool waitReadable(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1;
}

inline Reach ReachTcp(const std::string& host, int port) {
  sockaddr_storage a;
  socklen_t len;
  if (!makeAddress(host, port, &a, &len)) return Reach::Failed;
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Reach::Failed;
  Reach r = Reach::Failed;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
  if (rc != 0 && errno == EPERM) {
    r = Reach::Blocked;
  } else if (rc == 0 || errno == EINPROGRESS) {
    if (!waitReadable(fd, POLLOUT, kSilenceMs)) {
      r = Reach::Blocked;
    } else {
      int err = 0;
      socklen_t l = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      const char req[] = "GET / HTTP/1.0\r\n\r\n";
      char buf[256] = {};
      if (err == EPERM) {
        r = Reach::Blocked;
      } else if (err == 0 && ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) > 0 &&
                 waitReadable(fd, POLLIN, kSilenceMs) && ::recv(fd, buf, sizeof buf - 1, 0) > 0 &&
                 std::strstr(buf, " 200 ")) {
        r = Reach::Pass;
      }
    }
  }
  ::close(fd);
  return r;
}

inline Reach ReachUdp(const std::string& host, int port) {
  sockaddr_storage a;
  socklen_t len;
  if (!makeAddress(host, port, &a, &len)) return Reach::Failed;
  int fd = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reach::Failed;
  // A DNS query header: id 0x7477, one question left out; the stand-in only echoes it.
  unsigned char query[12] = {0x74, 0x77, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  Reach r = Reach::Failed;
  if (::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&a), len) < 0) {
    r = errno == EPERM ? Reach::Blocked : Reach::Failed;
  } else if (waitReadable(fd, POLLIN, kSilenceMs)) {
    unsigned char answer[64];
    ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n >= 12 && answer[0] == 0x74 && answer[1] == 0x77 && (answer[2] & 0x80)) r = Reach::Pass;
  }
  ::close(fd);
  return r;
}

inline Reach ReachBy(const std::string& proto, const std::string& host, int port) {
  return proto == "tcp" ? ReachTcp(host, port) : ReachUdp(host, port);
}

}  // namespace tw::killswitch::test
