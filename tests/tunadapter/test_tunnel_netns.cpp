// The compatibility core's tunnel end to end: programs in the client namespace use the TUN
// interface the launcher's adapter brings up, and what they send reaches stand-ins behind real
// VMess and trojan servers in the server namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/support.h"
#include "tunadapter/tunnel_kit.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::tunadapter::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHello = "hello from behind the server";
constexpr size_t kBlock = 1 << 20;

// The n-th MiB of the big download: its number, then bytes that follow from it.
std::string block(uint64_t n) {
  std::string b(kBlock, '\0');
  uint64_t x = n * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i < kBlock; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&b[i], &x, 8);
  }
  std::memcpy(&b[0], &n, sizeof n);
  return b;
}

std::string sha256Of(uint64_t blocks) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (uint64_t n = 0; n < blocks; ++n) {
    const std::string b = block(n);
    EVP_DigestUpdate(ctx, b.data(), b.size());
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return hexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The socket address of an IPv4 or IPv6 address and port.
Address addressOf(const char* ip, uint16_t port) {
  Address a;
  if (std::string_view(ip).find(':') != std::string_view::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a6->sin6_addr);
    a.len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a4->sin_addr);
    a.len = sizeof *a4;
  }
  return a;
}

// A socket of the address's family whose reads give up after ten seconds.
UniqueFd socketFor(const Address& a, int type, int protocol = 0) {
  UniqueFd fd(::socket(a.storage.ss_family, type | SOCK_CLOEXEC, protocol));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The answer to a datagram sent from the socket, or "<nothing>".
std::string ask(int fd, const Address& to, const std::string& msg) {
  (void)::sendto(fd, msg.data(), msg.size(), 0, to.get(), to.len);
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "<nothing>";
}

class Tunnel : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    TW_REQUIRE_ROOT();
    net_ = TunnelNet::Make();
    ASSERT_TRUE(net_) << "the namespaces could not be made";
    auto st = net_->server().run([&] {
      web_ = std::make_unique<testsupport::HttpStandIn>([this](httplib::Server& s) {
        // A site waits for a slow reader as long as a real one does, not the library's five
        // seconds: on a loaded machine the programs' side can stop taking bytes for that long
        // while TCP, the adapter's included, waits out its retransmission timers, and a write
        // given up then cuts the download short for a reason that is not the tunnel's.
        s.set_write_timeout(120s);
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
          res.set_content(kHello, "text/plain");
        });
        s.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
          const uint64_t blocks = std::stoull(req.get_param_value("mib"));
          res.set_content_provider(blocks * kBlock, "application/octet-stream",
                                   [this](size_t offset, size_t, httplib::DataSink& sink) {
                                     return serveBlock(offset / kBlock, sink);
                                   });
        });
      });
    });
    ASSERT_TRUE(st.ok()) << st.error().text();
    serverPort_ = net_->startServer(GetParam(), web_->port());
    ASSERT_GT(serverPort_, 0) << net_->serverOutput();
    ASSERT_TRUE(net_->startTunnel(GetParam(), serverPort_)) << net_->coreOutput();
  }

  void TearDown() override {
    if (net_) net_->stopTunnel();
    net_.reset();
    web_.reset();
  }

  std::string url(const std::string& path) const {
    return std::string("http://") + kFar + ":" + std::to_string(web_->port()) + path;
  }

  // One MiB of the big download; how long its write waited is kept, so a download cut short
  // says whether a write failed at once (a connection cut) or after the whole wait (a stall).
  bool serveBlock(uint64_t n, httplib::DataSink& sink) {
    const std::string b = block(n);
    served_ += b.size();
    const auto started = std::chrono::steady_clock::now();
    const bool ok = sink.write(b.data(), b.size());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::lock_guard lock(writesMutex_);
    longestWrite_ = std::max(longestWrite_, waited);
    if (!ok)
      failedWrite_ =
          "block " + std::to_string(n) + ", after " + std::to_string(waited.count()) + " ms";
    return ok;
  }

  std::string writes() const {
    std::lock_guard lock(writesMutex_);
    return "longest write of a block: " + std::to_string(longestWrite_.count()) +
           " ms; failed write: " + (failedWrite_.empty() ? "none" : failedWrite_);
  }

  std::string curl(const std::string& path) {
    return OutputIn(net_->client(), {"/usr/bin/curl", "-sS", "-m", "20", url(path)});
  }

  std::unique_ptr<TunnelNet> net_;
  std::unique_ptr<testsupport::HttpStandIn> web_;
  std::atomic<uint64_t> served_{0};
  mutable std::mutex writesMutex_;
  std::chrono::milliseconds longestWrite_{0};
  std::string failedWrite_;
  int serverPort_ = 0;
};

