#include "engine/snapshot.h"

namespace tw::engine {

ojson::Value ToJson(const Snapshot& s) {
  ojson::Ordered o;
  o.emplace_back("conn", s.Conn);
  o.emplace_back("stage", s.Stage);
  o.emplace_back("error", s.Error);
  o.emplace_back("activeKey", s.ActiveKey);
  o.emplace_back("activeName", s.ActiveName);
  o.emplace_back("fellBackFrom", s.FellBackFrom);
  o.emplace_back("shaky", s.Shaky);
  o.emplace_back("connectedAt", s.ConnectedAt);
  o.emplace_back("pingMs", s.PingMs);
  o.emplace_back("exit", s.Exit ? probe::ToJson(*s.Exit) : ojson::Value());
  o.emplace_back("killSwitchOn", s.KillSwitchOn);
  o.emplace_back("tunFailed", s.TunFailed);
  o.emplace_back("tunUp", s.TunUp);
  o.emplace_back("mode", s.Mode);
  o.emplace_back("httpPort", s.HTTPPort);
  o.emplace_back("socksPort", s.SocksPort);
  return o;
}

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

}  // namespace tw::engine
