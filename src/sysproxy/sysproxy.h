// The desktop's proxy settings of the current user, which browsers and most programs follow:
// GNOME's org.gnome.system.proxy through GSettings on Linux. The portable part says what the
// program's own proxy is and when the settings point at it; reading and writing them is the
// small Settings surface, implemented for the system in sysproxy_linux.cpp and faked in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::sysproxy {

struct Endpoint {
  std::string host;
  int64_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The keys the program changes and puts back, as the desktop stores them.
struct State {
  std::string mode = "none";  // "none", "manual" or "auto"
  std::string autoUrl;        // the configuration script's address ("auto")
  Endpoint http, https, socks;
  std::vector<std::string> ignoreHosts;
  bool operator==(const State&) const = default;
};

// {"mode", "autoUrl", "http": {"host", "port"}, "https", "socks", "ignoreHosts"}.
ojson::Value ToJson(const State& s);
// Reads the members by name; a member of the wrong type fails, a missing one keeps its default.
Result<State> StateFromJson(const ojson::Value& v);

// Where the settings live.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual Result<State> read() = 0;
  // Writes every member of the state; the mode goes last when it turns a proxy on and first
  // when it turns it off, so no moment points the old mode at new hosts.
  virtual Status write(const State& s) = 0;
};

// GNOME's proxy settings on the default GSettings store. Every call fails, saying so, when the
// schema is not installed or GLib has no store but memory.
std::unique_ptr<Settings> SystemSettings();

// Hosts that never go through the program's proxy: this machine and the private networks.
const std::vector<std::string>& OwnIgnoreHosts();
// The program's proxy over the given settings: "manual", HTTP and HTTPS at 127.0.0.1:httpPort,
// SOCKS at 127.0.0.1:socksPort, the own ignore list; the script address stays.
State Own(const State& base, int64_t httpPort, int64_t socksPort);

Result<State> Current(Settings& settings);
Status Enable(Settings& settings, int64_t httpPort, int64_t socksPort);
// The settings are readable, "manual", and HTTP and HTTPS both name exactly 127.0.0.1:port.
bool PointsAt(Settings& settings, int64_t port);
// What PointsAt answers, with a read failure kept apart (as an error).
Result<bool> Pointing(Settings& settings, int64_t port);
Status Restore(Settings& settings, const State& prev);

}  // namespace tw::sysproxy
