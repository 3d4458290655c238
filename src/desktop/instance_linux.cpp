// The single-instance lock (an open-file-description lock) and the socket that forwards a later
// launch's arguments.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "appdir/appdir.h"
#include "desktop/instance.h"
#include "desktop/texts.h"
#include "util/context.h"
#include "util/fd.h"
#include "util/syserr.h"
#include "util/tasks.h"

namespace tw::desktop {
namespace {

constexpr size_t kMaxWire = 64 * 1024;
// Each exchange, on either side, ends within this time, so a silent peer costs a slot for no
// longer than this.
constexpr auto kExchangeLimit = std::chrono::seconds(3);
// Launches served at once; one more is turned away at once rather than queued behind them.
constexpr size_t kMaxConnections = 16;

Status checkId(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || id[0] == '.') {
    return Error(texts::kBadInstanceID);
  }
  return okStatus();
}

Result<std::string> pathFor(std::string_view id, std::string_view suffix) {
  TW_TRY(checkId(id));
  auto dir = instanceDir();
  if (!dir) return dir.error();
  return *dir + "/" + std::string(id) + std::string(suffix);
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error(texts::socketPathTooLong(path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

int msLeft(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
}

// Reads until the peer closes its side, within the context's deadline and the size cap.
Result<std::string> readToEnd(int fd, const Context& ctx) {
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, msLeft(ctx));
    if (r == 0) return ctx.err();
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError(texts::kReading, errno);
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError(texts::kReading, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxWire) return Error(texts::kArgsTooLong);
  }
}

// A write lock on the whole file, owned by the open file description: it conflicts with every
// other open of the file, in this process or another, and goes when the descriptor closes
// (with the process, at the latest).
struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string encodeArgs(const std::vector<std::string>& args) {
  std::string wire;
  for (const auto& a : args) {
    wire.append(a.substr(0, a.find('\0')));
    wire.push_back('\0');
  }
  return wire;
}

std::vector<std::string> decodeArgs(std::string_view wire) {
  std::vector<std::string> args;
  while (!wire.empty()) {
    auto end = wire.find('\0');
    if (end == std::string_view::npos) break;  // an unterminated tail is not an argument
    args.emplace_back(wire.substr(0, end));
    wire.remove_prefix(end + 1);
  }
  return args;
}

namespace {

Result<std::string> privateTemporaryDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/tarnwick-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sysError(texts::cannotMakeFolder(dir), errno);
  }
  // The temporary folder is shared: someone else may have made the folder first.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return sysError(texts::folder(dir), errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return Error(texts::foreignFolder(dir));
  }
  return dir;
}

}  // namespace

Result<std::string> instanceDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  Result<std::string> dir = runtime && runtime[0] == '/' ? Result<std::string>(std::string(runtime))
                                                         : privateTemporaryDir();
  if (!dir) return dir;
  // Whoever else may write in the folder could hold the lock, or answer a later launch in this
  // instance's place, and two instances would run on one data folder.
  auto checked = appdir::OpenTrusted(*dir, texts::instanceFolder(*dir));
  if (!checked) return checked.error();
  return dir;
}

