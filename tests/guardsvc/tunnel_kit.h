// What the tunnel tests and the service's other tests in network namespaces share: the tunnel
// configuration the test core runs on its TUN inbound, the packets it counted there, the uplink
// of a test namespace of its own, the traffic and the lookups sent towards the tunnel, and the
// service process set up in a network namespace with the real nftables kill switch (for a tunnel
// with a resolv.conf of the test's own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guardclient/client.h"
#include "guardsvc/manager.h"
#include "support/support.h"

namespace tw::guardsvc::test {

using ::tw::guardclient::ClientOptions;

// Polls a condition that a real event makes true (a count the core serves, an interface the
// kernel removes); false when it never does within the limit.
inline bool eventually(const std::function<bool()>& cond,
                       Clock::duration limit = std::chrono::seconds(10)) {
  return testsupport::WaitUntil(cond, limit, std::chrono::milliseconds(20));
}

// The name server the tunnel core answers on inside its interface.
inline constexpr const char* kTunDns = "172.19.77.2";

// An address off every subnet of the test's own, so that its traffic takes the default route:
// the tunnel's once the tunnel takes every IPv4 route.
inline constexpr const char* kFar = "203.0.113.5";

// A test namespace's own network: the interface "uplink", one end of a veth pair that holds the
// default route, and the resolver settings naming the uplink's far end.
inline constexpr const char* kNetworkResolvConf =
    "nameserver 198.51.100.1\noptions timeout:1 attempts:1\n";

// Runs the command through the shell; whether it exited with 0.
bool Sh(const std::string& command);
// Brings loopback up and adds the uplink in the network namespace the process is in.
bool AddUplink();
// Removes the uplink (its far end goes with it), if there is one.
void RemoveUplink();

// Sends n one-byte datagrams to the address and port.
void SendUdp(const std::string& to, int port, int n);
// Starts a TCP connection to the address and port and leaves it once its first segment is out.
void KnockTcp(const std::string& to, int port);
// Looks n names up through the system resolver, many at once: where nothing answers (in the
// tunnel), each waits out its one second. The names are absolute, so no search domain adds a
// second query: each lookup asks once.
void LookUp(int n);

// A tunnel configuration of the engine's shape: the TUN inbound (the edition's main name, its
// DNS, every IPv4 route), the metrics endpoint on the port and a direct outbound.
std::string TunConfig(int metricsPort);

// Packets the core read from its interface under the key ("203.0.113.5/udp"); -1 when the
// metrics endpoint does not answer.
int64_t TunPackets(int metricsPort, const std::string& key);

// The service process as the namespace tests run it: the real nftables kill switch in the
// network namespace of the file netns, its programs' cgroups in a group of its own, so that its
// rules never reach the machine. Its socket, log and cgroup mount are in dir; the extra
// arguments follow the common ones.
class NamespaceService {
 public:
  NamespaceService(const testsupport::TempDir& dir, const std::string& netns,
                   const std::vector<std::string>& extra);
  // Waits until the service listens.
  bool ready() { return manager_->waitReady(); }
  // The service's process id; the manager starts it again when it ends with a failure.
  pid_t pid() const { return manager_->pid(); }
  std::string socket() const { return dir_.file("guard.sock"); }
  // The folder of the allowed programs' cgroup under a cgroup2 mount.
  const std::string& group() const { return group_; }
  // Options for a client of the service; allowed is the program its kill switch lets out
  // besides the service's core.
  ClientOptions clientOptions(const std::string& allowed) const;
  std::string log() const { return dir_.read("guard.log"); }

 private:
  const testsupport::TempDir& dir_;
  const std::string group_;
  std::unique_ptr<FakeServiceManager> manager_;
};

// The service process as the tunnel tests run it: the namespace's service with the test core (or
// the compatibility core) as its tunnel core and resolvConf bound over /etc/resolv.conf, so that
// neither its rules nor its resolver change reach the machine. Its core folder is in dir too.
class TunnelService : public NamespaceService {
 public:
  TunnelService(const testsupport::TempDir& dir, const std::string& netns,
                const std::string& resolvConf, const std::vector<std::string>& extra = {});
};

}  // namespace tw::guardsvc::test
