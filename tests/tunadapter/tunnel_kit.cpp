/*
 * Starts real proxy servers and a tunnel core in two network namespaces and reports when traffic
 * can flow. Make builds the namespaces, the veth and the certificate; startServer then gives the
 * port that startTunnel needs for the client's configuration. Both sides' JSON is built from the
 * same credentials and streamOf, so a change to one side usually needs the matching change on the
 * other. Readiness is judged by polling, on log text and, for the tunnel, also on the kernel's
 * routes.
 */
#include "tunadapter/tunnel_kit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/file.h"
#include "util/preexec.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::tunadapter::test {

namespace {

using namespace std::chrono_literals;

// The server and client configurations both take these, and a mismatch would make the server
// refuse the client.
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "tunnel-secret";

std::string ipTool() {
  return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
}

// The quotes keep each argument whole through the shell that system starts, so no argument may
// itself contain a single quote. Only exit status 0 counts as success.
bool run(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += "'" + a + "' ";
  return std::system(line.c_str()) == 0;
}

// VMess runs over plain TCP, whichever side asks. For trojan the server side names the certificate
// files in certs, while the client side gives only the name to verify, which has to match the
// certificate.
std::string streamOf(Protocol p, bool server, const std::string& certs) {
  if (p == Protocol::VMess) return R"({"network":"tcp"})";
  if (server)
    return R"({"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
           certs + R"(/cert.pem","keyFile":")" + certs + R"(/key.pem"}]}})";
  return R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost"}})";
}

}  // namespace

// The text goes into the configurations as the protocol field, so it must be the core's own
// spelling.
const char* Name(Protocol p) {
  return p == Protocol::VMess ? "vmess" : "trojan";
}

Spawned::Spawned(const std::vector<std::string>& argv, const std::string& logFile,
                 const EnvVars& env)
    : log_(logFile) {
  // Everything the child needs is made here: between fork and exec a child of a process with
  // threads may only make async-signal-safe calls, and neither an allocation nor putenv is one.
  std::vector<std::string> args = argv, vars = EnvironmentWith(env);
  // These point into args and vars, which therefore have to stay alive and unchanged until execve.
  const std::vector<char*> raw = PointersOf(args), environment = PointersOf(vars);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(raw[0], raw.data(), environment.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
}

Spawned::~Spawned() {
  // A failed fork leaves -1 here, and kill with -1 would signal every process it may reach. The
  // pid is signalled as well as the group because the child may not have reached setpgid yet.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    if (wait(5s) < 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
}

std::string Spawned::output() const {
  // An unreadable file counts as empty output, as when the child has not created it yet.
  return tryReadFile(log_).value_or("");
}

bool Spawned::waitOutput(const std::string& part, std::chrono::seconds limit) const {
  return testsupport::WaitUntil([&] { return contains(output(), part); }, limit, 20ms);
}

int Spawned::wait(std::chrono::seconds limit) {
  if (reaped_) return 0;
  int status = -1;
  // With WNOHANG, waitpid gives 0 while the child runs, so only the pid itself ends the polling.
  // The status is encoded: an exit code of 127 arrives as 127 * 256 = 32512.
  const bool done = testsupport::WaitUntil(
      [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit, 10ms);
  if (!done) return -1;
  // From here the kernel may give the pid to another process, so the destructor must not signal
  // it.
  reaped_ = true;
  return status;
}

std::unique_ptr<TunnelNet> TunnelNet::Make() {
  if (!testsupport::IsRoot()) return nullptr;
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<TunnelNet> net(new TunnelNet());
  auto c = testsupport::NetNamespace::Create();
  auto s = testsupport::NetNamespace::Create();
  if (!c.ok() || !s.ok()) return nullptr;
  net->client_ = std::move(*c);
  net->server_ = std::move(*s);
  // Four bytes give eight hex digits, so a name such as tva plus the suffix has 11 characters,
  // within Linux's limit of 15 for interface names.
  const std::string suffix = hexEncode(randomBytes(4));
  const std::string a = "tva" + suffix, b = "tvb" + suffix;
  const std::string ip = ipTool();
  const std::string cn = net->client_->name(), sn = net->server_->name();
  // The order matters: a default route is accepted only once its gateway is reachable through an
  // interface that is up and has an address. With nodad the IPv6 addresses are usable at once,
  // without waiting for duplicate address detection.
  const bool ok =
      run({ip, "link", "add", a, "netns", cn, "type", "veth", "peer", "name", b, "netns", sn}) &&
      run({ip, "-n", cn, "link", "set", "lo", "up"}) &&
      run({ip, "-n", sn, "link", "set", "lo", "up"}) &&
      run({ip, "-n", cn, "addr", "add", "192.0.2.1/24", "dev", a}) &&
      run({ip, "-n", sn, "addr", "add", std::string(kServerAddress) + "/24", "dev", b}) &&
      run({ip, "-n", cn, "link", "set", a, "up"}) && run({ip, "-n", sn, "link", "set", b, "up"}) &&
      run({ip, "-n", cn, "route", "add", "default", "via", kServerAddress}) &&
      run({ip, "-n", cn, "addr", "add", "fd77:7477::1/64", "dev", a, "nodad"}) &&
      run({ip, "-n", sn, "addr", "add", std::string(kServerAddress6) + "/64", "dev", b, "nodad"}) &&
      run({ip, "-n", cn, "-6", "route", "add", "default", "via", kServerAddress6});
  if (!ok || !testsupport::MakeLocalhostCert(net->dir_)) return nullptr;
  return net;
}

TunnelNet::~TunnelNet() {
  // The core goes before the servers it connects to, and both before the namespaces they run in.
  core_.reset();
  servers_.clear();
}

std::vector<std::string> TunnelNet::In(const testsupport::NetNamespace& ns,
                                       std::vector<std::string> argv) {
  std::vector<std::string> full = {ipTool(), "netns", "exec", ns.name()};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

int TunnelNet::startServer(Protocol p, int redirectPort) {
  // The number is used up even if the start fails, so a later server never shares a port or
  // configuration file: 10086, then 10087. Failure returns 0.
  const int port = nextPort_++;
  const std::string settings =
      p == Protocol::VMess ? R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":0}]})"
                           : R"({"clients":[{"password":")" + std::string(kPassword) + R"("}]})";
  const std::string config =
      R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"::","port":)" + std::to_string(port) +
      R"(,"protocol":")" + Name(p) + R"(","settings":)" + settings + R"(,"streamSettings":)" +
      streamOf(p, true, dir_.path()) +
      R"(}],"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" +
      std::to_string(redirectPort) + R"("}}]})";
  const std::string file = "server-" + std::to_string(port) + ".json";
  dir_.write(file, config);
  auto srv = std::make_unique<testsupport::ChildProcess>(
      In(*server_, {"/usr/bin/v2ray", "-config", dir_.file(file)}));
  if (!srv->started() || !srv->waitOutput("started", 10s)) return 0;
  servers_.push_back(std::move(srv));
  return port;
}

