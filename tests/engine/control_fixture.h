// A Control on a real hub with the test core as the connection's core, the Guard double, and
// the desktop's proxy settings kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/files.h"
#include "engine/control.h"
#include "engine/doubles.h"
#include "engine/hub.h"
#include "engine/log.h"
#include "store/store.h"
#include "support/support.h"
#include "sysproxy/fixture.h"
#include "util/clock.h"

namespace tw::engine::testing {

// A test-core configuration for the ports; the server's name, when it is a JSON object, is the
// test core's faults.
inline std::string TestCoreConfig(int64_t socks, int64_t http, int64_t metrics,
                                  const std::string& faults = "{}") {
  auto port = [](int64_t p) { return std::to_string(p); };
  return R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
         port(socks) + R"(},{"tag":"http-in","protocol":"http","listen":"127.0.0.1","port":)" +
         port(http) +
         R"(}],"outbounds":[{"tag":"direct","protocol":"freedom"}],"metrics":{"tag":"tarnwick-metrics","listen":"127.0.0.1:)" +
         port(metrics) + R"("},"testcore":)" + faults + "}";
}

// The name is pasted unquoted after "testcore": by TestCoreConfig, so the default "{}" yields a
// valid document with no faults set. Another name has to be a JSON value itself, except "broken",
// which ControlTest's builder turns into an error.
inline indexed Server(std::string key, std::string name = "{}") {
  model::ServerConfig s;
  s.Name = std::move(name);
  s.Address = "127.0.0.1";
  return entryOf(nullptr, std::move(s), std::move(key));
}

// Members are built in the order they are declared and destroyed in reverse, and later ones hold
// references to earlier ones, so the order matters. A test calls make() before it uses the
// Control.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the SOCKS port is asked for; HTTP takes the next number, so 40000 gives 40001.
    int64_t socks = testsupport::FreeLoopbackPort();
    hub_.UpdateSettings([&](store::Settings& s) {
      s.Mode = "proxy";
      s.SocksPort = socks;
      s.HTTPPort = socks + 1;
    });
    proxy_.state = sysproxy::testing::UsersManualProxy();
    // What the sink recorded up to here is dropped, so a test sees only its own events.
    sink_.clear();
  }
  // Sets both values: leaving out the second argument turns the kill switch off.
  void mode(const std::string& m, bool killSwitch = false) {
    hub_.UpdateSettings([&](store::Settings& s) {
      s.Mode = m;
      s.KillSwitch = killSwitch;
    });
  }
  bool logged(const std::string& part) const { return log_.Text().find(part) != std::string::npos; }

  testsupport::TempDir data_;
  // Must stand after data_, whose path it takes, and before store_, so that the store opens with
  // the variable already set.
  testsupport::ScopedEnv dataDir_{"TARNWICK_DATA_DIR", data_.path()};
  std::unique_ptr<store::Store> store_ = store::Store::Open();
  RecordingSink sink_;
  Log log_{""};
  ManualClock clock_;
  Hub hub_{*store_, sink_.sink(), log_, clock_};
  Hooks hooks_;
  core::MemoryBundle bundle_ = testsupport::TestCoreBundle();
  core::Files files_{data_.path() + "/core", bundle_};
  std::shared_ptr<FakeGuard> guard_ = std::make_shared<FakeGuard>();
  sysproxy::testing::MemorySettings proxy_;
  sysproxy::testing::CountingNets nets_;
  std::atomic<int> builds_{0};
  TestConfigs configs_{[this](int64_t socks, int64_t http, int64_t metrics,
                              const indexed& server) -> Result<std::string> {
    // Counted before the name is looked at, so a build that fails counts too.
    ++builds_;
    if (server.server->Name == "broken") return Error("сервер без адреса");
    return TestCoreConfig(socks, http, metrics, server.server->Name);
  }};
  QuietObserver observer_;
  std::unique_ptr<Control> control_;

  // On a second call the new Control is built before the old one is destroyed.
  Control& make(std::shared_ptr<Guard> guard) {
    control_ = std::make_unique<Control>(hub_, hooks_, &files_, std::move(guard), proxy_,
                                         nets_.nets(), data_.path(), configs_, observer_);
    return *control_;
  }
  Control& make() { return make(guard_); }
  void TearDown() override {
    // Empty when the test made no Control. The shutdown runs while the hub, files and proxy
    // settings it refers to still exist.
    if (control_) control_->shutdown();
  }
};

}  // namespace tw::engine::testing
