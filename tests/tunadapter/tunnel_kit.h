// Two network namespaces for the tunnel adapter's tests: the client's, where the compatibility
// core runs a tunnel configuration and programs use the tunnel, and the server's, joined to it by
// a veth, where real v2ray servers (VMess, trojan over TLS) run and send everything they carry to
// stand-ins on their own loopback. Nothing has the far address the client asks for, so an answer
// proves the way through the tunnel and the server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "util/preexec.h"

namespace tw::tunadapter::test {

inline constexpr const char* kFar = "203.0.113.5";
inline constexpr const char* kFar6 = "2001:db8:77::5";
inline constexpr const char* kServerAddress = "192.0.2.2";
inline constexpr const char* kServerAddress6 = "fd77:7477::2";
inline constexpr const char* kInterface = "twtun0";
inline constexpr const char* kTunDns = "172.19.77.2";

enum class Protocol { VMess, Trojan };
const char* Name(Protocol p);

// A program started by the test with its output in a file; killed with its group when it goes.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::string& logFile,
          const EnvVars& env = {});
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  pid_t pid() const { return pid_; }
  std::string output() const;
  bool waitOutput(const std::string& part, std::chrono::seconds limit) const;
  // Waits for the exit; its status as waitpid gives it, or -1 after the limit.
  int wait(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  std::string log_;
  bool reaped_ = false;
};

class TunnelNet {
 public:
  // Both namespaces, the veth and a certificate for the trojan server; skipped (nullptr) without
  // root.
  static std::unique_ptr<TunnelNet> Make();
  ~TunnelNet();

  const testsupport::NetNamespace& client() const { return *client_; }
  const testsupport::NetNamespace& server() const { return *server_; }
  const testsupport::TempDir& dir() const { return dir_; }

  // argv run inside the namespace.
  static std::vector<std::string> In(const testsupport::NetNamespace& ns,
                                     std::vector<std::string> argv);

  // A v2ray server of the protocol on the server's veth addresses (both families) that sends every
  // connection and datagram it carries to 127.0.0.1:redirectPort of the server namespace; its port.
  int startServer(Protocol p, int redirectPort);
  // A tunnel configuration through the server: the SOCKS inbound on the port, a TUN inbound of the
  // name (its addresses of both families, DNS and every route of both), the proxy and a DNS
  // outbound. The trojan server is reached over IPv6, the VMess one over IPv4, so the core's own
  // connections pass the interface in both families.
  std::string config(Protocol p, int serverPort, const std::string& name, int socksPort) const;
  // The client's tunnel configuration through the server: the compatibility core with a TUN
  // inbound, run by the launcher. Waits until the interface takes the far address and the core
  // listens.
  bool startTunnel(Protocol p, int serverPort);
  Spawned* core() { return core_.get(); }
  std::string coreOutput() const { return core_ ? core_->output() : ""; }
  std::string serverOutput() const;
  void stopTunnel() { core_.reset(); }
  // Whether the route to the far address leads into the interface.
  bool routedIntoTunnel(const char* far = kFar) const;
  // The adapter's routing rules of both families in the client namespace.
  std::string rules() const;

 private:
  TunnelNet() = default;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::NetNamespace> client_, server_;
  std::vector<std::unique_ptr<testsupport::ChildProcess>> servers_;
  std::unique_ptr<Spawned> core_;
  int nextPort_ = 10086;
};

// A UDP socket on 127.0.0.1 at the port that sends every datagram back to its sender, on a thread
// of its own; made in the namespace of the thread that makes it.
class UdpEcho {
 public:
  explicit UdpEcho(int port);
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The whole output of a command run to its end inside the namespace.
std::string OutputIn(const testsupport::NetNamespace& ns, const std::vector<std::string>& argv);

}  // namespace tw::tunadapter::test
