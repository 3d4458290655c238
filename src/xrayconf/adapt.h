// Adaptation of whole configurations delivered by a subscription, and the mixing of the
// machine's DNS servers into the resolvers of xdns masking layers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ojson/ojson.h"
#include "util/result.h"
#include "xrayconf/generate.h"

namespace tw::xrayconf {

// The delivered configuration with the client's log block and inbounds, without the delivered
// control API and metrics listener, its SOCKS routing rules extended to the HTTP inbound, and
// system resolvers mixed into its xdns layers. Fails with "raw-конфиг не разбирается: ..." when
// the text does not read as a JSON object.
Result<std::string> SanitizeRawConfig(std::string_view raw, const Options& opts);
// The same before it is written.
Result<ojson::Value> sanitizeRawDocument(std::string_view raw, const Options& opts);

// The system-DNS source for Options: the given source, or none when the user turned the mixing
// off.
SystemDnsSource SystemDNSMix(bool noSystemDnsMix, SystemDnsSource systemServers);

// Puts up to three of the machine's DNS servers in front of the resolvers of every xdns layer
// of a finalmask object. One mixer belongs to one configuration: the source is asked at most
// once, on first need.
class resolverMixer {
 public:
  explicit resolverMixer(SystemDnsSource source) : source_(std::move(source)) {}

  // The non-blank addresses the source gave, unchanged.
  const std::vector<std::string>& systemDNS();
  // Changes the finalmask object in place.
  void mix(ojson::Object& finalmask);

 private:
  SystemDnsSource source_;
  bool loaded_ = false;
  std::vector<std::string> servers_;
};

inline resolverMixer newResolverMixer(SystemDnsSource source) {
  return resolverMixer(std::move(source));
}

}  // namespace tw::xrayconf
