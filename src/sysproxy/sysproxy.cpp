#include "sysproxy/sysproxy.h"

#include <utility>

#include "sysproxy/texts.h"

namespace tw::sysproxy {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

ojson::Value endpointJson(const Endpoint& e) {
  return ojson::Ordered{{"host", e.host}, {"port", e.port}};
}

void readEndpoint(ojson::Fields& f, std::string_view key, Endpoint& out) {
  if (const ojson::Object* o = f.object(key)) {
    ojson::Fields inner(*o);
    inner.read("host", out.host);
    inner.read("port", out.port);
    if (!inner.ok()) f.fail(inner.status().error().wrap(key));
  }
}

bool isLoopbackAt(const Endpoint& e, int64_t port) {
  return e.host == kLoopback && e.port == port;
}

}  // namespace

ojson::Value ToJson(const State& s) {
  ojson::Array ignore;
  for (const auto& h : s.ignoreHosts) ignore.emplace_back(h);
  return ojson::Ordered{{"mode", s.mode},
                        {"autoUrl", s.autoUrl},
                        {"http", endpointJson(s.http)},
                        {"https", endpointJson(s.https)},
                        {"socks", endpointJson(s.socks)},
                        {"ignoreHosts", std::move(ignore)}};
}

Result<State> StateFromJson(const ojson::Value& v) {
  if (!v.isObject() && !v.isOrdered()) return Error(texts::kNotARecord);
  ojson::Object obj = v.isObject() ? v.asObject() : ojson::ToObject(v.asOrdered());
  State s;
  ojson::Fields f(obj);
  f.read("mode", s.mode);
  f.read("autoUrl", s.autoUrl);
  readEndpoint(f, "http", s.http);
  readEndpoint(f, "https", s.https);
  readEndpoint(f, "socks", s.socks);
  if (const ojson::Array* list = f.list("ignoreHosts")) {
    for (const auto& item : *list) {
      if (!item.isString()) {
        f.fail(Error(texts::kNotARecord));
        break;
      }
      s.ignoreHosts.push_back(item.asString());
    }
  }
  TW_TRY(f.status());
  if (s.mode != "none" && s.mode != "manual" && s.mode != "auto")
    return Error(texts::kUnknownMode + std::string(" «") + s.mode + "»");
  return s;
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
  s.ignoreHosts = OwnIgnoreHosts();
  return s;
}

Result<State> Current(Settings& settings) {
  return settings.read();
}

Status Enable(Settings& settings, int64_t httpPort, int64_t socksPort) {
  auto now = settings.read();
  if (!now) return now.error();
  return settings.write(Own(*now, httpPort, socksPort));
}

bool IsOwnForm(const State& s) {
  return s.mode == "manual" && s.http.host == kLoopback && s.https.host == kLoopback &&
         s.socks.host == kLoopback && s.ignoreHosts == OwnIgnoreHosts();
}

bool PointsAt(Settings& settings, int64_t port) {
  auto now = settings.read();
  return now && now->mode == "manual" && isLoopbackAt(now->http, port) &&
         isLoopbackAt(now->https, port);
}

Result<bool> NamesPort(Settings& settings, int64_t port) {
  auto now = settings.read();
  if (!now) return now.error();
  return isLoopbackAt(now->http, port) || isLoopbackAt(now->https, port) ||
         isLoopbackAt(now->socks, port);
}

Status Restore(Settings& settings, const State& prev) {
  return settings.write(prev);
}

}  // namespace tw::sysproxy
