// Socket helpers shared by the stand-in servers and the test core: whole reads and writes, a
// direct dial, a relay, and the server side of a SOCKS5 CONNECT without authentication.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw::testsupport {

inline bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

inline bool writeFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Reads the connection's lines (without their "\n") and hands each to fn until the peer closes
// or fn answers false.
inline void forEachLine(int fd, const std::function<bool(const std::string&)>& fn) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const size_t lf = pending.find('\n');
    if (lf == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, size_t(n));
      continue;
    }
    const std::string line = pending.substr(0, lf);
    pending.erase(0, lf + 1);
    if (!fn(line)) return;
  }
}

inline bool isLoopback(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  return false;
}

// A TCP connection to host:port, to loopback addresses only unless anyAddress; -1 on failure.
inline int dialTcp(const std::string& host, int port, bool anyAddress = false) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (!anyAddress && !isLoopback(r->ai_addr)) continue;
    fd = ::socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
    if (fd >= 0 && ::connect(fd, r->ai_addr, r->ai_addrlen) == 0) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Copies both ways until either side ends; counted(upstream, bytes) sees every piece, upstream
// true for client-to-target bytes.
inline void relay(int client, int target, const std::function<void(bool, int64_t)>& counted = {}) {
  char buf[65536];
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      // Counted before it is passed on: whoever has received the bytes can read their count.
      if (counted) counted(i == 0, n);
      if (!writeFull(fds[1 - i].fd, buf, size_t(n))) return;
    }
  }
}

struct SocksRequest {
  int command = 0;  // 1 CONNECT
  std::string host;
  int port = 0;
};

// Reads the greeting (answering "no authentication") and the request of a SOCKS5 client.
inline std::optional<SocksRequest> readSocksRequest(int fd) {
  unsigned char head[2];
  if (!readFull(fd, head, 2) || head[0] != 5) return std::nullopt;
  std::vector<unsigned char> methods(head[1]);
  if (!readFull(fd, methods.data(), methods.size())) return std::nullopt;
  const unsigned char noAuth[2] = {5, 0};
  if (!writeFull(fd, noAuth, 2)) return std::nullopt;
  unsigned char req[4];
  if (!readFull(fd, req, 4)) return std::nullopt;
  SocksRequest r;
  r.command = req[1];
  if (req[3] == 1 || req[3] == 4) {
    unsigned char ip[16];
    if (!readFull(fd, ip, req[3] == 1 ? 4 : 16)) return std::nullopt;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, ip, text, sizeof text);
    r.host = text;
  } else if (req[3] == 3) {
    unsigned char len;
    if (!readFull(fd, &len, 1)) return std::nullopt;
    r.host.resize(len);
    if (!readFull(fd, r.host.data(), len)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  unsigned char p[2];
  if (!readFull(fd, p, 2)) return std::nullopt;
  r.port = p[0] << 8 | p[1];
  return r;
}

inline bool socksReply(int fd, unsigned char code) {
  const unsigned char r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  return writeFull(fd, r, sizeof r);
}

}  // namespace tw::testsupport
