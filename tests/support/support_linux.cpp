/*
 * Implements the kit's Linux side with sockets, child processes and namespaces. Servers accept on
 * one thread and handle each connection on another, and their destructors wake and join those
 * threads before the state they share goes. Test ports come from blocks guarded by lock files,
 * which both port functions draw on. Namespace helpers rely on unshare and setns changing only the
 * calling thread, so they either run on a thread of their own or must be called before other
 * threads start.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/child.h"
#include "core/process.h"
#include "support/netio.h"
#include "support/support.h"
#include "support/users.h"
#include "util/fd.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::testsupport {

namespace {

// Binds to port 0, so the kernel picks a free port, and getsockname then tells which one. Returns
// -1 and leaves *port alone when bind or listen fails; otherwise the caller owns the descriptor.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

RawServer::RawServer(std::function<void(int fd)> onConnection) : handler_(std::move(onConnection)) {
  listenFd_ = listenLoopback(&port_);
  thread_ = std::thread([this] { loop(); });
}

RawServer::~RawServer() {
  // Set before the shutdown that wakes accept4, so the loop finds the flag when its accept fails
  // and returns.
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  {
    // The accept thread is joined by now, so no connection can be added after this pass. The
    // shutdown wakes handlers blocked on their sockets. The lock is dropped before the joins,
    // because each worker takes it to remove its descriptor.
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

void RawServer::loop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    // Held until the worker is stored, so a handler that returns at once cannot look for its
    // descriptor before it is listed.
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      {
        // Removed from the list before the close: once closed, the number may be given to another
        // socket, which the destructor would then shut down.
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
      }
      ::close(fd);
    });
  }
}

// raw_ is the last member: the mode and the target list exist before its thread accepts, and
// outlive its workers, which are joined when raw_ goes first.
Socks5Server::Socks5Server(Mode mode) : mode_(mode), raw_([this](int fd) { serve(fd); }) {}

std::vector<std::string> Socks5Server::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void Socks5Server::serve(int fd) {
  auto req = readSocksRequest(fd);
  if (!req || req->command != 1) return;
  {
    // Recorded before the mode is looked at, so targets() also lists requests that are then
    // refused or dropped.
    std::lock_guard lock(mu_);
    targets_.push_back(req->host + ":" + std::to_string(req->port));
  }
  switch (mode_) {
    case Mode::RefuseConnect:
      socksReply(fd, 5);
      return;
    case Mode::GeneralFailure:
      socksReply(fd, 1);
      return;
    case Mode::CloseAtRequest:
      return;
    case Mode::Relay:
      break;
  }
  // Only loopback targets: the fixture never reaches outside the machine.
  int up = dialTcp(req->host, req->port);
  if (up < 0) {
    socksReply(fd, 5);
    return;
  }
  // Bytes are relayed only once the client has been told of success (0); if that reply cannot be
  // sent, the new connection is just closed.
  if (socksReply(fd, 0)) relay(fd, up);
  ::close(up);
}

namespace {

// The blocks lie below the ports the kernel hands out for a bind to port 0 or an outgoing
// connection (32768 and up unless the machine says otherwise), so neither can take one.
constexpr int kBlocksFrom = 15000, kBlocksTo = 24576;

// True when no socket holds the port, a closed connection's leftover in TIME_WAIT included: the
// bind leaves SO_REUSEADDR off, which such a leftover refuses, so a listener of a test that does
// not set it binds the port too.
bool unheld(int port) {
  // Closed again on return, so the answer holds for that moment only; the block's lock is what
  // keeps other test programs away afterwards.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         ::listen(fd.get(), 1) == 0;
}

// A block no other test program holds, through a lock file per block held until this program
// exits, which lets them go with its descriptors; none when every block is held.
std::optional<int> takePortBlock() {
  // (24576 - 15000) / 50 gives 191 whole blocks; the last starts at 24500 and ends at 24549,
  // inside the range.
  constexpr int kBlocks = (kBlocksTo - kBlocksFrom) / kPortBlockSize;
  static std::mutex mu;
  static std::vector<UniqueFd> held;
  std::lock_guard lock(mu);
  const auto dir = std::filesystem::temp_directory_path() / "tarnwick-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A random start spreads programs launched together over the blocks; the loop then wraps round
  // and tries each block once.
  const int from = int(randomBelow(kBlocks));
  for (int i = 0; i < kBlocks; ++i) {
    const int block = (from + i) % kBlocks;
    const auto path = dir / ("block-" + std::to_string(block));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    // The lock belongs to this opening of the file, so a block this program holds already refuses
    // a second lock as well and is not given out twice. O_CLOEXEC keeps programs started from here
    // from inheriting the descriptor and holding the block after this one exits.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    held.push_back(std::move(fd));
    return kBlocksFrom + block * kPortBlockSize;
  }
  return std::nullopt;
}

}  // namespace

// Drawn from blocks of this program's own: a port another test program found free as well would
// be taken by one of the two between the look and the listen, which on a busy machine happens
// to a core that takes a moment to start. Each port handed out keeps the few above it out of
// later turns, for the tests that give a port to the engine, which listens on the next ones up
// as well. A port is never handed out twice in one program.
int FreeLoopbackPort() {
  constexpr int kStride = 4;
  static std::mutex mu;
  static int next = 0, end = 0;
  std::lock_guard lock(mu);
  // Bounds the search to 8 blocks, so ports that are held by others cannot keep it going for long.
  for (int blocks = 0; blocks < 8;) {
    if (next >= end) {
      const std::optional<int> block = takePortBlock();
      if (!block) break;
      next = *block;
      // Stops early enough for the last port to have its three neighbours in the block. From 15000
      // the end is 15047: ports 15000, 15004 and so on to 15044 are offered, and 15044 keeps 15045
      // to 15047.
      end = next + kPortBlockSize - (kStride - 1);
      ++blocks;
    }
    const int port = next;
    // Moved on before the check, so a port found held is skipped for good.
    next += kStride;
    if (unheld(port)) return port;
  }
  // Every block taken: the kernel's choice, which an outgoing connection may still take.
  int port = 0;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

int OwnPortBlock() {
  if (std::optional<int> block = takePortBlock()) return *block;
  ADD_FAILURE() << "every block of test ports is held by another program";
  return kBlocksFrom;
}

DeadPort::DeadPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // When a step fails port_ stays 0, which tells the caller that no port was reserved.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

DeadPort::~DeadPort() {
  if (fd_ >= 0) ::close(fd_);
}

SilentDns::SilentDns() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // ok() and the destructor both go by this value, so a port 53 that is taken or not permitted
    // shows as not ok and nothing is closed twice.
    fd_ = -1;
  }
}

SilentDns::~SilentDns() {
  if (fd_ >= 0) ::close(fd_);
}

bool SilentDns::asked(std::chrono::milliseconds timeout) const {
  // Polling does not read the datagram, so later calls return true at once for the same query.
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool WaitPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Each try is a real connection that the server sees and counts. With a zero timeout no try is
  // made and the result is false.
  while (std::chrono::steady_clock::now() < until) {
    int fd = dialTcp("127.0.0.1", port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct ChildProcess::Impl {
  std::shared_ptr<core::Child> child;
  mutable std::mutex mu;
  mutable std::condition_variable grew;  // more output, or the end of the program
  std::string out;
  bool ended = false;
  std::thread pump;
};

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::vector<std::pair<std::string, std::string>> env, std::string dir)
    : impl_(std::make_unique<Impl>()) {
  core::SpawnSpec spec;
  // The first element is the program and the rest its arguments; at() throws on an empty list.
  spec.exe = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = std::move(env);
  spec.dir = std::move(dir);
  auto child = core::Child::spawn(spec);
  if (!child) {
    startError_ = child.error().text();
    exited_ = true;
    return;
  }
  started_ = true;
  impl_->child = std::move(*child);
  // The pump thread appends output until the program's stream ends, then marks the end. It uses
  // impl_ and exited_, so it has to be joined before this object goes, which stop() does.
  impl_->pump = std::thread([this] {
    impl_->child->pump([this](std::string_view d) {
      {
        std::lock_guard lock(impl_->mu);
        impl_->out.append(d);
      }
      impl_->grew.notify_all();
    });
    // Set before the waiters are woken, so one woken by the program's end already sees running()
    // as false.
    exited_ = true;
    {
      // Changed under the lock so that a waiter between its check and its sleep cannot miss the
      // notification.
      std::lock_guard lock(impl_->mu);
      impl_->ended = true;
    }
    impl_->grew.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  stop();
}

void ChildProcess::stop() {
  if (!impl_->child) return;
  // The kill comes first, since the pump would otherwise go on for as long as the program writes.
  // A second call finds nothing left to join.
  impl_->child->kill();
  if (impl_->pump.joinable()) impl_->pump.join();
}

std::string ChildProcess::output() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out;
}

bool ChildProcess::waitOutput(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Looks through the whole output each time, so a part split over two chunks is found. The wait
  // also ends with the program or the time, hence the second search for the result.
  impl_->grew.wait_for(lock, timeout,
                       [&] { return contains(impl_->out, part) || impl_->ended || !started_; });
  return contains(impl_->out, part);
}

// No program prints the marker, so the wait ends with the program (or after the 30 s).
std::string OutputOf(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  child.waitOutput("\x01 never printed", std::chrono::seconds(30));
  // The text is copied out before the child's destructor kills whatever is still running.
  return child.output();
}

bool IsRoot() {
  return geteuid() == 0;
}

std::string AsUser(uid_t uid, const std::function<void()>& prepare,
                   const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "the child failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    prepare();
    // Groups go first and the user last: once the user id is given up, the process may no longer
    // change its groups. All three ids are set, so root cannot be taken back.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(2);
    const std::string out = fn();
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without the exit handlers and static destructors copied from the test program, which
    // belong to the parent.
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read below would never see the end of the
  // stream.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // write and never exit.
  for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "the child failed";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "the child failed";
}

std::string AsHomelessUser(uid_t uid, const std::string& tmp,
                           const std::function<std::string()>& fn) {
  // The environment is changed in the forked child only, so the test's own variables stay as they
  // are.
  return AsUser(
      uid,
      [&] {
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TARNWICK_DATA_DIR"})
          unsetenv(v);
        setenv("TMPDIR", tmp.c_str(), 1);
      },
      fn);
}

uid_t UnusedUid(uid_t start) {
  while (getpwuid(start)) ++start;
  // The first id from start upwards without an account: with 1000 and 1001 taken, a start of 1000
  // gives 1002.
  return start;
}

int LiveChildren() {
  int n = 0;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and brackets, so read after the last.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    // Zombies have ended and only await their parent's wait, so they do not count.
    if (ppid == self && state != "Z") ++n;
  }
  return n;
}

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create() {
  if (!IsRoot()) return Error("нужны права root");
  std::string name = "tw" + hexEncode(randomBytes(4));
  int rc = std::system(("ip netns add " + name).c_str());
  if (rc != 0) return Error("ip netns add " + name + " не удалось");
  auto ns = std::make_unique<NetNamespace>(name);
  ns->exec({"ip", "link", "set", "lo", "up"});
  return ns;
}

NetNamespace::~NetNamespace() {
  if (!name_.empty()) (void)!std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str());
}

int NetNamespace::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp("ip", args.data());
    // Reached only when execvp fails; the caller then sees 127, as a shell reports a command it
    // cannot find.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Status NetNamespace::run(const std::function<void()>& fn) const {
  Status result;
  // setns moves only the thread that calls it, so the caller stays in its own namespace. The
  // result is written on the new thread and read after the join. When entering fails, fn is not
  // run.
  std::thread t([&] {
    int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      result = Error("не удалось войти в " + name_ + ": " + std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  return result;
}

Status NetNamespace::runWithResolvConf(const std::string& resolvConf,
                                       const std::function<void()>& fn) const {
  // Lives until the call below returns, so the bound file is there for as long as fn runs.
  TempDir dir;
  dir.write("resolv.conf", resolvConf);
  return runWithResolvFile(dir.file("resolv.conf"), fn);
}

Status PrivateMounts() {
  // A new mount namespace copies the old one's propagation, so without the recursive switch to
  // private a later bind could spread to the host.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Error(std::string("не удалось отделить точки монтирования: ") + std::strerror(errno));
  return okStatus();
}

Status BindResolvConf(const std::string& path) {
  if (Status own = PrivateMounts(); !own.ok()) return own;
  if (::mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return Error(std::string("не удалось подменить /etc/resolv.conf: ") + std::strerror(errno));
  return okStatus();
}

Status BindHosts(const std::string& path) {
  if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return Error(std::string("не удалось подменить /etc/hosts: ") + std::strerror(errno));
  return okStatus();
}

Status NetNamespace::runWithResolvFile(const std::string& path,
                                       const std::function<void()>& fn) const {
  Status entered;
  // Two failures are kept apart: result tells whether the network namespace was entered, entered
  // whether the bind worked. fn runs only after both.
  Status result = run([&] {
    entered = BindResolvConf(path);
    if (entered.ok()) fn();
  });
  if (!result.ok()) return result;
  return entered;
}

bool OwnLoopbackNetwork() {
  // The order matters: loopback is brought up in whichever namespace the thread is in, so the new
  // one must be entered first.
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && LoopbackUp();
}

bool LoopbackUp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &lo) != 0) return false;
  // Added to the flags just read, so that the others the interface has are kept.
  lo.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &lo) == 0;
}

PrivateNetwork::PrivateNetwork(std::string_view text) {
  if (::geteuid() != 0) return;
  // Written first, because a bind mount needs an existing file. Loopback in the new namespace
  // stays down until LoopbackUp() is called.
  dir_.write("resolv.conf", text);
  entered_ = ::unshare(CLONE_NEWNET) == 0 && BindResolvConf(resolvConf()).ok();
}

}  // namespace tw::testsupport
