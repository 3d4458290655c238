// What the tunnel tests share: the tunnel configuration the test core runs on its TUN inbound,
// the packets it counted there, and the service process set up to run it in a network namespace
// with the real nftables kill switch and a resolv.conf of the test's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "guardsvc/client.h"
#include "guardsvc/manager.h"
#include "support/support.h"

namespace tw::guardsvc::test {

// Polls a condition that a real event makes true (a count the core serves, an interface the
// kernel removes); false when it never does within the limit.
inline bool eventually(const std::function<bool()>& cond,
                       Clock::duration limit = std::chrono::seconds(10)) {
  return testsupport::WaitUntil(cond, limit, std::chrono::milliseconds(20));
}

// The name server the tunnel core answers on inside its interface.
inline constexpr const char* kTunDns = "172.19.77.2";

// A tunnel configuration of the engine's shape: the TUN inbound (the edition's main name, its
// DNS, every IPv4 route), the metrics endpoint on the port and a direct outbound.
std::string TunConfig(int metricsPort);

// Packets the core read from its interface under the key ("203.0.113.5/udp"); -1 when the
// metrics endpoint does not answer.
int64_t TunPackets(int metricsPort, const std::string& key);

// The service process as the tunnel tests run it: the real nftables kill switch in the network
// namespace of the file netns, the test core as its tunnel core, and resolvConf bound over
// /etc/resolv.conf, so that neither its rules nor its resolver change reach the machine. Its
// socket, log, core folder and cgroup mount are in dir.
class TunnelService {
 public:
  TunnelService(const testsupport::TempDir& dir, const std::string& netns,
                const std::string& resolvConf);
  // Waits until the service listens.
  bool ready() { return manager_->waitReady(); }
  // The service's process id; the manager starts it again when it ends with a failure.
  pid_t pid() const { return manager_->pid(); }
  // Options for a client of the service; allowed is the program its kill switch lets out
  // besides the service's core.
  ClientOptions clientOptions(const std::string& allowed) const;
  std::string log() const { return dir_.read("guard.log"); }

 private:
  const testsupport::TempDir& dir_;
  std::unique_ptr<FakeServiceManager> manager_;
};

}  // namespace tw::guardsvc::test
