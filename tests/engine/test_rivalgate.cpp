// The other-edition gate of a connect: asked only while disconnected; a refusal publishes
// "disconnected" with the check's message and logs its reason.
#include <gtest/gtest.h>

#include <string>

#include "brand/brand.h"
#include "engine/engine.h"
#include "engine/hubkit.h"
#include "engine/internals.h"
#include "engine/rivalgate.h"
#include "rival/rival.h"
#include "util/text.h"

namespace tw::engine {
namespace {

TEST(RivalGate, OnlyADisconnectedEngineIsRefused) {
  testing::HubKit kit;
  // The other edition's proxy points at its default port: the check's own texts.
  rival::Probes probes;
  bool pointing = true;
  probes.proxyPointsAt = [&](int64_t port) { return pointing && port == brand::Other().HTTPPort; };
  Hooks hooks;
  hooks.Rival = rival::Hook(probes);
  const std::string message = "Сначала отключите VPN в «" + brand::Other().Name +
                              "»: две программы не могут держать его одновременно";
  testing::EngineInternals::update(kit.hub, 0, [](Snapshot& s) {
    s.Conn = Conn::Connected;
    s.ActiveKey = "k";
  });
  EXPECT_FALSE(refusedByRival(kit.hub, hooks));
  EXPECT_EQ(kit.hub.Snapshot().Conn, Conn::Connected);

  testing::EngineInternals::update(kit.hub, 0, [](Snapshot& s) {
    s.Conn = Conn::Disconnected;
    s.ActiveKey = "k";
    s.Stage = "шаг";
    s.SocksPort = 1080;
  });
  ASSERT_TRUE(refusedByRival(kit.hub, hooks));
  Snapshot s = kit.hub.Snapshot();
  EXPECT_EQ(s.Conn, Conn::Disconnected);
  EXPECT_EQ(s.Error, message);
  EXPECT_EQ(s.ActiveKey, "");
  EXPECT_EQ(s.Stage, "");
  EXPECT_EQ(s.SocksPort, 0);
  EXPECT_EQ(s.Mode, kit.hub.Settings().Mode);
  EXPECT_TRUE(contains(kit.log.Text(), "Подключение отменено: системный прокси указывает на порт " +
                                           std::to_string(brand::Other().HTTPPort)));

  pointing = false;
  EXPECT_FALSE(refusedByRival(kit.hub, hooks));
  EXPECT_FALSE(refusedByRival(kit.hub, Hooks{}));
}

}  // namespace
}  // namespace tw::engine
