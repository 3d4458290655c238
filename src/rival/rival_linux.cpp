/*
 * Asks a Guard service over its Unix socket what it holds, within a fixed time. PingGuard
 * connects, checks which user runs the other end, sends one JSON line and reads one line back, in
 * that order. The socket is non-blocking, and the helpers wait through waitFor against an absolute
 * deadline, so retries do not extend the time. A failure at any step gives a default Holdings,
 * whose answered is false.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "ojson/ojson.h"
#include "rival/rival.h"
#include "util/fd.h"

namespace tw::rival {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kConnectLimit = 500ms;
constexpr auto kExchangeLimit = 1500ms;
constexpr size_t kMaxAnswer = 4096;

// Waits for the events until the deadline; false when they did not come in time.
bool waitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    // Computed anew on each pass, so an interrupted poll does not restart the wait. A rest under
    // one millisecond rounds down to zero and counts as expired; a negative one would make poll
    // wait without limit.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

UniqueFd connectTo(const std::string& path, SteadyClock::time_point deadline) {
  sockaddr_un addr{};
  // A path must be shorter than the field, so that the zeroed address keeps a terminating null
  // byte after it.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return UniqueFd();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return UniqueFd();
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN) return UniqueFd();
  if (!waitFor(fd.get(), POLLOUT, deadline)) return UniqueFd();
  // A writable socket only means that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return UniqueFd();
  return fd;
}

bool peerIs(int fd, uid_t owner) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == owner;
}

bool sendAll(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// One line, without its line feed; none when it did not come whole in time.
std::optional<std::string> readLine(int fd, SteadyClock::time_point deadline) {
  std::string line;
  char buf[512];
  while (line.size() < kMaxAnswer) {
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      line.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // This includes the end of the stream: a line cut off before its line feed is dropped.
    return std::nullopt;
  }
  return std::nullopt;
}

bool flag(const ojson::Object& o, std::string_view name) {
  const ojson::Value* v = ojson::Find(o, name);
  return v && v->isBool() && v->asBool();
}

}  // namespace

Holdings PingGuard(const std::string& socketPath, uid_t owner) {
  const auto start = SteadyClock::now();
  UniqueFd fd = connectTo(socketPath, start + kConnectLimit);
  if (!fd || !peerIs(fd.get(), owner)) return {};
  // Counted from the start, not from the connection: if connecting took 400 ms, 1100 ms remain for
  // the exchange.
  const auto deadline = start + kExchangeLimit;
  if (!sendAll(fd.get(), "{\"op\":\"ping\"}\n", deadline)) return {};
  auto line = readLine(fd.get(), deadline);
  if (!line) return {};
  auto answer = ojson::DecodeObject(*line);
  if (!answer.ok()) return {};
  return Holdings{true, flag(*answer, "tun"), flag(*answer, "active")};
}

}  // namespace tw::rival