std::string TunnelNet::serverOutput() const {
  std::string out;
  for (const auto& s : servers_) out += s->output();
  return out;
}

std::string TunnelNet::config(Protocol p, int serverPort, const std::string& name,
                              int socksPort) const {
  const std::string user = p == Protocol::VMess
                               ? R"({"vnext":[{"address":")" + std::string(kServerAddress) +
                                     R"(","port":)" + std::to_string(serverPort) +
                                     R"(,"users":[{"id":")" + kUUID + R"(","alterId":0}]}]})"
                               : R"({"servers":[{"address":")" + std::string(kServerAddress6) +
                                     R"(","port":)" + std::to_string(serverPort) +
                                     R"(,"password":")" + kPassword + R"("}]})";
  return R"({"log":{"loglevel":"warning"},"inbounds":[)"
         R"({"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
         std::to_string(socksPort) +
         R"(,"settings":{"udp":true}},)"
         R"({"tag":"tarnwick-tun","protocol":"tun","port":0,"settings":{"name":")" +
         name + R"(","mtu":9000,"gateway":["172.19.77.1/30","fdfe:dcba:9876::1/126"],"dns":[")" +
         kTunDns +
         R"("],"autoSystemRoutingTable":["0.0.0.0/0","::/0"],"autoOutboundsInterface":"auto"},)"
         R"("sniffing":{"enabled":true,"destOverride":["http","tls"],"routeOnly":true}}],)"
         R"("outbounds":[{"tag":"proxy","protocol":")" +
         Name(p) + R"(","settings":)" + user + R"(,"streamSettings":)" +
         streamOf(p, false, dir_.path()) +
         R"(},{"tag":"tarnwick-dns","protocol":"dns"},{"tag":"block","protocol":"blackhole"}],)"
         R"("routing":{"rules":[{"type":"field","inboundTag":["tarnwick-tun"],"port":"53","outboundTag":"tarnwick-dns"}]},)"
         R"("dns":{"servers":[")" +
         std::string(kServerAddress) + R"("]}})";
}

bool TunnelNet::startTunnel(Protocol p, int serverPort) {
  const std::string config = this->config(p, serverPort, kInterface, 10808);
  dir_.write("client.json", config);
  // Call stopTunnel before starting again: the new process is launched before the assignment
  // destroys the old one, and both would want the same interface, port and log. SSL_CERT_FILE
  // makes the core accept the test certificate as a root.
  core_ = std::make_unique<Spawned>(
      In(*client_, {testsupport::CompatCoreDir() + "/xray", "run", "-c", dir_.file("client.json")}),
      dir_.file("core.log"), EnvVars{{"SSL_CERT_FILE", dir_.file("cert.pem")}});
  // The two waits follow each other, so this can take up to 30 seconds. On failure the core is
  // kept, and its output can still be read.
  return core_->waitOutput("started", 15s) &&
         testsupport::WaitUntil([&] { return routedIntoTunnel() && routedIntoTunnel(kFar6); }, 15s,
                                20ms);
}

bool TunnelNet::routedIntoTunnel(const char* far) const {
  return contains(OutputIn(*client_, {ipTool(), "route", "get", far}),
                  std::string("dev ") + kInterface);
}

std::string TunnelNet::rules() const {
  return OutputIn(*client_, {ipTool(), "-4", "rule"}) +
         OutputIn(*client_, {ipTool(), "-6", "rule"});
}

UdpEcho::UdpEcho(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  thread_ = std::thread([this] {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop see stop_ within about 50 ms even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is a valid length, so an empty datagram is echoed too.
      if (n >= 0) (void)::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  // The thread must have ended before the socket is closed, or it could poll a descriptor number
  // already reused elsewhere.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string OutputIn(const testsupport::NetNamespace& ns, const std::vector<std::string>& argv) {
  return testsupport::OutputOf(TunnelNet::In(ns, argv));
}

}  // namespace tw::tunadapter::test
