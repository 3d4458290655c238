// The test kit: temporary folders, loopback stand-in servers (HTTP through cpp-httplib, raw TCP,
// SOCKS5), child processes that die with the test, the test core and the compatibility core as
// core bundles, and network namespaces for tests run as root.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "support/scale.h"
#include "util/result.h"

namespace tw::testsupport {

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;
  void write(std::string_view name, std::string_view data) const;
  std::string read(std::string_view name) const;  // empty when missing
  bool exists(std::string_view name) const;

 private:
  std::string path_;
};

// Writes a self-signed certificate for "localhost" as cert.pem and key.pem into the folder, for
// TLS stand-ins on loopback; false when openssl failed.
bool MakeLocalhostCert(const TempDir& dir);

// Sets (or, with nullopt, clears) an environment variable and puts the old value back when
// destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A cpp-httplib server on 127.0.0.1 at a free port, serving the routes that setup adds, on a
// thread of its own until destroyed.
class HttpStandIn {
 public:
  explicit HttpStandIn(const std::function<void(httplib::Server&)>& setup);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  // Requests served so far.
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

// A loopback TCP server that hands each accepted connection to the handler on a thread of its
// own (the handler owns nothing: the socket is closed after it returns). For replies no HTTP
// server would give: silence, an early close, a reset, garbage.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> onConnection);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void loop();
  std::function<void(int)> handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

// A SOCKS5 server on 127.0.0.1 (no authentication, CONNECT to IPv4, IPv6 and host names) that
// connects directly and relays, or fails as its mode says.
class Socks5Server {
 public:
  enum class Mode {
    Relay,           // connect and relay
    RefuseConnect,   // reply "connection refused" (5)
    GeneralFailure,  // reply "general SOCKS server failure" (1)
    CloseAtRequest,  // close the connection instead of replying to the request
  };
  explicit Socks5Server(Mode mode = Mode::Relay);
  int port() const { return raw_.port(); }
  // The "host:port" of each CONNECT request, in order.
  std::vector<std::string> targets() const;

 private:
  void serve(int fd);
  Mode mode_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  RawServer raw_;
};

// A port on 127.0.0.1 that no socket holds at the moment of the call and that no other test
// program on this machine is handed meanwhile (it comes from blocks of this program's own, as
// OwnPortBlock gives); the three ports above it are never handed out after it.
int FreeLoopbackPort();

// The first of kPortBlockSize ports, from 15000 up and below the kernel's own, that no other
// test program running on this machine holds: a lock file per block keeps each block to one
// program for as long as it runs. For programs that hand ports out in turn from a range (the
// probe cores), where two programs on one range would race for the same port.
inline constexpr int kPortBlockSize = 50;
int OwnPortBlock();

// A port on 127.0.0.1 that refuses connections for as long as this object lives: the port is
// bound without listening, so no other server (of a test running beside) can take it.
class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A name server that swallows every query: a UDP socket on 127.0.0.1:53 of the namespace the
// constructing thread is in, never read and never answered, so lookups hang until the
// resolver's own time-out instead of failing at once.
class SilentDns {
 public:
  SilentDns();
  ~SilentDns();
  SilentDns(const SilentDns&) = delete;
  SilentDns& operator=(const SilentDns&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Waits until a query has arrived (it stays queued); false when none came in time.
  bool asked(std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
};
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitPort(int port, std::chrono::milliseconds timeout);

// A program run for a test (a server on loopback): its own process group, killed with the
// test process and when destroyed; its merged output collected.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv,
               std::vector<std::pair<std::string, std::string>> env = {}, std::string dir = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }
  bool running() const { return !exited_; }
  std::string output() const;
  // Waits until the output holds part; false when the program ends or the time runs out first.
  bool waitOutput(std::string_view part, std::chrono::milliseconds timeout) const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool started_ = false;
  std::string startError_;
  std::atomic<bool> exited_{false};
};

// The merged output of a program run to its end (one that has not ended after 30 s is killed).
std::string OutputOf(const std::vector<std::string>& argv);

// The test core program and the compatibility core's folder of this build.
std::string TestCorePath();
std::string CompatCoreDir();

// A bundle that carries the given core folder's files: "xray" (or exePath), the geo files (the
// compatibility core's small ones when the folder has none) and the version text.
core::MemoryBundle BundleOf(const std::string& exePath, const std::string& version = "test-1");
// The test core as the carried core.
core::MemoryBundle TestCoreBundle();
// The compatibility core as the carried core.
core::MemoryBundle CompatCoreBundle();

bool IsRoot();

// What fn returns in a forked child that, after prepare has run there, has become the user of
// that id (with the group of the same id and no others); "the child failed" when it could not.
// For root only.
std::string AsUser(uid_t uid, const std::function<void()>& prepare,
                   const std::function<std::string()>& fn);

// A private copy of the mounts for the calling thread (and the threads it starts), so that what
// it mounts stays its own.
Status PrivateMounts();
// PrivateMounts with the file at the path bound over /etc/resolv.conf: the host's own file stays
// as it is.
Status BindResolvConf(const std::string& path);
// Binds the file at the path over /etc/hosts in the calling thread's mount namespace, which must
// be a private one already (PrivateMounts, NetNamespace::runWithResolvFile): the names it holds
// resolve there and in the programs started from there, and nowhere else.
Status BindHosts(const std::string& path);

// Moves the whole process into a network namespace and a mount namespace of its own in which
// /etc/resolv.conf is a file of its own holding the text, so everything it and its children do
// to the network and the resolver stays there. Make it at load time, before any thread starts
// (a namespace is a thread's own).
class PrivateNetwork {
 public:
  explicit PrivateNetwork(std::string_view text);
  // False when not root or a step failed.
  bool entered() const { return entered_; }
  // The file bound over /etc/resolv.conf.
  std::string resolvConf() const { return dir_.file("resolv.conf"); }

