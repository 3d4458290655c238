#include "engine/edits.h"

namespace tw::engine {

namespace {

template <class... F>
struct Cases : F... {
  using F::operator()...;
};
// Clang 14 (the fuzz tree's compiler) does not deduce an aggregate's arguments by itself.
template <class... F>
Cases(F...) -> Cases<F...>;

// The flag group: what a connect, a failure and a disconnect clear together.
[[maybe_unused]] void clearFlagGroup(Snapshot& s) {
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

}  // namespace

void apply(Snapshot& s, const StateEdit& edit) {
  std::visit(Cases{
                 [&](const edits::SettingsMirror& e) { s.Mode = e.mode; },
                 [&](const edits::Stage& e) { s.Stage = e.text; },
                 [&](const edits::Ports& e) {
                   s.SocksPort = e.socks;
                   s.HTTPPort = e.http;
                 },
                 [&](const edits::TunnelFlags& e) {
                   if (e.killSwitchOn) s.KillSwitchOn = *e.killSwitchOn;
                   if (e.tunUp) s.TunUp = *e.tunUp;
                 },
                 [&](const edits::ActiveKeyMoved& e) {
                   if (s.ActiveKey == e.from) s.ActiveKey = e.to;
                 },
                 [&](const edits::ShakyMark& e) {
                   if (s.Conn == Conn::Connected) s.Shaky = e.shaky;
                 },
                 [&](const edits::LatencyMeasured& e) {
                   if (s.Conn == Conn::Connected) s.PingMs = e.ms;
                 },
                 [&](const edits::Reconnecting& e) {
                   s.Conn = Conn::Reconnecting;
                   s.Stage = e.stage;
                 },
             },
             edit);
}

}  // namespace tw::engine
