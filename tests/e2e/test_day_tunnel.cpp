// The user's day in tunnel mode: the program's own executable runs as the Guard service, as
// installed, as root in the day's network. A veth leads out of it to a network of the test's own
// where the VMess server and a site behind it live; the user turns the kill switch on and picks
// "Всё, включая игры" on the page and connects. A program on the machine then reaches the site
// through the tunnel and the server, nothing leaves past the tunnel over the veth while the kill
// switch holds, and when the program is killed outright the service gives everything back once
// the grace for a lost client has run out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "e2e/day_fixture.h"
#include "guardsvc/manager.h"
#include "killswitch/reach.h"
#include "ojson/ojson.h"
#include "util/fd.h"
#include "util/text.h"

namespace tw::e2e {
namespace {

constexpr const char* kUplink = "uplink";         // the machine's end of the veth
constexpr const char* kNear = "192.0.2.1";        // its address
constexpr const char* kServerAddr = "192.0.2.2";  // the network's end, where the server listens
// The site, on the far side's loopback only: the server reaches it there, and a connection of
// the machine's own only by way of the veth.
constexpr const char* kSite = "203.0.113.5";
constexpr const char* kHello = "привет из-за сервера";
constexpr int kLeakPort = 5353;
// The service gives a lost client's kill switch and tunnel back this long after its connection
// ends; the wait for it is bounded well past that.
constexpr auto kReleaseBound = 150s;

// The network beyond the veth: the site (which notes where each request came from) and a UDP
// port that counts what arrives over the veth, both made in the far namespace.
class FarNetwork {
 public:
  FarNetwork() {
    auto made = testsupport::NetNamespace::Create();
    if (!made.ok()) {
      error_ = made.error().text();
      return;
    }
    ns_ = std::move(*made);
    const std::string name = ns_->name();
    const std::string far = "ip link set lo up && ip addr add " + std::string(kSite) +
                            "/32 dev lo && " + "ip addr add " + kServerAddr +
                            "/24 dev far && ip link set far up";
    const std::string near = std::string("ip link add ") + kUplink +
                             " type veth peer name far netns " + name + " && ip addr add " + kNear +
                             "/24 dev " + kUplink + " && ip link set " + kUplink +
                             " up && ip route replace default via " + kServerAddr;
    if (std::system(near.c_str()) != 0 || ns_->exec({"/bin/sh", "-c", far}) != 0) {
      error_ = "сеть за veth не настроена";
      return;
    }
    site_.Get("/hello", [this](const httplib::Request& q, httplib::Response& r) {
      {
        std::lock_guard lock(mu_);
        from_.push_back(q.remote_addr);
      }
      r.set_content(kHello, "text/plain; charset=utf-8");
    });
    site_.Get("/generate_204",
              [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
    Status st = ns_->run([&] {
      port_ = site_.bind_to_any_port(kSite);
      udp_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_storage a{};
      socklen_t len = 0;
      if (!killswitch::test::makeAddress(kServerAddr, kLeakPort, &a, &len) ||
          ::bind(udp_.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0)
        udp_.reset();
    });
    if (!st.ok() || port_ <= 0 || !udp_) {
      error_ = st.ok() ? "сайт за veth не слушает" : st.error().text();
      return;
    }
    thread_ = std::thread([this] { site_.listen_after_bind(); });
  }
  ~FarNetwork() {
    site_.stop();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }
  const testsupport::NetNamespace& ns() const { return *ns_; }
  std::string url(std::string_view path = "/hello") const {
    return "http://" + std::string(kSite) + ":" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  // Requests of the site that came from the address.
  int from(const std::string& address) {
    std::lock_guard lock(mu_);
    return int(std::count(from_.begin(), from_.end(), address));
  }
  // Datagrams that have reached the far end of the veth so far.
  size_t arrived() {
    char buf[512];
    for (ssize_t n; (n = ::recv(udp_.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
      got_.emplace_back(buf, size_t(n));
    return got_.size();
  }
  bool arrivedOne(const std::string& text) {
    arrived();
    return std::find(got_.begin(), got_.end(), text) != got_.end();
  }

 private:
  std::string error_;
  std::unique_ptr<testsupport::NetNamespace> ns_;  // the veth and its routes go with it
  httplib::Server site_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> from_;
  UniqueFd udp_;
  int port_ = -1;
  std::vector<std::string> got_;
};

// Datagrams sent straight out of the veth, whatever the routes say: only the kill switch stops
// them.
void sendPastTheTunnel(int n, const std::string& text = "x") {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, kUplink, socklen_t(strlen(kUplink)));
  sockaddr_storage a{};
  socklen_t len = 0;
  if (!killswitch::test::makeAddress(kServerAddr, kLeakPort, &a, &len)) return;
  for (int i = 0; i < n; ++i)
    (void)::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                   len);
}

// A program of the machine's, not one the kill switch lets out: curl, through the routes or
// bound to the veth.
std::string curl(const std::string& url, bool pastTheTunnel = false) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20"};
  if (pastTheTunnel) argv.insert(argv.end(), {"--interface", kUplink});
  argv.push_back(url);
  return testsupport::OutputOf(argv);
}

// The edition's tunnel interfaces that exist now.
std::vector<std::string> tunnelInterfaces() {
  std::vector<std::string> found;
  for (const std::string& name : {brand::Current().TunAdapter, brand::Current().TunAdapterAlt})
    if (if_nametoindex(name.c_str()) != 0) found.push_back(name);
  return found;
}

bool killSwitchTables() {
  return contains(testsupport::OutputOf({"/usr/sbin/nft", "list", "tables"}),
                  brand::Current().NftTable);
}

std::string routeToSite() {
  return testsupport::OutputOf({"/usr/sbin/ip", "route", "get", kSite});
}

class TunnelDay : public DayFixture {
 protected:
  void SetUp() override {
    DayFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    far_ = std::make_unique<FarNetwork>();
    ASSERT_TRUE(far_->error().empty()) << far_->error();
    vmessConfig_ = servers_.file("server.json");
    servers_.write("server.json", testsupport::LoopbackVmessConfig(vmessPort_, true, kServerAddr));
    server_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", far_->ns().name(),
                                 "/usr/bin/v2ray", "-config", vmessConfig_});
    ASSERT_TRUE(WaitUntil([&] { return contains(server_->output(), "started"); }, kBound, 50ms))
        << server_->output();
    startService();
  }

  void TearDown() override {
    DayFixture::TearDown();
    if (!HasFailure()) return;
    std::printf("[день] журнал службы:\n%s\n", serviceLog().c_str());
  }

  // The program's own executable as the service, as installed: its socket, program folder and
  // resolver settings are folders and a file of the test's, bound where the installed service
  // keeps them in a mount namespace of its own; its network is the day's. The driver and the
  // program run with the same socket folder over /run, so the program finds the service where it
  // looks for it and nothing of the machine's own /run is touched.
  void startService() {
    for (const char* d : {"run", "data"}) std::filesystem::create_directories(guard_.file(d));
    std::filesystem::create_directories(guard_.file("opt") + guardDir().substr(4));
    guard_.write("resolv.conf", kResolvConf);
    const std::string script =
        "set -e\nmount --bind " + guard_.file("run") + " /run\nmount --bind " + guard_.file("opt") +
        " /opt\nmount --bind " + guard_.file("resolv.conf") +
        " /etc/resolv.conf\nexport TARNWICK_DATA_DIR=" + guard_.file("data") +
        "\nexec \"$0\" --guard-service\n";
    service_ = std::make_unique<guardsvc::test::FakeServiceManager>(
        std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private",
                                 "/bin/sh", "-c", script, dayProgram()},
        guard_.file("notify"));
    ASSERT_TRUE(service_->waitReady()) << serviceLog();
    driverWrap_ = {"/usr/bin/unshare",
                   "--mount",
                   "--propagation",
                   "private",
                   "/bin/sh",
                   "-c",
                   "mount --bind \"$0\" /run && exec \"$@\"",
                   guard_.file("run")};
  }

  static std::string guardDir() { return brand::Current().GuardDir; }
  std::string serviceLog() const {
    return tryReadFile(guard_.file("opt") + guardDir().substr(4) + "/guard.log").value_or("");
  }

  const std::string kResolvConf = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";
  testsupport::TempDir guard_;
  std::unique_ptr<FarNetwork> far_;
  const int vmessPort_ = testsupport::FreeLoopbackPort();
  std::string vmessConfig_;
  std::unique_ptr<testsupport::ChildProcess> server_;
  std::unique_ptr<guardsvc::test::FakeServiceManager> service_;
};

TEST_F(TunnelDay, TunnelModeAndTheKillSwitchThroughThePageAndAllGivenBackWhenTheProgramIsKilled) {
  panel_.serve("/sub", {200,
                        testsupport::LoopbackVmessLink("Таллин", vmessPort_, kServerAddr) + "\n",
                        {{"profile-title", "Мой VPN"}}});
  // Unarmed, the veth carries what is sent past the tunnel, and curl bound to it reaches the
  // site from the machine's own address.
  sendPastTheTunnel(1);
  ASSERT_TRUE(WaitUntil([&] { return far_->arrived() == 1; }, kBound, 20ms));
  ASSERT_EQ(curl(far_->url(), true), kHello);
  ASSERT_EQ(far_->from(kNear), 1);

  ASSERT_TRUE(launch(dayProgram()));
  ASSERT_TRUE(waitPage("return !!document.querySelector('[data-test=\"big-button\"]');"));
  ASSERT_NO_FATAL_FAILURE(setCheckUrl(far_->url("/generate_204")));
  ASSERT_NO_FATAL_FAILURE(addSubscription(panel_.url("/sub"), 1));
  // The service is seen: the page's status of it says installed and usable.
  auto status = wd_->runAsync(
      "const done = arguments[arguments.length - 1];"
      "window.twHost.invoke('GuardStatus', []).then((g) => done(JSON.stringify(g)),"
      " (e) => done(String(e)));");
  ASSERT_TRUE(status.ok() && status->isString()) << (status.ok() ? "" : status.error().text());
  EXPECT_TRUE(contains(status->asString(), "\"installed\":true") &&
              contains(status->asString(), "\"compatible\":true"))
      << status->asString() << "\n"
      << serviceLog();
  record("tunnel-guard-seen");

  // The kill switch on in the settings, then the mode on the home view, with its question.
  clickCss(".bar-button.text");
  clickCss("button[role=\"switch\"][aria-label=\"Интернет только через VPN\"]");
  EXPECT_TRUE(waitPage(
      "return document.querySelector('button[role=\"switch\"][aria-label=\"Интернет только через "
      "VPN\"]')?.getAttribute('aria-checked') === 'true';"));
  clickCss(".bar-button.text");
  clickText("[data-test=\"mode\"] .mode-button", "браузеры и программы");
  clickText(".mode-item", "Всё, включая игры");
  clickText("button", "Переключить");
  ASSERT_TRUE(waitPage(
      "return document.querySelector('[data-test=\"mode\"]').textContent.includes('всё, включая "
      "игры');"));
  record("tunnel-mode-chosen");

  // Connected: the default route leads into the service's interface, and curl reaches the site
  // by way of the server, which says what it carried.
  clickCss("[data-test=\"big-button\"]");
  ASSERT_TRUE(WaitUntil([&] { return !activeKey().empty(); }, kBound, 100ms)) << bodyText() << "\n"
                                                                              << serviceLog();
  ASSERT_FALSE(tunnelInterfaces().empty()) << serviceLog();
  EXPECT_TRUE(contains(routeToSite(), "dev " + tunnelInterfaces()[0])) << routeToSite();
  EXPECT_TRUE(killSwitchTables());
  EXPECT_EQ(curl(far_->url()), kHello) << serviceLog();
  EXPECT_EQ(far_->from(kSite), 1) << "the site was reached other than through the server";
  EXPECT_TRUE(contains(server_->output(), std::string(kSite) + ":" + std::to_string(far_->port())))
      << server_->output();
  record("tunnel-connected");

  // Armed: nothing leaves past the tunnel. The datagrams would cross the veth before the
  // tunnel's own request does, so the count after it holds them all.
  sendPastTheTunnel(20);
  EXPECT_NE(curl(far_->url(), true), kHello);
  EXPECT_EQ(curl(far_->url()), kHello);
  EXPECT_EQ(far_->arrived(), 1u) << "a datagram got past the kill switch";
  EXPECT_EQ(far_->from(kNear), 1) << "a connection got past the kill switch";
  EXPECT_NE(tryReadFile(guard_.file("resolv.conf")).value_or(""), kResolvConf)
      << "the resolver is not pointed into the tunnel";

  // The program is killed outright: its connection to the service ends without a word. While the
  // service still holds the kill switch nothing gets past it; after the grace it gives back the
  // tunnel, the rules and the resolver, and the veth carries again.
  const pid_t service = service_->pid();
  ASSERT_EQ(::kill(program_, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(program_); }, kBound, 20ms));
  // A datagram sent while the rules are still there must not get out; whether they were is read
  // after it went.
  sendPastTheTunnel(1);
  const bool heldMeanwhile = killSwitchTables();
  ASSERT_TRUE(WaitUntil([&] { return tunnelInterfaces().empty() && !killSwitchTables(); },
                        kReleaseBound, 200ms))
      << serviceLog();
  EXPECT_TRUE(contains(routeToSite(), std::string("dev ") + kUplink)) << routeToSite();
  EXPECT_EQ(tryReadFile(guard_.file("resolv.conf")).value_or(""), kResolvConf);
  // What got past the kill switch at any time arrives before this one: the count holds the
  // first unarmed datagram, the one of the grace when the rules had gone by then, and this.
  sendPastTheTunnel(1, "released");
  EXPECT_TRUE(WaitUntil([&] { return far_->arrivedOne("released"); }, kBound, 20ms))
      << "released, the veth carries again";
  EXPECT_EQ(far_->arrived(), heldMeanwhile ? 2u : 3u) << "a datagram got past the kill switch";
  EXPECT_EQ(curl(far_->url(), true), kHello);
  EXPECT_EQ(service_->pid(), service) << "the service went down with the program";
  EXPECT_EQ(service_->starts(), 1);
  record("tunnel-program-killed");
}

}  // namespace
}  // namespace tw::e2e
