/*
 * Derives the program's proxy state from the desktop's current one, recognises it later, and
 * converts states to and from JSON through the two field tables. Nothing is remembered between
 * calls: each question reads the settings anew. Enable hands back only a status, so a caller that
 * wants to Restore must take Current before it.
 */
#include "sysproxy/sysproxy.h"

#include <array>
#include <utility>

#include "sysproxy/texts.h"

namespace tw::sysproxy {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Compares text, so "localhost" at the same port does not match.
bool isLoopbackAt(const Endpoint& e, int64_t port) {
  return e.host == kLoopback && e.port == port;
}

}  // namespace

std::span<const EndpointField> EndpointFields() {
  // Static, because the returned span only points at the array.
  static const auto kFields = std::to_array<EndpointField>({
      {"host", &Endpoint::host},
      {"port", &Endpoint::port},
  });
  return kFields;
}

std::span<const StateField> StateFields() {
  static const auto kFields = std::to_array<StateField>({
      {"mode", &State::mode},
      {"autoUrl", &State::autoUrl},
      {"http", &State::http},
      {"https", &State::https},
      {"socks", &State::socks},
      {"ignoreHosts", &State::ignoreHosts, ojson::Empty::List},
  });
  return kFields;
}

Status CheckState(const State& s) {
  if (s.mode != "none" && s.mode != "manual" && s.mode != "auto")
    return Error(texts::kUnknownMode + std::string(" «") + s.mode + "»");
  return {};
}

ojson::Value ToJson(const State& s) {
  return ojson::WriteRecord(s);
}

Result<State> StateFromJson(const ojson::Value& v) {
  if (!v.isObject() && !v.isOrdered()) return Error(texts::kNotARecord);
  return ojson::ReadRecord<State>(v);
}

const std::vector<std::string>& OwnIgnoreHosts() {
  static const std::vector<std::string> hosts{"localhost",  "127.0.0.0/8",   "::1",
                                              "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  return hosts;
}

State Own(const State& base, int64_t httpPort, int64_t socksPort) {
  State s = base;
  s.mode = "manual";
  s.http = {kLoopback, httpPort};
  s.https = {kLoopback, httpPort};
  s.socks = {kLoopback, socksPort};
  // Replaces the user's list instead of extending it; IsOwnForm relies on that.
  s.ignoreHosts = OwnIgnoreHosts();
  return s;
}

Result<State> Current(Settings& settings) {
  return settings.read();
}

Status Enable(Settings& settings, int64_t httpPort, int64_t socksPort) {
  auto now = settings.read();
  // Without the former state there is no script address to carry over, so nothing is written.
  if (!now) return now.error();
  return settings.write(Own(*now, httpPort, socksPort));
}

bool IsOwnForm(const State& s) {
  // List equality counts order: the same hosts rearranged, or one added, make this false.
  return s.mode == "manual" && s.http.host == kLoopback && s.https.host == kLoopback &&
         s.socks.host == kLoopback && s.ignoreHosts == OwnIgnoreHosts();
}

bool PointsAt(Settings& settings, int64_t port) {
  auto now = settings.read();
  // A failed read also gives false; SOCKS is not compared.
  return now && now->mode == "manual" && isLoopbackAt(now->http, port) &&
         isLoopbackAt(now->https, port);
}

Result<bool> NamesPort(Settings& settings, int64_t port) {
  auto now = settings.read();
  if (!now) return now.error();
  // After Enable with 8080 and 1080, port 1080 matches here through SOCKS, while PointsAt is false
  // for it.
  return isLoopbackAt(now->http, port) || isLoopbackAt(now->https, port) ||
         isLoopbackAt(now->socks, port);
}

Status Restore(Settings& settings, const State& prev) {
  // Overwrites whatever is set now, including changes made since Enable.
  return settings.write(prev);
}

}  // namespace tw::sysproxy
