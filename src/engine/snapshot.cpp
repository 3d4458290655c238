#include "engine/snapshot.h"

#include <ostream>

namespace tw::engine {

std::string_view ToText(Conn c) {
  switch (c) {
    case Conn::Disconnected:
      return "disconnected";
    case Conn::Connecting:
      return "connecting";
    case Conn::Connected:
      return "connected";
    case Conn::Reconnecting:
      return "reconnecting";
    case Conn::Disconnecting:
      return "disconnecting";
  }
  return "disconnected";
}

std::ostream& operator<<(std::ostream& out, Conn c) {
  return out << ToText(c);
}

ojson::Value ToJson(const Snapshot& s) {
  ojson::Ordered o;
  o.emplace_back("conn", ToText(s.Conn));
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

}  // namespace tw::engine
