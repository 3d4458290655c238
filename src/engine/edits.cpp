/*
 * Turns one StateEdit into field changes on a Snapshot. apply() picks the case by the variant's
 * type; cases that open or close a session go through restart(), and both ways of becoming
 * connected go through connectedOn(). It takes no lock, so the caller must hold the one that
 * guards the Snapshot. Several cases read fields that earlier edits left behind, so the result
 * depends on the order of the edits.
 */
#include "engine/edits.h"

#include "engine/stages.h"
#include "util/text.h"

namespace tw::engine {

namespace {

// Joins the lambdas' call operators into one overload set for std::visit. There is no catch-all,
// so a StateEdit alternative without a case does not compile.
template <class... F>
struct Cases : F... {
  using F::operator()...;
};
// Clang 14 (the fuzz tree's compiler) does not deduce an aggregate's arguments by itself.
template <class... F>
Cases(F...) -> Cases<F...>;

// ConnectedAt has to return to 0 here, because connectedOn() takes a new start time only when it
// finds 0.
void clearFlagGroup(Snapshot& s) {
  s.ActiveKey.clear();
  s.ActiveName.clear();
  s.FellBackFrom.clear();
  s.Shaky = false;
  s.ConnectedAt = 0;
  s.PingMs = 0;
  s.Exit.reset();
  s.KillSwitchOn = false;
  s.TunFailed = false;
  s.TunUp = false;
  s.Fatal = false;
}

void clearPorts(Snapshot& s) {
  s.HTTPPort = 0;
  s.SocksPort = 0;
}

// Conn and Stage set, Error and the flag group cleared, ports 0: how a connect opens and how
// the other edition's refusal closes.
void restart(Snapshot& s, Conn conn, std::string stage, std::string error) {
  s.Conn = conn;
  s.Stage = std::move(stage);
  s.Error = std::move(error);
  clearFlagGroup(s);
  clearPorts(s);
}

void connectedOn(Snapshot& s, const std::string& key, const std::string& name, int64_t now) {
  s.Conn = Conn::Connected;
  s.Stage.clear();
  s.Error.clear();
  s.ActiveKey = key;
  s.ActiveName = name;
  // A recovery keeps the first start time: connected at 1000, then Reconnecting, then Connected at
  // 5000 still shows 1000.
  if (s.ConnectedAt == 0) s.ConnectedAt = now;
}

}  // namespace

void apply(Snapshot& s, const StateEdit& edit) {
  // Measurements can arrive after the connection has gone; the cases that test this flag then
  // change nothing.
  const bool connected = s.Conn == Conn::Connected;
  std::visit(
      Cases{
          [&](const edits::Created& e) {
            // The reset wipes Mode too, so the mode is set after it.
            s = Snapshot{};
            s.Mode = e.mode;
          },
          [&](const edits::SettingsMirror& e) { s.Mode = e.mode; },
          [&](const edits::Stage& e) { s.Stage = e.text; },
          [&](const edits::OtherEditionHolds& e) { restart(s, Conn::Disconnected, "", e.message); },
          [&](const edits::NoServer&) {
            s.Conn = Conn::Disconnected;
            s.Stage.clear();
            s.Error = stages::kNoServer;
          },
          [&](const edits::NoServerAuto&) {
            restart(s, Conn::Disconnected, "", stages::kNoServer);
          },
          [&](const edits::Connecting&) { restart(s, Conn::Connecting, stages::kPreparing, ""); },
          [&](const edits::ConnectingAuto&) {
            restart(s, Conn::Connecting, stages::kCheckingServers, "");
          },
          [&](const edits::CoreStarted& e) {
            s.SocksPort = e.socks;
            s.HTTPPort = e.http;
            if (e.tunnel) s.TunUp = true;
          },
          [&](const edits::TunnelDropped&) { s.TunUp = false; },
          [&](const edits::KillSwitchArmed&) { s.KillSwitchOn = true; },
          [&](const edits::TunnelReset& e) {
            s.KillSwitchOn = e.killSwitchOn;
            s.TunUp = e.tunUp;
          },
          [&](const edits::EverythingStopped& e) {
            // An empty text means the kill switch was released. In that case Error is left alone,
            // so an earlier failure stays there for Failed to show.
            s.KillSwitchOn = !e.killSwitchError.empty();
            if (s.KillSwitchOn) s.Error = e.killSwitchError;
            s.TunUp = false;
          },
          [&](const edits::TunnelFailure& e) {
            s.Error = e.error;
            s.TunFailed = true;
            s.Fatal = true;
          },
          [&](const edits::ProtectFailure& e) {
            s.Error = upperFirst(e.error);
            s.Fatal = true;
          },
          [&](const edits::ServerUnusable& e) {
            s.Error = e.error;
            s.Fatal = true;
          },
          [&](const edits::FellBack& e) { s.FellBackFrom = e.name; },
          [&](const edits::Connected& e) {
            connectedOn(s, e.key, e.name, e.nowMillis);
            s.Shaky = false;
            s.TunFailed = false;
            s.Fatal = false;
            // Needs the ActiveName that connectedOn() has just set. After a fallback from "A",
            // connecting to "B" keeps the note and connecting to "A" removes it.
            if (s.FellBackFrom == s.ActiveName) s.FellBackFrom.clear();
            s.PingMs = e.pingMs;
            // The old exit address may belong to another server; it stays empty until ExitFound
            // brings a new one.
            s.Exit.reset();
          },
          [&](const edits::RestartedWithoutCheck& e) {
            // PingMs, Exit, FellBackFrom, TunFailed and Fatal keep their values, since no check
            // has produced new ones.
            connectedOn(s, e.key, e.name, e.nowMillis);
            s.Shaky = true;
          },
          [&](const edits::ExitFound& e) {
            if (connected) s.Exit = e.exit;
          },
          [&](const edits::LatencyMeasured& e) {
            if (connected) s.PingMs = e.ms;
          },
          [&](const edits::ShakyMark& e) {
            if (connected) s.Shaky = e.shaky;
          },
          [&](const edits::Reconnecting& e) {
            s.Conn = Conn::Reconnecting;
            s.Stage = e.stage;
          },
          [&](const edits::Failed& e) {
            // Both flags are saved first because restart() clears them with the rest of the group.
            const bool tunFailed = s.TunFailed, killSwitch = s.KillSwitchOn;
            // An error set by TunnelFailure, for example, wins over the message given here. It is
            // copied out before restart() overwrites Error.
            std::string shown = s.Error.empty() ? e.message : s.Error;
            restart(s, Conn::Disconnected, "", std::move(shown));
            s.TunFailed = tunFailed;
            s.KillSwitchOn = killSwitch;  // still blocking: the state says so
          },
          [&](const edits::Disconnecting&) {
            s.Conn = Conn::Disconnecting;
            s.Stage.clear();
            s.Error.clear();
          },
          [&](const edits::Disconnected&) {
            // Starting from a fresh Snapshot clears every field not carried over by name, so a new
            // field that must survive a disconnect has to be added here.
            Snapshot cleared;
            cleared.Mode = std::move(s.Mode);
            // A kill switch the service would not release still blocks the internet.
            if (s.KillSwitchOn) {
              cleared.KillSwitchOn = true;
              cleared.Error = std::move(s.Error);
            }
            s = std::move(cleared);
          },
          [&](const edits::KeyMoved& e) {
            if (s.ActiveKey == e.from) s.ActiveKey = e.to;
          },
      },
      edit);
}

}  // namespace tw::engine
