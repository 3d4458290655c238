// A whole panel answer, its links, and the inspection of whatever raw configurations and
// finalmasks it yields: never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "subscription/subscription.h"
#include "xrayconf/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line, when short, doubles as a header value so header paths are reached too.
  std::string_view header = text.substr(0, std::min<size_t>(text.find('\n'), 64));
  tw::subscription::Headers headers{{"profile-title", std::string(header)},
                                    {"subscription-userinfo", std::string(header)},
                                    {"tarnwick-health-report", std::string(header)}};
  tw::model::Subscription sub = tw::subscription::Parse(text, "local:fuzz", headers);
  if (sub.Title.empty() || sub.DNS.empty()) std::abort();
  for (const auto& server : sub.Servers) {
    (void)tw::xrayconf::InspectRawConfig(server.RawXrayConfig);
    (void)tw::xrayconf::ParseFinalmask(server.Finalmask);
  }
  (void)tw::subscription::Links(text);
  (void)tw::xrayconf::InspectRawConfig(text);
  (void)tw::xrayconf::ParseFinalmask(text);
  return 0;
}
