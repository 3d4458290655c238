#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "appdir/appdir.h"
#include "guardsvc/adapter.h"
#include "guardsvc/limits.h"
#include "guardsvc/service.h"
#include "guardsvc/texts.h"
#include "util/fd.h"
#include "util/syserr.h"
#include "util/text.h"

namespace tw::guardsvc {

namespace {

Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path)
    return sysError(texts::kListening, ENAMETOOLONG);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

bool bindTo(int fd, const sockaddr_un& a) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Whether a service answers on the socket file at the address.
bool answering(const sockaddr_un& a) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// The listening socket. A socket file left by an earlier run is removed only once a connect to
// it has failed, so a running service is never cut off; any other file at the path stays.
Result<UniqueFd> listenAt(const std::string& path) {
  auto a = addressOf(path);
  if (!a.ok()) return a.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError(texts::kListening, errno);
  if (!bindTo(fd.get(), *a)) {
    if (errno != EADDRINUSE) return sysError(texts::kListening, errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return Error(std::string(texts::kListening) + ": " + texts::kNotASocket);
    if (answering(*a)) return Error(std::string(texts::kListening) + ": " + texts::kAlreadyRunning);
    ::unlink(path.c_str());
    if (!bindTo(fd.get(), *a)) return sysError(texts::kListening, errno);
  }
  // Anyone may connect: the peer check on accept decides who is served.
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 128) != 0)
    return sysError(texts::kListening, errno);
  return fd;
}

// Tells the service manager about the service, when one asked to be told.
void notifyManager(const char* state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || (where[0] != '/' && where[0] != '@')) return;
  auto a = addressOf(where);
  if (!a.ok()) return;
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + std::strlen(where));
  if (where[0] == '@') a->sun_path[0] = '\0';
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd)
    (void)::sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&*a), len);
}

struct Credentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int pid = 0;
  bool known = false;
};

Credentials credentialsOf(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return {};
  return {c.uid, c.gid, c.pid, true};
}

