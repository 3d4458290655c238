// The watchdog with the compatibility core against two real v2ray VMess servers on loopback:
// the server of the connection is killed mid-connection and the watchdog, through the session's
// steps, moves the connection to the other one. The waits run on the manual clock, moved to each
// wake-up as soon as something sleeps; the failover is timed with the real clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/hubkit.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session_fixture.h"
#include "engine/watchdog_fixture.h"
#include "routes/catalog.h"
#include "support/loopback_vmess.h"
#include "support/support.h"
#include "util/http.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

class VmessServer {
 public:
  explicit VmessServer(const testsupport::TempDir& dir, const std::string& name)
      : port_(testsupport::FreeLoopbackPort()) {
    dir.write(name + ".json", testsupport::LoopbackVmessConfig(port_));
    proc_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/bin/v2ray", "-config", dir.file(name + ".json")});
  }
  bool up() const { return proc_->started() && testsupport::WaitPort(port_, 10s); }
  void kill() { proc_->stop(); }
  model::ServerConfig server(const std::string& name) const {
    return testsupport::LoopbackVmessServer(name, port_);
  }

 private:
  int port_;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

class WatchdogCoreTest : public testing::WatchdogTest {
 protected:
  void SetUp() override {
    WatchdogTest::SetUp();
    coreFiles_ = &compatFiles_;
    opts_ = WatchOptions{};  // the shipped time-outs
    // By name, as a site outside: the configuration sends loopback addresses direct.
    outside_.byName();
    endpoints_.checkPage = outside_.url("/check");
    build_ = [this](int64_t socks, int64_t http, int64_t metrics,
                    const indexed& server) -> Result<std::string> {
      pipeline::Sources src;
      src.packs = std::make_shared<const routes::PackList>();
      auto built =
          pipeline::buildConfig(*server.server, hub_.Settings(), {socks, http, metrics}, src);
      if (!built.ok()) return built.error();
      return built->text;
    };
  }
  void TearDown() override {
    pump_.reset();  // the clock stops before the capabilities shut down
    WatchdogTest::TearDown();
  }
  // Moves the manual clock to the next wake-up whenever something sleeps on it.
  void pump() { pump_.emplace(clock_.manual()); }
  bool reaches(const testsupport::HttpStandIn& site) {
    http::Options o;
    o.socksPort = static_cast<int>(hub_.Snapshot().SocksPort);
    o.timeout = 10s;
    auto r = http::Client(o).get(testing::hangGuard(),
                                 "http://localhost:" + std::to_string(site.port()) + "/hello");
    return r.ok() && r->body == "привет";
  }

  core::MemoryBundle compatBundle_ = testsupport::CompatCoreBundle();
  core::Files compatFiles_{data_.path() + "/compat", compatBundle_};
  std::optional<testing::ClockPump> pump_;
};

TEST_F(WatchdogCoreTest, AKilledServerIsLeftForTheLiveOne) {
  VmessServer a(data_, "a"), b(data_, "b");
  ASSERT_TRUE(a.up());
  ASSERT_TRUE(b.up());
  testsupport::HttpStandIn site([](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("привет", "text/plain");
    });
  });
  serverList({a.server("A"), b.server("B")});
  pump();
  connect("A");
  ASSERT_TRUE(reaches(site)) << "through A";

  a.kill();
  ASSERT_TRUE(waitUntil([&] {
    Snapshot s = hub_.Snapshot();
    return s.Conn == Conn::Connected && s.ActiveKey == key("B");
  })) << log_.Text();
  EXPECT_TRUE(logged("Сторож: проверка через сервер не прошла"));
  EXPECT_TRUE(logged("Сторож: ищем рабочий сервер на замену"));
  EXPECT_TRUE(waitUntil([&] { return called("fallbackFrom"); }));
  EXPECT_TRUE(reaches(site)) << "through B";
}

}  // namespace
}  // namespace tw::engine
