// The proxy-core configuration of one server: the generated document for a server given by its
// connection parameters, or the adapted delivered configuration for a server that carries one.
// Pure computation; every call stands alone and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "ojson/ojson.h"
#include "util/result.h"

namespace tw::xrayconf {

// Gives the machine's DNS server addresses; called at most once per configuration, and only
// when a finalmask object is written. Must be callable from any thread.
using SystemDnsSource = std::function<std::vector<std::string>()>;

inline constexpr int64_t kDefaultSocksPort = 10808;
inline constexpr std::string_view kDefaultListen = "127.0.0.1";

// Per-call options, filled by the caller.
struct Options {
  std::string Listen;            // blank: 127.0.0.1
  int64_t SocksPort = 0;         // 0 or less: 10808
  int64_t HTTPPort = 0;          // 0 or less: no HTTP inbound
  std::vector<std::string> DNS;  // empty: 8.8.8.8, 1.1.1.1
  bool Debug = false;            // log level "debug", access log kept
  bool BalancerInfo = false;     // delivered configurations with balancers: "info" and the API
  bool StripGeo = false;         // delivered configurations: drop geo-file matchers
  SystemDnsSource SystemDNS;     // may be empty: no mixing

  int64_t socksPort() const;
  std::string listenAddr() const;
};

// The configuration text: two-space indentation, members sorted, no HTML escaping, no final
// line break. Fails for an unknown protocol and for a delivered configuration that does not
// read as a JSON object.
Result<std::string> Generate(const model::ServerConfig& server, const Options& opts);
// The document Generate writes, for callers that go on editing it.
Result<ojson::Value> GenerateDocument(const model::ServerConfig& server, const Options& opts);

// Pieces shared with the adaptation of delivered configurations.

// "socks-in", then "http-in" when the HTTP port is above 0.
ojson::Array inbounds(const Options& opts);
// With Debug: "debug" and the access log on; otherwise baseLevel and the access log off.
ojson::Object logConfig(const Options& opts, std::string_view baseLevel);
// The text form every configuration is written in.
Result<std::string> encodeText(const ojson::Value& doc);

}  // namespace tw::xrayconf
