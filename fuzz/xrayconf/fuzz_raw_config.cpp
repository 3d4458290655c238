// A whole configuration as a provider delivers it, read for display and adapted for running
// under several option sets. Nothing may crash; both accept exactly the texts that read as a
// JSON object; the adapted text is in the written form, carries the client's own inbounds, shows
// the same proxies, balancer and DNS servers as the delivered one, and adapting it again changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "xrayconf/adapt.h"
#include "xrayconf/generate.h"
#include "xrayconf/inspect.h"

namespace {

using namespace tw;
using namespace tw::xrayconf;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkWritable(const ojson::Value& v) {
  auto text = ojson::Encode(v);
  check(text.ok() && ojson::Decode(*text).ok());
}

// Proxies first, then the balancer's members in their order, each one of the proxies.
void checkDetails(const RawConfigDetails& d) {
  for (const auto& node : d.ProxyNodes) {
    check(!node.Protocol.empty() && !node.Network.empty() && !node.Security.empty());
    check(!node.TechLine().empty());
    check(!node.Finalmask || !node.Finalmask->IsEmpty());
  }
  size_t next = 0;
  for (const auto& member : d.BalancerNodes) {
    while (next < d.ProxyNodes.size() && !(d.ProxyNodes[next] == member)) ++next;
    check(next < d.ProxyNodes.size());
    ++next;
  }
  check(d.RuleCount >= 0);
  checkWritable(ToJson(d));
}

struct Case {
  Options opts;
  bool repeatable;  // no more system servers than a layer takes, so a second pass adds none
};

std::vector<Case> cases(int* asked) {
  auto source = [asked](std::vector<std::string> servers) -> SystemDnsSource {
    return [asked, servers] {
      ++*asked;
      return servers;
    };
  };
  Case plain{};
  plain.repeatable = true;

  Case all{};
  all.opts.SocksPort = 2080;
  all.opts.HTTPPort = 2081;
  all.opts.BalancerInfo = true;
  all.opts.StripGeo = true;
  all.opts.SystemDNS = source({"192.168.1.1", "", "fe80::1", "8.8.8.8"});
  all.repeatable = true;

  Case many{};
  many.opts.HTTPPort = 10809;
  many.opts.Debug = true;
  many.opts.BalancerInfo = true;
  many.opts.SystemDNS = SystemDNSMix(
      false, source({"192.168.1.1", "8.8.8.8", "8.8.8.8", "1.1.1.1", "9.9.9.9", "::1"}));
  many.repeatable = false;
  return {plain, all, many};
}

void checkInbounds(const ojson::Object& doc, const Options& opts) {
  const ojson::Value* inbounds = ojson::Find(doc, "inbounds");
  check(inbounds && inbounds->isArray());
  std::vector<std::string> tags;
  for (const auto& in : inbounds->asArray()) {
    check(in.isObject());
    tags.push_back(ojson::String(in.asObject(), "tag"));
  }
  std::vector<std::string> want{"socks-in"};
  if (opts.HTTPPort > 0) want.push_back("http-in");
  check(tags == want);
}

void checkAdapted(std::string_view raw, bool readable, const std::optional<RawConfigDetails>& shown,
                  const Case& c, int* asked) {
  *asked = 0;
  auto adapted = SanitizeRawConfig(raw, c.opts);
  check(*asked <= 1);
  check(adapted.ok() == readable);
  if (!adapted.ok()) {
    check(adapted.error().text().starts_with("raw-конфиг не разбирается: "));
    return;
  }
  auto doc = ojson::DecodeObject(*adapted);
  check(doc.ok());
  auto again = encodeText(ojson::Value(*doc));
  check(again.ok() && *again == *adapted);
  checkInbounds(*doc, c.opts);
  const ojson::Value* log = ojson::Find(*doc, "log");
  check(log && log->isObject());
  if (!c.opts.BalancerInfo) check(!ojson::Has(*doc, "api"));
  check(!ojson::Has(*doc, "metrics"));

  auto after = InspectRawConfig(*adapted);
  check(after.has_value() && shown.has_value());
  if (c.opts.StripGeo) {
    check(after->RuleCount <= shown->RuleCount);
    after->RuleCount = shown->RuleCount;
  }
  check(*after == *shown);

  if (c.repeatable) {
    auto twice = SanitizeRawConfig(*adapted, c.opts);
    check(twice.ok() && *twice == *adapted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool readable = ojson::DecodeObject(text).ok();

  auto shown = InspectRawConfig(text);
  check(shown.has_value() == readable);
  if (shown) checkDetails(*shown);
  if (auto fm = ParseFinalmask(text)) {
    check(!fm->IsEmpty());
    checkWritable(ToJson(*fm));
  }

  int asked = 0;
  for (const auto& c : cases(&asked)) checkAdapted(text, readable, shown, c, &asked);
  return 0;
}