TEST_P(Tunnel, CurlReachesTheStandInBehindTheServer) {
  const int before = web_->requests();
  EXPECT_EQ(curl("/hello"), kHello) << net_->coreOutput() << net_->serverOutput();
  EXPECT_EQ(web_->requests() - before, 1);
  // The core's own connection to the server left by the veth, marked past the interface.
  EXPECT_TRUE(contains(net_->rules(), "not from all fwmark 0x7477")) << net_->rules();
}

TEST_P(Tunnel, AGibibyteComesThroughWhole) {
  constexpr uint64_t kMiB = 1024;
  const std::string expected = sha256Of(kMiB);
  Spawned download(TunnelNet::In(net_->client(), {"/bin/sh", "-c",
                                                  "/usr/bin/curl -sS -m 280 '" +
                                                      url("/big?mib=" + std::to_string(kMiB)) +
                                                      "' | /usr/bin/sha256sum"}),
                   net_->dir().file("download.log"));
  ASSERT_TRUE(download.waitOutput(" -", 290s)) << download.output() << net_->coreOutput();
  EXPECT_EQ(download.output().substr(0, 64), expected) << download.output() << writes();
  EXPECT_EQ(served_.load(), kMiB * kBlock) << net_->coreOutput() << net_->serverOutput();
}

// The VMess server now and then takes a fresh request for a replay: its replay filter keeps
// short fingerprints, and a false match refuses the connection without a word, which a program
// sees as a connection that does not answer for a minute. Those refusals are counted from the
// server's own log; every other connection must come through, and none may go silent for another
// reason.
TEST_P(Tunnel, AThousandShortConnectionsAllComeThrough) {
  int good = 0, silent = 0;
  auto st = net_->client().run([&] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(web_->port()));
    ::inet_pton(AF_INET, kFar, &a.sin_addr);
    const std::string req =
        std::string("GET /hello HTTP/1.1\r\nHost: ") + kFar + "\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 1000; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      timeval tv{20, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      (void)!::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
      // Read to the end of the body and close: how soon the servers pass the stand-in's close on
      // is theirs to say.
      std::string resp;
      char buf[4096];
      ssize_t n;
      while (!resp.ends_with(kHello) && (n = ::read(fd.get(), buf, sizeof buf)) > 0)
        resp.append(buf, size_t(n));
      if (startsWith(resp, "HTTP/1.1 200") && resp.ends_with(kHello)) {
        ++good;
      } else if (resp.empty()) {
        ++silent;
      }
    }
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  // The server logs a refusal only once it has given up draining the connection, which comes
  // after the client has let it go: the last one may still be on its way.
  int replays = 0;
  std::string serverLog;
  (void)testsupport::WaitUntil(
      [&] {
        serverLog = net_->serverOutput();
        replays = 0;
        for (const std::string& line : split(serverLog, "\n"))
          if (contains(line, " rejected ") && contains(line, "replayed request")) ++replays;
        return replays >= silent;
      },
      30s, 100ms);
  EXPECT_EQ(silent, replays) << serverLog;
  EXPECT_EQ(good + replays, 1000) << net_->coreOutput() << serverLog;
}