bool inGroup(int fd, uint32_t gid, const Credentials& c) {
  if (c.gid == gid) return true;
  std::vector<gid_t> groups(64);
  socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
  groups.resize(len / sizeof(gid_t));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

constexpr size_t kChunk = 65536;  // read at a time

class SocketConnection final : public Connection {
 public:
  SocketConnection(int fd, Peer peer, LineBudget& budget, std::chrono::milliseconds timeout)
      : fd_(fd), peer_(peer), budget_(budget), timeout_(timeout) {}
  ~SocketConnection() override { (void)budget_.resize(charged_, 0); }
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;
  const Peer& peer() const override { return peer_; }

  Read readLine(std::string& line) override {
    // The line before has been answered: its memory goes back to the budget.
    std::string().swap(line);
    charge(pending_.capacity(), true);
    char buf[kChunk];
    for (;;) {
      const size_t lf = pending_.find('\n', scanned_);
      if (lf != std::string::npos) {
        line.assign(pending_, 0, lf);
        pending_.erase(0, lf + 1);
        scanned_ = 0;
        if (pending_.empty()) std::string().swap(pending_);
        begun_ = last_ = Clock::now();
        // Already counted while it was unfinished; held now until it is answered.
        charge(pending_.capacity() + line.capacity(), true);
        return Read::Line;
      }
      scanned_ = pending_.size();
      if (pending_.size() > kMaxLine) return Read::TooLong;
      if (!pending_.empty() && !readable()) return Read::End;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Read::End;
      last_ = Clock::now();
      if (pending_.empty()) begun_ = last_;
      if (!grow(size_t(n))) return Read::TooLong;
      pending_.append(buf, size_t(n));
    }
  }

  bool writeLine(std::string_view line) override {
    std::string out(line);
    out.push_back('\n');
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(size_t(n));
    }
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Moves this connection's share of the budget to `want`; a forced move may pass the limit
  // (memory already held), any other fails there. The share is always what the budget counts for
  // it, so giving it back never takes more than was added.
  bool charge(size_t want, bool forced) {
    if (forced) {
      budget_.force(charged_, want);
    } else if (!budget_.resize(charged_, want)) {
      return false;
    }
    charged_ = want;
    return true;
  }

  // Room for n more bytes of the unfinished line, taken from the budget first.
  bool grow(size_t n) {
    const size_t need = pending_.size() + n;
    if (need <= pending_.capacity()) return true;
    const size_t cap = std::min(std::max(need, pending_.capacity() * 2), kMaxLine + kChunk);
    if (!charge(std::max(cap, need), false)) return false;
    pending_.reserve(std::max(cap, need));
    return true;
  }

  // Whether more of an unfinished line comes in time: within the time-out of the bytes before
  // and within six of them of its first; a stop's shutdown wakes the wait too.
  bool readable() {
    for (;;) {
      const auto now = Clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(last_ + timeout_, begun_ + timeout_ * 6) - now);
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  }

  const int fd_;
  const Peer peer_;
  LineBudget& budget_;
  const std::chrono::milliseconds timeout_;
  std::string pending_;
  size_t scanned_ = 0;
  size_t charged_ = 0;
  Clock::time_point begun_{};  // the first byte of the unfinished line
  Clock::time_point last_{};   // the last bytes read
};

// The accepted connections, so that the stop can wake their handlers' reads.
class Connections {
 public:
  // False when the cap is reached, or the user's share of it. A client needs a few connections
  // (commands, status, the tunnel's watch and log), so one user holds at most a share, and the
  // last place is kept for a user with no connection yet: one user's connections, idle or not,
  // never lock another's client out.
  bool add(uint64_t id, int fd, uint32_t uid, size_t cap, size_t share) {
    std::lock_guard lock(mu_);
    if (open_.size() >= cap) return false;
    auto sameUser = [&](const auto& entry) { return entry.second.uid == uid; };
    const size_t mine = size_t(std::count_if(open_.begin(), open_.end(), sameUser));
    if (mine >= share || (open_.size() + 1 == cap && mine > 0)) return false;
    open_[id] = {fd, uid};
    return true;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    open_.erase(id);
  }
  void shutdownAll() {
    std::lock_guard lock(mu_);
    for (const auto& [id, open] : open_) ::shutdown(open.fd, SHUT_RDWR);
  }

 private:
  struct Open {
    int fd = -1;
    uint32_t uid = 0;
  };
  std::mutex mu_;
  std::map<uint64_t, Open> open_;
};

class Service {
 public:
  Service(ServiceOptions& o, ServiceLog& log, Server& server)
      : o_(o),
        server_(server),
        budget_(o.pendingLimit),
        refused_(log, texts::kPeersRefusedUnlogged),
        admitted_(log, texts::kPeersUnlogged),
        saturated_(log, texts::kTooManyPeersUnlogged) {}

  bool allowed(int fd, const Credentials& c) const {
    if (!c.known) return false;
    if (c.uid == 0) return true;
    if (std::find(o_.allowUids.begin(), o_.allowUids.end(), c.uid) != o_.allowUids.end())
      return true;
    return o_.allowGid && inGroup(fd, *o_.allowGid, c);
  }

  // Accepts until the wake descriptor becomes readable.
  void serve(int listener, int wake) {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (fd) admit(std::move(fd));
    }
  }

  void stop() {
    conns_.shutdownAll();
    handlers_.cancel();
    handlers_.wait();
    for (RateLimitedLine* line : {&refused_, &admitted_, &saturated_}) line->flush();
  }

 private:
  // The peer is checked before anything is read from it; a stranger is closed unanswered.
  void admit(UniqueFd fd) {
    const Credentials c = credentialsOf(fd.get());
    if (!allowed(fd.get(), c)) {
      refused_.write(fmt::format(texts::kPeerRefused, c.uid, c.pid));
      return;
    }
    const Peer peer{++ids_, c.uid, c.pid};
    if (!conns_.add(peer.id, fd.get(), c.uid, o_.maxConnections, o_.maxPerUser)) {
      if (!full_) saturated_.write(texts::kTooManyPeers);
      full_ = true;
      return;
    }
    full_ = false;
    admitted_.write(fmt::format(texts::kPeer, c.uid, c.pid));
    handlers_.spawn([this, peer, fd = std::make_shared<UniqueFd>(std::move(fd))](const Context&) {
      SocketConnection conn(fd->get(), peer, budget_, o_.lineTimeout);
      server_.handle(conn);
      conns_.remove(peer.id);
    });
  }

  ServiceOptions& o_;
  Server& server_;
  Connections conns_;
  LineBudget budget_;
  // Lines any peer can cause, so each is limited: a flood of them leaves the log's history.
  RateLimitedLine refused_, admitted_, saturated_;
  TaskGroup handlers_;
  uint64_t ids_ = 0;
  bool full_ = false;  // the accept thread's own: the cap was reached at the last connection
};

// The socket file as this run made it; the stop removes the file only while it is still that one.
struct SocketFile {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
};

SocketFile socketFileAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return {st.st_dev, st.st_ino, true};
}

