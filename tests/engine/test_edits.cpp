// The named edits of the state, each on a state with every field set, the state's payload, and
// the automatic choice's judgement with the return's test of a usable answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/anchor.h"
#include "engine/autopick.h"
#include "engine/edits.h"
#include "engine/stages.h"
#include "support/random_record.h"
#include "util/text.h"

namespace tw::engine {
namespace {

// Conn is Connected because LatencyMeasured, ExitFound and ShakyMark change nothing in other
// states, and each value differs from its default so that a wrongly cleared or kept field shows in
// a comparison.
Snapshot full() {
  Snapshot s;
  s.Conn = Conn::Connected;
  s.Stage = "шаг";
  s.Error = "ошибка";
  s.ActiveKey = "k";
  s.ActiveName = "Сервер";
  s.FellBackFrom = "Выбранный";
  s.Shaky = true;
  s.ConnectedAt = 5;
  s.PingMs = 40;
  s.Exit = probe::ExitInfo{"203.0.113.7", "DE", "Берлин"};
  s.KillSwitchOn = true;
  s.TunFailed = true;
  s.TunUp = true;
  s.Fatal = true;
  s.Mode = "tun";
  // The two ports differ, so a swap of them would show in the payload text.
  s.HTTPPort = 2;
  s.SocksPort = 1;
  return s;
}

// Takes the state by value and edits that copy, so one starting state can serve several checks,
// and returns it whole for comparison with a complete expected Snapshot.
Snapshot applied(Snapshot s, const StateEdit& e) {
  apply(s, e);
  return s;
}

// Fields as a connect or failure leaves them: conn, stage and error, the mode kept, the rest
// cleared.
Snapshot opened(Conn conn, std::string stage, std::string error) {
  // Starting from a default Snapshot is what stands for "cleared": a field not set below is
  // expected at its default.
  Snapshot s;
  s.Conn = conn;
  s.Stage = std::move(stage);
  s.Error = std::move(error);
  // The same mode as in full(), since these edits are expected to carry it over from the state
  // they start with.
  s.Mode = "tun";
  return s;
}

// Each row applies one edit to a new full() and compares the whole record, so a field the edit
// should have left alone counts as much as the one it sets.
TEST(StateEdits, EachEventSetsExactlyItsFields) {
  struct Case {
    const char* name;
    StateEdit edit;
    Snapshot want;
  };
  // Without the automatic choice just three fields change and the last server's details remain;
  // the automatic variant in the table clears all but the mode.
  Snapshot noServer = full();
  noServer.Conn = Conn::Disconnected;
  noServer.Stage.clear();
  noServer.Error = stages::kNoServer;
  // A kill switch still on stays on through a failure and a disconnect, with its error.
  Snapshot failed = opened(Conn::Disconnected, "", "ошибка");
  // Failed keeps TunFailed, while Disconnected, expected below, drops it. Its own message does not
  // appear here either, because an error was already shown.
  failed.TunFailed = true;
  failed.KillSwitchOn = true;
  Snapshot disconnected = opened(Conn::Disconnected, "", "ошибка");
  disconnected.KillSwitchOn = true;
  // The server, ports and connect time stay while the disconnect is under way; they go with the
  // later Disconnected edit.
  Snapshot disconnecting = full();
  disconnecting.Conn = Conn::Disconnecting;
  disconnecting.Stage.clear();
  disconnecting.Error.clear();
  Snapshot stopped = full();
  // EverythingStopped without a text lowers both flags and leaves the shown error as it is.
  stopped.KillSwitchOn = stopped.TunUp = false;
  Snapshot kept = full();
  // Given a text, the same edit leaves the kill switch on, lowers only TunUp and replaces the
  // shown error with the text.
  kept.TunUp = false;
  kept.Error = "не снять";
  Snapshot guardFailed = full();
  // The edit is given the text in lower case; its first letter, a two-byte Cyrillic one, is
  // expected raised.
  guardFailed.Error = "Не удалось";
  Snapshot restarted = full();
  // The edit also carries the time 99, but ConnectedAt is expected to stay 5, because a time
  // already set is kept. FellBackFrom stays too, as it names another server than the one now
  // active.
  restarted.Stage.clear();
  restarted.Error.clear();
  restarted.ActiveKey = "k2";
  restarted.ActiveName = "Другой";
  // Built on the restarted state because a checked connection changes the same fields and, beyond
  // them, clears the warning flags and the old exit and stores the new ping.
  Snapshot connected = restarted;
  connected.Shaky = connected.TunFailed = connected.Fatal = false;
  connected.PingMs = 12;
  connected.Exit.reset();
  const std::vector<Case> cases = {
      {"no server", edits::NoServer{}, noServer},
      {"no server, automatic", edits::NoServerAuto{},
       opened(Conn::Disconnected, "", stages::kNoServer)},
      {"connecting", edits::Connecting{}, opened(Conn::Connecting, stages::kPreparing, "")},
      {"connecting, automatic", edits::ConnectingAuto{},
       opened(Conn::Connecting, stages::kCheckingServers, "")},
      {"other edition", edits::OtherEditionHolds{"занято"},
       opened(Conn::Disconnected, "", "занято")},
      {"failed keeps the shown error and TunFailed", edits::Failed{"сообщение"}, failed},
      {"disconnecting", edits::Disconnecting{}, disconnecting},
      {"disconnected", edits::Disconnected{}, disconnected},
      {"everything stopped", edits::EverythingStopped{}, stopped},
      {"stopped, the kill switch kept", edits::EverythingStopped{"не снять"}, kept},
      {"guard failure", edits::ProtectFailure{"не удалось"}, guardFailed},
      {"restarted", edits::RestartedWithoutCheck{"k2", "Другой", 99}, restarted},
      {"connected", edits::Connected{"k2", "Другой", 12, 99}, connected},
  };
  for (const auto& c : cases) EXPECT_EQ(applied(full(), c.edit), c.want) << c.name;
  Snapshot released = full();
  // The row above kept the error because the kill switch was on; with it off, the same edit must
  // drop the error as well.
  released.KillSwitchOn = false;
  EXPECT_EQ(applied(released, edits::Disconnected{}), opened(Conn::Disconnected, "", ""))
      << "with the kill switch released a disconnect clears everything but the mode";
}

TEST(StateEdits, TheEdgesOfTheConnectedEdits) {
  Snapshot none;
  Snapshot s = applied(none, edits::Failed{"сообщение"});
  EXPECT_EQ(s.Error, "сообщение") << "without an error shown the message is";
  // The default state has no connect time, so the 99 is taken here, unlike in the table above
  // where 5 was already set.
  s = applied(none, edits::Connected{"k", "Выбранный", 7, 99});
  EXPECT_EQ(s.ConnectedAt, 99);
  Snapshot fellBack = full();
  fellBack.FellBackFrom = "Выбранный";
  EXPECT_EQ(applied(fellBack, edits::Connected{"k", "Выбранный", 7, 99}).FellBackFrom, "")
      << "cleared when it names the server just connected";
  // Both edits carry the key "k" and differ in the name alone, so it is the name that decides
  // whether the mark is cleared.
  EXPECT_EQ(applied(fellBack, edits::Connected{"k", "Другой", 7, 99}).FellBackFrom, "Выбранный");
  // Only while connected.
  Snapshot connecting = opened(Conn::Connecting, "шаг", "");
  // Results that arrive while the state is still Connecting must leave it untouched, so the whole
  // record is compared and not just the field each edit would set.
  for (const StateEdit& e :
       std::vector<StateEdit>{edits::ExitFound{{"1.2.3.4", "", ""}}, edits::LatencyMeasured{5},
                              edits::ShakyMark{true}})
    EXPECT_EQ(applied(connecting, e), connecting);
  EXPECT_EQ(applied(full(), edits::LatencyMeasured{5}).PingMs, 5);
  EXPECT_EQ(applied(full(), edits::TunnelFailure{"текст"}).Error, "текст");
  EXPECT_EQ(applied(full(), edits::CoreStarted{7, 8, false}).TunUp, true) << "left as it was";
  // True raises TunUp from its default, while the false above did not lower it: this edit can set
  // the flag but not clear it.
  EXPECT_EQ(applied(none, edits::CoreStarted{7, 8, true}).TunUp, true);
}

// ---- the automatic choice ---------------------------------------------------------------

std::shared_ptr<const model::Subscription> sub(const std::string& url) {
  // Each call makes a new subscription object, so servers of one address in these tests share the
  // text of the address and not the object.
  auto s = std::make_shared<model::Subscription>();
  s->URL = url;
  return s;
}

// With xdns set the server also gets a raw configuration, here an empty object, next to the flag.
indexed server(const std::string& key, const std::string& url,
               const std::string& protocol = "VLESS", bool xdns = false) {
  model::ServerConfig s;
  s.Protocol = protocol;
  s.RawXrayConfig = xdns ? "{}" : "";
  s.RawUsesXdns = xdns;
  return entryOf(sub(url), std::move(s), key);
}

// The default jitter of -1 stays under the jitter limits, so a case that names none is judged by
// its time alone.
candidate answer(const indexed& it, int64_t ms, int64_t jitter = -1) {
  return candidate{it, PingResult{ms, jitter, "", false, 0, "", "", ""}};
}

// Keeps the order of the list, which lets the tests check ranking as well as membership.
std::vector<std::string> keys(const std::vector<indexed>& list) {
  std::vector<std::string> out;
  for (const auto& it : list) out.push_back(it.key);
  return out;
}

// The "state" payload as the interface and the tray read it: every member but the fatal flag, in
// field order, read back whole.
TEST(StatePayload, EveryMemberButFatalInOrderAndBack) {
  const std::string text = ojson::Encode(ToJson(full())).value();
  EXPECT_EQ(text,
            R"({"conn":"connected","stage":"шаг","error":"ошибка","activeKey":"k",)"
            R"("activeName":"Сервер","fellBackFrom":"Выбранный","shaky":true,"connectedAt":5,)"
            R"("pingMs":40,"exit":{"ip":"203.0.113.7","countryCode":"DE","location":"Берлин"},)"
            R"("killSwitchOn":true,"tunFailed":true,"tunUp":true,"mode":"tun","httpPort":2,)"
            R"("socksPort":1})");
  // Fatal is not in the text and so reads back as false; the expected state must drop it before
  // the two can be equal.
  Snapshot sent = full();
  sent.Fatal = false;
  EXPECT_EQ(SnapshotFromJson(ojson::Decode(text).value()).value(), sent);
  // A missing exit is written as null and its key is not left out.
  EXPECT_TRUE(contains(ojson::Encode(ToJson(Snapshot{})).value(), R"("exit":null)"));

  const Conn all[] = {Conn::Disconnected, Conn::Connecting, Conn::Connected, Conn::Reconnecting,
                      Conn::Disconnecting};
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    Snapshot s = testsupport::RandomRecord(seed).make<Snapshot>();
    // The index runs through the five states in turn: seed 1 gives Connecting, seed 5
    // Disconnected. The divisor must match the length of the list above.
    s.Conn = all[seed % 5];
    testsupport::ExpectRoundTrip(s);
  }
  // All three texts are valid JSON; the record must refuse an unknown state name, a state of the
  // wrong type and a wrong type inside the nested exit.
  for (const char* bad : {R"({"conn":"gone"})", R"({"conn":1})", R"({"exit":{"ip":2}})"})
    EXPECT_FALSE(SnapshotFromJson(ojson::Decode(bad).value()).ok()) << bad;
}

TEST(AutoPick, TiersPutTheHomeSubscriptionFirstThirtyAtATime) {
  std::vector<indexed> list;
  for (int i = 0; i < 45; ++i) list.push_back(server("h" + std::to_string(i), "home"));
  // One foreign server goes to the front and one to the end, so the position in the list cannot be
  // what puts the home servers first. The 45 home ones split into 30 and 15.
  list.insert(list.begin(), server("o0", "other"));
  list.push_back(server("o1", "other", "HYSTERIA2"));
  auto tiers = pickTiers(list, "home", false);
  ASSERT_EQ(tiers.size(), 3u);
  EXPECT_EQ(tiers[0].size(), 30u);
  EXPECT_EQ(tiers[1].size(), 15u);
  EXPECT_EQ(keys(tiers[2]), (std::vector<std::string>{"o1", "o0"})) << "Hysteria2 first";
  // No server has the key "gone", so the first one listed decides, and that is "o0" from the
  // insertion at the front.
  EXPECT_EQ(homeAddress("gone", list, list), "other") << "the first listed server's";
  EXPECT_EQ(homeAddress("h3", list, list), "home");

  // The last argument turns the whitelist on: the xdns server leads although it is not from the
  // home subscription, and the plain home server drops to the third tier.
  auto white = pickTiers({server("a", "home"), server("x", "other", "VLESS", true)}, "home", true);
  EXPECT_EQ(keys(white[0]), std::vector<std::string>{"x"}) << "xdns servers lead in a whitelist";
  EXPECT_EQ(keys(white[2]), std::vector<std::string>{"a"});
  auto plain = pickTiers({server("a", "home"), server("b", "other")}, "home", true);
  EXPECT_EQ(keys(plain[0]), std::vector<std::string>{"a"}) << "without xdns, the usual tiers";
}

TEST(AutoPick, TheFastestGoodAnswerUnlessAHysteriaIsNearlyAsFast) {
  const indexed vless = server("vless", "s"), hy = server("hy", "s", "HYSTERIA2"),
                hy2 = server("hy2", "s", "HYSTERIA2");
  struct Case {
    const char* name;
    std::vector<candidate> answers;
    std::optional<std::string> want;
  };
  // The handicap lies between the first two rows: 65 - 40 = 25 ms is forgiven, 80 - 40 = 40 ms is
  // not. An empty result means that no answer passed the limits.
  const std::vector<Case> cases = {
      {"hysteria 25 ms slower wins", {answer(vless, 40), answer(hy, 65)}, "hy"},
      {"hysteria 40 ms slower loses", {answer(vless, 40), answer(hy, 80)}, "vless"},
      {"the faster of two hysterias", {answer(hy, 50), answer(vless, 40), answer(hy2, 45)}, "hy2"},
      {"0 ms is not good", {answer(vless, 0)}, std::nullopt},
      {"over 200 ms is not good", {answer(vless, 201)}, std::nullopt},
      {"200 ms is good", {answer(vless, 200)}, "vless"},
      {"jitter over 50 is not good", {answer(vless, 20, 51)}, std::nullopt},
      {"earliest of equals", {answer(hy, 30), answer(hy2, 30)}, "hy"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickGood(c.answers, false), c.want) << c.name;
  const indexed xdns = server("x", "s", "VLESS", true);
  // The answer breaks both usual limits, 200 ms and a jitter of 50, yet passes with the whitelist
  // on; the next line shows the flag makes the difference.
  EXPECT_EQ(pickGood({answer(xdns, 900, 300)}, true), "x") << "any xdns answer in a whitelist";
  EXPECT_EQ(pickGood({answer(xdns, 900, 300)}, false), std::nullopt);

  // The fallback takes the smallest time under 2000 ms and does not refuse 0 as pickGood does.
  EXPECT_EQ(pickFallback({answer(vless, 300), answer(hy, 0)}), "hy") << "0 ms wins the fallback";
  EXPECT_EQ(pickFallback({answer(vless, 1999)}), "vless");
  EXPECT_EQ(pickFallback({answer(vless, 2000)}), std::nullopt);
  EXPECT_EQ(pickFallback({}), std::nullopt);
  // The move is stable: each group keeps its own order, "hy" before "hy2" and "vless" before "v2".
  EXPECT_EQ(keys(hysteriaFirst({vless, hy, server("v2", "s"), hy2})),
            (std::vector<std::string>{"hy", "hy2", "vless", "v2"}));
}

TEST(AnchorCheck, UsableAnswersAndWhyNot) {
  struct Case {
    PingResult r;
    bool usable;
    std::string why;
  };
  // The limits are far wider than those of the automatic choice: 2000 ms with a jitter of 250
  // still passes. With 0 ms the error text, if there is one, is the reason given, and otherwise a
  // general one.
  const std::vector<Case> cases = {
      {{150, -1, "", false, 0, "", "", ""}, true, ""},
      {{2000, 250, "", false, 0, "", "", ""}, true, ""},
      {{2100, -1, "", false, 0, "", "", ""}, false, "ответ 2100 мс"},
      {{40, 300, "", false, 0, "", "", ""}, false, "разброс 300 мс"},
      {{0, -1, "", false, 0, "", "", ""}, false, "нет ответа"},
      {{0, -1, "тайм-аут", false, 0, "", "", ""}, false, "тайм-аут"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anchorUsable(c.r), c.usable) << c.r.Ms;
    // The reason is asked for just the refused answers; the empty text in the usable rows is not
    // compared.
    if (!c.usable) {
      EXPECT_EQ(anchorWhy(c.r), c.why) << c.r.Ms;
    }
  }
}

}  // namespace
}  // namespace tw::engine