// A program that ends its side as soon as it has asked, likely before the core has answered the
// adapter's request, still gets the whole answer: a half-closed connection stays open the other
// way.
TEST_P(Tunnel, AProgramThatEndsItsSideAtOnceStillGetsTheWholeAnswer) {
  std::string resp;
  auto st = net_->client().run([&] {
    const Address far = addressOf(kFar, uint16_t(web_->port()));
    UniqueFd fd = socketFor(far, SOCK_STREAM);
    if (::connect(fd.get(), far.get(), far.len) != 0) return;
    const std::string req =
        std::string("GET /hello HTTP/1.1\r\nHost: ") + kFar + "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) resp.append(buf, size_t(n));
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(startsWith(resp, "HTTP/1.1 200")) << resp << net_->coreOutput();
  EXPECT_TRUE(resp.ends_with(kHello)) << resp;
}

// Loopback connections between the adapter and the core in the client namespace: two sockets
// each, one UDP association or TCP connection.
int loopbackConnections(const TunnelNet& net) {
  const std::string out = OutputIn(net.client(), {"/usr/bin/ss", "-Htn", "state", "established",
                                                  "src", "127.0.0.1", "dst", "127.0.0.1"});
  int lines = 0;
  for (char c : out) lines += c == '\n';
  return lines;
}

TEST_P(Tunnel, DatagramsComeBackAndAFlowLastSentToALookupsPortEndsWhenQuiet) {
  std::unique_ptr<UdpEcho> echo;
  auto st = net_->server().run([&] { echo = std::make_unique<UdpEcho>(web_->port()); });
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::vector<std::string> answers;
  st = net_->client().run([&] {
    const Address far = addressOf(kFar, 9000);
    UniqueFd fd = socketFor(far, SOCK_DGRAM);
    for (const std::string msg : {"one", "two", "three"})
      answers.push_back(ask(fd.get(), far, msg));
    // Last, a datagram to a lookup's port: the flow now lives for ten quiet seconds only.
    const Address lookups = addressOf(kFar, 53);
    (void)::sendto(fd.get(), "q", 1, 0, lookups.get(), lookups.len);
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(answers, (std::vector<std::string>{"one", "two", "three"})) << net_->coreOutput();
  EXPECT_EQ(loopbackConnections(*net_), 2) << "one association for the one source port";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return loopbackConnections(*net_) == 0; }, 30s, 200ms))
      << "the quiet flow's association ends";
}

TEST_P(Tunnel, Ipv6ConnectionsAndDatagramsComeThroughAsIpv4OnesDo) {
  EXPECT_EQ(OutputIn(net_->client(), {"/usr/bin/curl", "-sS", "-g", "-m", "20",
                                      std::string("http://[") + kFar6 +
                                          "]:" + std::to_string(web_->port()) + "/hello"}),
            kHello)
      << net_->coreOutput() << net_->serverOutput();
  EXPECT_TRUE(contains(net_->rules(), "not from all fwmark 0x7477 lookup 29815"))
      << "both families' rules: " << net_->rules();

  std::unique_ptr<UdpEcho> echo;
  auto st = net_->server().run([&] { echo = std::make_unique<UdpEcho>(web_->port()); });
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::string answer;
  st = net_->client().run([&] {
    const Address far = addressOf(kFar6, 9000);
    // The kernel drops a datagram whose checksum fails, so an answer proves the adapter's.
    answer = ask(socketFor(far, SOCK_DGRAM).get(), far, "six");
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(answer, "six") << net_->coreOutput();
}

// An echo request sent into the tunnel from a raw socket; the ICMP type and code of the first
// answer that is not the request itself, or -1 when none comes.
std::pair<int, int> echoAnswer(const char* to) {
  const Address a = addressOf(to, 0);
  const bool v6 = a.storage.ss_family == AF_INET6;
  UniqueFd fd = socketFor(a, SOCK_RAW, v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
  uint8_t req[12] = {uint8_t(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  if (!v6) {
    // The kernel sums ICMPv6 itself, not ICMP.
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof req; i += 2) sum += uint32_t(req[i] << 8 | req[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    req[2] = uint8_t(~sum >> 8);
    req[3] = uint8_t(~sum);
  }
  if (::sendto(fd.get(), req, sizeof req, 0, a.get(), a.len) < 0) return {-1, -1};
  for (;;) {
    uint8_t buf[2048];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return {-1, -1};
    // An IPv4 raw socket hands over the IP header too; the kernel's own packets of the link
    // (neighbour discovery, listener reports) and the request itself are passed over.
    const size_t at = v6 ? 0 : size_t(buf[0] & 0x0f) * 4;
    if (size_t(n) < at + 2) continue;
    const int type = buf[at];
    if (type == (v6 ? 1 : 3) || type == (v6 ? 129 : 0)) return {type, buf[at + 1]};
  }
}

// Nothing can be pinged through a proxy: the program learns so at once, in both families, from
// the address it asked.
TEST_P(Tunnel, AnEchoRequestIsRefusedAtOnceAsProhibited) {
  std::pair<int, int> four, six;
  auto st = net_->client().run([&] {
    four = echoAnswer(kFar);
    six = echoAnswer(kFar6);
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(four, std::make_pair(3, 13)) << "destination unreachable, administratively prohibited";
  EXPECT_EQ(six, std::make_pair(1, 1)) << "destination unreachable, administratively prohibited";
}

// A destination that refuses: the program learns at once that nothing answers (no bytes, the
// connection ends), not by waiting out a time-out, and the adapter goes on.
TEST_P(Tunnel, ARefusedDestinationEndsTheConnectionAtOnce) {
  std::unique_ptr<testsupport::DeadPort> dead;
  auto st = net_->server().run([&] { dead = std::make_unique<testsupport::DeadPort>(); });
  ASSERT_TRUE(st.ok()) << st.error().text();
  const int refusing = net_->startServer(GetParam(), dead->port());
  ASSERT_GT(refusing, 0);
  net_->stopTunnel();
  ASSERT_TRUE(net_->startTunnel(GetParam(), refusing)) << net_->coreOutput();
  Spawned refused(
      TunnelNet::In(net_->client(), {"/usr/bin/curl", "-sS", "-m", "60", url("/hello")}),
      net_->dir().file("refused.log"));
  const int status = refused.wait(60s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0) << refused.output();
  EXPECT_NE(WEXITSTATUS(status), 28) << "curl's time-out: " << refused.output();

  EXPECT_TRUE(net_->routedIntoTunnel());
  EXPECT_EQ(net_->core()->wait(0s), -1) << "the adapter goes on: " << net_->coreOutput();
}

TEST_P(Tunnel, StoppingTheCoreTakesTheInterfaceAndItsRulesAway) {
  ASSERT_EQ(::kill(net_->core()->pid(), SIGTERM), 0);
  const int status = net_->core()->wait(10s);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_FALSE(net_->routedIntoTunnel());
  EXPECT_FALSE(net_->routedIntoTunnel(kFar6));
  EXPECT_FALSE(contains(net_->rules(), "0x7477")) << net_->rules();
  EXPECT_FALSE(contains(OutputIn(net_->client(), {"/usr/sbin/ip", "link"}), kInterface));
}

TEST_P(Tunnel, AnAdapterKilledMidTransferTakesTheCoreWithIt) {
  Spawned download(TunnelNet::In(net_->client(), {"/usr/bin/curl", "-sS", "-m", "20", "-o",
                                                  "/dev/null", url("/big?mib=4096")}),
                   net_->dir().file("download.log"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return served_ >= 16 * kBlock; }, 30s, 10ms))
      << net_->coreOutput();
  // The launcher's process is the adapter; the core is its child.
  const pid_t adapter = net_->core()->pid();
  const std::string children = tryReadFile("/proc/" + std::to_string(adapter) + "/task/" +
                                           std::to_string(adapter) + "/children")
                                   .value_or("");
  const pid_t core = pid_t(std::atoi(children.c_str()));
  ASSERT_GT(core, 0) << children;
  ASSERT_EQ(::kill(adapter, SIGKILL), 0);
  EXPECT_EQ(net_->core()->wait(10s), SIGKILL);
  auto gone = [](pid_t pid) {
    const std::string stat = tryReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    return stat.empty() || contains(stat, ") Z ");
  };
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return gone(core) &&
               !contains(OutputIn(net_->client(), {"/usr/sbin/ip", "link"}), kInterface);
      },
      10s, 20ms))
      << "the core dies with the adapter and the interface goes";
  EXPECT_NE(download.wait(30s), 0) << "the download does not pass for complete";
}

INSTANTIATE_TEST_SUITE_P(Servers, Tunnel, ::testing::Values(Protocol::VMess, Protocol::Trojan),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace tw::tunadapter::test