void removeSocket(const std::string& path, const SocketFile& mine) {
  const SocketFile there = socketFileAt(path);
  if (mine.known && there.known && mine.dev == there.dev && mine.ino == there.ino)
    ::unlink(path.c_str());
}

// SIGTERM (the service manager's stop) and SIGINT. Blocking them for a waiting thread cannot
// work: the libraries the program links start threads of their own before main (the web view's
// allocator does), and a signal sent to the process lands on any thread that has it open, where
// the default action ends the process unstopped. So every thread takes them through a handler
// that only writes a byte to a pipe, and one thread of ours reads it and starts the stop. The
// pipe's end is the one thing the handler may reach: a process-wide value by nature.
std::atomic<int> stopPipe{-1};

void onStopSignal(int) {
  const int saved = errno;
  if (const int fd = stopPipe.load(); fd >= 0) (void)!::write(fd, "x", 1);
  errno = saved;
}

// Cancels the context at the first stop signal.
Status takeStopSignals(const Context& ctx) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError(texts::kStopSignals, errno);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  (void)::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
  stopPipe = writeEnd.release();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT})
    if (::sigaction(sig, &sa, nullptr) != 0) return sysError(texts::kStopSignals, errno);
  std::thread([fd = std::make_shared<UniqueFd>(std::move(readEnd)), ctx] {
    char c = 0;
    while (::read(fd->get(), &c, 1) < 0 && errno == EINTR) {
    }
    ctx.cancel();
  }).detach();
  return okStatus();
}

}  // namespace

int Execute(ServiceOptions options, const Context& ctx) {
  const std::shared_ptr<ServiceLog> shared =
      options.log ? options.log : std::make_shared<ServiceLog>(options.logFolder);
  ServiceLog& log = *shared;
  auto listener = listenAt(options.socketPath);
  if (!listener.ok()) {
    log.print(texts::kCannotListen, listener.error().text());
    return 1;
  }
  const SocketFile socketFile = socketFileAt(options.socketPath);
  options.server.log = &log;
  options.server.adapterChoice = LoadAdapterChoice(options.logFolder);
  Server server(options.server);
  UniqueFd wakeR, wakeW;
  if (!makePipe(wakeR, wakeW)) {
    log.print(texts::kCannotListen, sysErrorText(errno));
    return 1;
  }
  auto onStop = ctx.onCancel([w = wakeW.get()] { (void)!::write(w, "x", 1); });

  notifyManager("READY=1");
  log.print(texts::kStarted, options.server.version, kProto, quote(server.activeAdapter()));
  server.sweepLeftovers();
  Service service(options, log, server);
  service.serve(listener->get(), wakeR.get());

  notifyManager("STOPPING=1");
  log.write(texts::kStopping);
  removeSocket(options.socketPath, socketFile);
  listener->reset();
  server.stop();
  service.stop();
  return 0;
}

ServiceOptions InstalledOptions(std::string version, const core::Bundle& bundle,
                                const std::vector<std::string>& args) {
  const brand::Passport& p = brand::Current();
  ServiceOptions o;
  o.socketPath = p.PipeName;
  o.logFolder = p.GuardDir;
  o.log = std::make_shared<ServiceLog>(o.logFolder);
  for (const std::string& arg : args) {
    int64_t id = 0;
    if (startsWith(arg, "--allow-uid=") && parseInt64(arg.substr(12), &id) && id > 0)
      o.allowUids.push_back(uint32_t(id));
    if (startsWith(arg, "--allow-gid=") && parseInt64(arg.substr(12), &id) && id > 0)
      o.allowGid = uint32_t(id);
  }
  ServerOptions& s = o.server;
  s.version = std::move(version);
  s.edition = p;
  // The programs' cgroups under the first cgroup2 the mounts show (or a mount of its own), in a
  // folder named for the service.
  s.killSwitches = NftKillSwitches(p, killswitch::ProgramsOptions{"", p.ServiceName},
                                   [log = o.log](std::string_view line) { log->write(line); });
  s.coreFiles = std::make_shared<core::Files>(appdir::Dir() + "/core", bundle);
  s.feed = update::BuildFeed();
  s.imagePath = p.GuardDir + "/" + p.GuardExe;
  return o;
}

int RunService(ServiceOptions options) {
  const Context ctx = Context::background().withCancel();
  if (Status taken = takeStopSignals(ctx); !taken.ok()) {
    const auto log = options.log ? options.log : std::make_shared<ServiceLog>(options.logFolder);
    log->print(texts::kCannotListen, taken.error().text());
    return 1;
  }
  return Execute(std::move(options), ctx);
}

}  // namespace tw::guardsvc
