// The desktop's proxy settings of the current user, which browsers and most programs follow:
// GNOME's org.gnome.system.proxy through GSettings on Linux. The portable part says what the
// program's own proxy is and when the settings point at it; reading and writing them is the
// small Settings surface, implemented for the system in sysproxy_linux.cpp and faked in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ojson/ojson.h"
#include "ojson/table.h"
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
using EndpointField = ojson::Field<Endpoint, std::string, int64_t>;
using StateField = ojson::Field<State, std::string, Endpoint, std::vector<std::string>>;
std::span<const EndpointField> EndpointFields();
std::span<const StateField> StateFields();
// A state names one of the three modes.
Status CheckState(const State& s);
ojson::Value ToJson(const State& s);
// Reads the members by name; a member of the wrong type fails, a missing one keeps its default.
Result<State> StateFromJson(const ojson::Value& v);

// Where the settings live.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual Result<State> read() = 0;
  // Writes every member of the state as one change: the desktop holds the former settings or
  // the new ones, never a mix. A failure changes nothing.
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
// Settings in the program's form ("manual", every host 127.0.0.1, the own ignore list), whatever
// the ports: a proxy the program (or another run of it) left, never one of the user's.
bool IsOwnForm(const State& s);

Result<State> Current(Settings& settings);
Status Enable(Settings& settings, int64_t httpPort, int64_t socksPort);
// The settings are readable, "manual", and HTTP and HTTPS both name exactly 127.0.0.1:port.
bool PointsAt(Settings& settings, int64_t port);
// Any of the HTTP, HTTPS and SOCKS entries names 127.0.0.1 at the port, whatever the mode: the
// settings are still the program's, or a write of them was cut short. A read failure is an
// error.
Result<bool> NamesPort(Settings& settings, int64_t port);
Status Restore(Settings& settings, const State& prev);

}  // namespace tw::sysproxy

namespace tw::ojson {

template <>
struct Table<sysproxy::Endpoint> {
  static std::span<const sysproxy::EndpointField> fields() { return sysproxy::EndpointFields(); }
};
template <>
struct Table<sysproxy::State> {
  static std::span<const sysproxy::StateField> fields() { return sysproxy::StateFields(); }
  static Status check(const sysproxy::State& s) { return sysproxy::CheckState(s); }
};

}  // namespace tw::ojson