 private:
  TempDir dir_;
  bool entered_ = false;
};

// Moves the whole process into a network namespace of its own with only loopback, up; false when
// not root or a step failed. Call it at load time, before any thread starts.
bool OwnLoopbackNetwork();
// Brings the loopback interface of the calling thread's network namespace up; false when that
// failed.
bool LoopbackUp();

// Child processes of this program that are alive (not yet ended): the cores a test started.
int LiveChildren();

// A network namespace made for one test (root only) and removed with it.
class NetNamespace {
 public:
  // "tw" + a random suffix; fails when not root or "ip netns add" fails.
  static Result<std::unique_ptr<NetNamespace>> Create();
  ~NetNamespace();
  const std::string& name() const { return name_; }
  // Runs "ip netns exec <name> <argv...>" and waits; its exit code, or -1.
  int exec(const std::vector<std::string>& argv) const;
  // Runs fn on a thread of its own that has entered the namespace (sockets it opens live
  // there); waits for it.
  Status run(const std::function<void()>& fn) const;
  // Like run, on a thread that also has a mount namespace of its own in which /etc/resolv.conf
  // holds the given text, as `ip netns exec` gives a namespace its own resolver settings.
  // Threads it starts (a resolver's lookup threads too) share both.
  Status runWithResolvConf(const std::string& resolvConf, const std::function<void()>& fn) const;
  // Like runWithResolvConf with the file at the path bound over /etc/resolv.conf, so that what
  // another process of the test writes there (the service's resolver change) is what this
  // thread's lookups read.
  Status runWithResolvFile(const std::string& path, const std::function<void()>& fn) const;
  // The namespace's file, for setns.
  std::string path() const { return "/run/netns/" + name_; }

  explicit NetNamespace(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// Polls a condition that another thread or the kernel makes true, yielding between tries or
// pausing when each try is costly (a request, a netlink dump); false after the limit.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::steady_clock::duration limit,
                      std::chrono::steady_clock::duration pause = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (pause.count() > 0)
      std::this_thread::sleep_for(pause);
    else
      std::this_thread::yield();
  }
  return true;
}

}  // namespace tw::testsupport

// Skips the test with a message when the process is not root.
#define TW_REQUIRE_ROOT()                                                       \
  do {                                                                          \
    if (!::tw::testsupport::IsRoot()) GTEST_SKIP() << "тест требует прав root"; \
  } while (0)
