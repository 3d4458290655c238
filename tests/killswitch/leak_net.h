// Two network namespaces joined by a veth pair: the client's, where kill switches are armed, and
// the server's, which stands in for the internet and the local network at once and counts every
// packet that reaches it from the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "killswitch/programs.h"
#include "killswitch/reach.h"
#include "support/support.h"
#include "util/fd.h"

namespace tw::killswitch::test {

// TEST-NET and documentation addresses for the far side, private ones for the local network.
inline constexpr const char* kServer4 = "192.0.2.2";
inline constexpr const char* kServer6 = "2001:db8::2";
inline constexpr const char* kLan4 = "192.168.77.2";
inline constexpr const char* kLan6 = "fd00:77::2";
inline constexpr const char* kBehindTunnel = "198.51.100.7";
// The server answers HTTP on TCP 80 and echoes UDP on these ports (53 as a DNS answer).
inline const std::vector<int> kUdpPorts = {53, 67, 68, 547, 5000};

// The command line that runs argv inside the namespace (the test kit starts programs by path).
std::vector<std::string> InNamespace(const testsupport::NetNamespace& ns,
                                     const std::vector<std::string>& argv);

// The probe program copied to a path a kill switch is to allow and to one it is not.
struct ProbeCopies {
  std::string allowed;
  std::string elsewhere;
};
ProbeCopies CopyProbe(const testsupport::TempDir& dir, const std::string& probe);

// What a test body gets on its thread in the client namespace.
struct Client {
  Programs& programs;
  std::string cgroupMount;  // where this thread sees cgroup2
  std::string group;        // the programs' folder under it
};

class LeakNet;

// An allowed program already running before the kill switch is armed, so the arming moves it
// into its cgroup and no exec has to be caught in time; it connects to the server's TCP 80 when
// let go.
class WaitingProbe {
 public:
  WaitingProbe(const LeakNet& net, const std::string& exe, const std::string& fifo);
  bool ready() const;
  // "pass", "blocked" or "failed".
  std::string connect();

 private:
  const std::string fifo_;
  const bool made_;
  testsupport::ChildProcess child_;
};

class LeakNet {
 public:
  static Result<std::unique_ptr<LeakNet>> Make();
  ~LeakNet();
  LeakNet(const LeakNet&) = delete;
  LeakNet& operator=(const LeakNet&) = delete;

  const testsupport::NetNamespace& client() const { return *client_; }
  const testsupport::NetNamespace& server() const { return *server_; }

  // Packets from the client that have reached the server, neighbour discovery left out.
  uint64_t arrived() const { return arrived_; }

  // Runs fn on a thread of its own that sees cgroup2 in a mount namespace of its own and is in
  // the client namespace. The classifier is opened before the thread joins the client namespace
  // (where exec events come), or after it when `programsInside` (where none come).
  Status run(const std::function<void(Client&)>& fn, bool programsInside = false) const;

  // A TUN interface in the client namespace routing kBehindTunnel, its packets readable on the
  // descriptor; its index in *index.
  Result<UniqueFd> tunnel(const std::string& name, uint32_t* index) const;

  // Runs the probe program at exe in the client namespace with args; once it has started, lets
  // the classifier catch up, then lets it try and returns what became of it.
  Reach probe(Programs& programs, const std::string& exe, std::vector<std::string> args) const;

 private:
  LeakNet() = default;
  void serve(std::promise<Status>& ready);

  std::unique_ptr<testsupport::NetNamespace> client_;
  std::unique_ptr<testsupport::NetNamespace> server_;
  testsupport::TempDir dir_;
  UniqueFd stop_;
  std::atomic<uint64_t> arrived_{0};
  std::thread thread_;
};

}  // namespace tw::killswitch::test