bool InstanceRunning(std::string_view instanceId) {
  auto path = pathFor(instanceId, ".lock");
  if (!path) return false;
  UniqueFd fd(open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  // Only asks: taking the lock, even for a moment, would turn away an instance starting now.
  auto fl = wholeFile(F_WRLCK);
  if (fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

struct InstanceServer::Impl {
  UniqueFd lock;
  UniqueFd listener;
  UniqueFd wake;
  std::string socketPath;
  OnLaunch onLaunch;
  std::mutex launchMu;  // one launch handed over at a time
  std::mutex connMu;
  bool closing = false;  // under connMu
  std::set<int> conns;   // under connMu: connections being served, to wake at close
  TaskGroup tasks;       // the accept loop and one task a connection, joined at close

  ~Impl() {
    tasks.cancel();
    {
      std::lock_guard lock(connMu);
      closing = true;
      for (int fd : conns) shutdown(fd, SHUT_RDWR);
    }
    uint64_t one = 1;
    ssize_t ignored = write(wake.get(), &one, sizeof one);
    (void)ignored;
    tasks.wait();
    unlink(socketPath.c_str());
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents & POLLIN)) return;
      UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // Only the same user may hand arguments to this instance.
      if (!peerIsSameUser(conn.get())) continue;
      std::lock_guard lock(connMu);
      if (closing || conns.size() >= kMaxConnections) continue;
      conns.insert(conn.get());
      // Spawned under connMu, so the close either turns it away or finds it to join.
      auto owned = std::make_shared<UniqueFd>(std::move(conn));
      tasks.spawn([this, owned](const Context& ctx) { serve(std::move(*owned), ctx); });
    }
  }

  void serve(UniqueFd conn, const Context& ctx) {
    auto wire = readToEnd(conn.get(), ctx.withTimeout(kExchangeLimit));
    // A read woken by the close ends early; what it got is not a launch.
    bool taken = wire && !ctx.cancelled() && writeAll(conn.get(), "1");
    {
      // Leaves the set before the descriptor closes, so the close never shuts down a number
      // that has been handed out again.
      std::lock_guard lock(connMu);
      conns.erase(conn.get());
    }
    conn.reset();
    if (!taken || !onLaunch) return;
    std::lock_guard lock(launchMu);
    onLaunch(decodeArgs(*wire));
  }
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceServer::~InstanceServer() = default;

Result<std::unique_ptr<InstanceServer>> InstanceServer::claim(std::string_view instanceId,
                                                              OnLaunch onLaunch) {
  auto lockPath = pathFor(instanceId, ".lock");
  if (!lockPath) return lockPath.error().wrap(texts::kInstanceLock);
  auto impl = std::make_unique<Impl>();
  impl->lock.reset(open(lockPath->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lock) return sysError(texts::instanceLockAt(*lockPath), errno);
  auto fl = wholeFile(F_WRLCK);
  if (fcntl(impl->lock.get(), F_OFD_SETLK, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::unique_ptr<InstanceServer>();
    return sysError(texts::instanceLockAt(*lockPath), errno);
  }

  impl->socketPath = *pathFor(instanceId, ".sock");
  auto addr = socketAddress(impl->socketPath);
  if (!addr) return addr.error();
  impl->listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return sysError(texts::kInstanceSocket, errno);
  // Holding the lock, we own the name: a socket left by a crashed run is ours to replace.
  unlink(impl->socketPath.c_str());
  if (bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return sysError(texts::instanceSocketAt(impl->socketPath), errno);
  }
  chmod(impl->socketPath.c_str(), 0600);
  if (listen(impl->listener.get(), static_cast<int>(kMaxConnections)) != 0) {
    return sysError(texts::kInstanceSocket, errno);
  }
  impl->wake.reset(eventfd(0, EFD_CLOEXEC));
  if (!impl->wake) return sysError(texts::kInstanceSocket, errno);
  impl->onLaunch = std::move(onLaunch);
  Impl* raw = impl.get();
  raw->tasks.spawn([raw](const Context&) { raw->acceptLoop(); });
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

Status ForwardToInstance(std::string_view instanceId, const std::vector<std::string>& args) {
  auto path = pathFor(instanceId, ".sock");
  if (!path) return path.error().wrap(texts::kHandOff);
  auto addr = socketAddress(*path);
  if (!addr) return addr.error();
  auto ctx = Context::background().withTimeout(kExchangeLimit);
  UniqueFd fd;
  // The first instance may still be setting up its socket.
  for (;;) {
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return sysError(texts::kHandOff, errno);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int err = errno;
    if (err != ECONNREFUSED && err != ENOENT) return sysError(texts::kHandOff, err);
    if (!ctx.sleep(std::chrono::milliseconds(50))) {
      return sysError(texts::kHandOff, err);
    }
  }
  // The arguments may hold a subscription address with its key: only to our own user.
  if (!peerIsSameUser(fd.get())) {
    return Error(texts::under(texts::kHandOff, texts::kForeignSocket));
  }
  if (!writeAll(fd.get(), encodeArgs(args)) || shutdown(fd.get(), SHUT_WR) != 0) {
    return sysError(texts::kHandOff, errno);
  }
  auto ack = readToEnd(fd.get(), ctx);
  if (!ack) return ack.error().wrap(texts::kHandOff);
  if (*ack != "1") return Error(texts::under(texts::kHandOff, texts::kNoAnswer));
  return okStatus();
}

}  // namespace tw::desktop
