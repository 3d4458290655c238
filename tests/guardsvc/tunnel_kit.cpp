/*
 * Builds the surroundings of a tunnel test and measures what happens in them. Shell commands give
 * the current network namespace an uplink, socket and resolver calls make traffic, and the core's
 * metrics endpoint tells how many packets reached its interface. The traffic helpers report no
 * failures, so a test judges them by the counters. The service classes assemble a command line and
 * hand it to a FakeServiceManager, which runs the process.
 */
#include "guardsvc/tunnel_kit.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "brand/brand.h"
#include "killswitch/reach.h"
#include "ojson/ojson.h"
#include "tw_paths.h"
#include "util/fd.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::guardsvc::test {

using killswitch::test::makeAddress;

bool Sh(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The order matters: the gateway can be used only once the uplink is up and has an address in its
// subnet. The && chain makes any failed step fail the whole call.
bool AddUplink() {
  return Sh(
      "ip link set lo up && ip link add uplink type veth peer name uplink-far && "
      "ip link set uplink-far up && ip link set uplink up && "
      "ip addr add 198.51.100.2/24 dev uplink && "
      "ip route add default via 198.51.100.1 dev uplink");
}

void RemoveUplink() {
  (void)Sh("ip link del uplink 2>/dev/null");
}

void SendUdp(const std::string& to, int port, int n) {
  sockaddr_storage a;
  socklen_t len = 0;
  if (!makeAddress(to, port, &a, &len)) return;
  UniqueFd fd(::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (int i = 0; i < n; ++i)
    (void)::sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&a), len);
}

void KnockTcp(const std::string& to, int port) {
  sockaddr_storage a;
  socklen_t len = 0;
  if (!makeAddress(to, port, &a, &len)) return;
  // Non-blocking, so connect returns without waiting for an answer that may never come; the
  // descriptor closes on return.
  UniqueFd fd(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), len);
}

void LookUp(int n) {
  constexpr int kThreads = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, n] {
      // Each thread takes every 25th name from its own number: with n = 100, thread 3 looks up 3,
      // 28, 53 and 78. At one second a name that is about 4 s instead of 100.
      for (int i = t; i < n; i += kThreads) {
        addrinfo hints{};
        // IPv4 only, as an unspecified family could also ask for AAAA records and raise the packet
        // count.
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        const std::string host = "leak-" + std::to_string(i) + ".example.";
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) ::freeaddrinfo(res);
      }
    });
  for (auto& t : threads) t.join();
}

std::string TunConfig(int metricsPort) {
  return R"({"inbounds":[{"protocol":"tun","tag":"tarnwick-tun","settings":{"name":"tarnwick0",)"
         R"("dns":[")" +
         std::string(kTunDns) +
         R"(","fdfe:dcba:9876::2"],"autoSystemRoutingTable":["0.0.0.0/0"]}}],)"
         R"("metrics":{"listen":"127.0.0.1:)" +
         std::to_string(metricsPort) +
         R"(","tag":"tarnwick-metrics"},"outbounds":[{"protocol":"freedom","tag":"direct"}]})";
}

int64_t TunPackets(int metricsPort, const std::string& key) {
  httplib::Client c("127.0.0.1", metricsPort);
  auto res = c.Get("/debug/vars");
  if (!res || res->status != 200) return -1;
  auto root = ojson::DecodeObject(res->body);
  if (!root.ok()) return -1;
  const ojson::Object* tun = ojson::ObjectOf(*root, "tun");
  // A missing "tun" object or key counts as 0 packets, while -1 is kept for an endpoint that gave
  // no usable answer.
  return tun ? ojson::Int64(*tun, key, 0) : 0;
}

// Keeps a reference to dir, which must outlive this object. The random suffix of eight hex digits
// keeps the group names of parallel runs apart.
NamespaceService::NamespaceService(const testsupport::TempDir& dir, const std::string& netns,
                                   const std::vector<std::string>& extra)
    : dir_(dir), group_("twgt-" + hexEncode(randomBytes(4))) {
  std::filesystem::create_directories(dir.file("cgroup"));
  std::vector<std::string> argv = {TW_GUARD_SERVICE, "--socket=" + socket(),
                                   "--folder=" + dir.path(), "--version=1.0.0", "--netns=" + netns};
  argv.push_back("--cgroup-mount=" + dir.file("cgroup"));
  argv.push_back("--group=" + group_);
  argv.insert(argv.end(), extra.begin(), extra.end());
  manager_ = std::make_unique<FakeServiceManager>(std::move(argv), dir.file("notify"));
}

ClientOptions NamespaceService::clientOptions(const std::string& allowed) const {
  ClientOptions o;
  o.socketPath = socket();
  o.edition = brand::Release();
  o.selfPath = allowed;
  return o;
}

namespace {
// Puts the tunnel's own arguments ahead of the caller's, in a copy. It is a free function because
// its result is needed before the base class is constructed.
std::vector<std::string> tunnelArgs(const testsupport::TempDir& dir, const std::string& resolvConf,
                                    std::vector<std::string> extra) {
  extra.insert(extra.begin(), {"--core=" + dir.file("core"), "--resolv-conf=" + resolvConf});
  return extra;
}
}  // namespace

TunnelService::TunnelService(const testsupport::TempDir& dir, const std::string& netns,
                             const std::string& resolvConf, const std::vector<std::string>& extra)
    : NamespaceService(dir, netns, tunnelArgs(dir, resolvConf, extra)) {}

}  // namespace tw::guardsvc::test
