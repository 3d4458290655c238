/*
 * Turns the chosen rules into core rules, collecting them in a separate list first. The
 * configuration is written to only once that list is known to hold something, which keeps a false
 * result free of changes.
 */
#include "engine/pipeline/routes.h"

#include <string>
#include <utility>

#include "engine/pipeline/rewrite.h"

namespace tw::engine::pipeline {

namespace {

ojson::Object outbound(const char* tag, const char* protocol) {
  return ojson::Object{{"protocol", protocol}, {"tag", tag}};
}

// The hit lines are written at "info"; "debug" writes them too and is kept.
void logHits(ojson::Object& config) {
  ojson::Value& log = config["log"];
  // Access "none" is set only on a newly made log; an existing object keeps its own.
  if (!log.isObject()) log = ojson::Object{{"access", "none"}};
  ojson::Value& level = log.asObject()["loglevel"];
  if (!(level.isString() && level.asString() == "debug")) level = "info";
}

}  // namespace

bool applyRoutes(ojson::Object& config, const std::vector<routes::Rule>& rules) {
  if (rules.empty()) return false;
  const Target target = mainTarget(config);
  bool useDirect = false;
  bool useBlock = false;
  ojson::Array made;
  for (const routes::Rule& r : rules) {
    ojson::Object rule = r.Cond;
    rule["type"] = "field";
    rule["ruleTag"] = r.Tag;
    if (r.Act == routes::kBlock) {
      rule["outboundTag"] = kRouteBlockTag;
      useBlock = true;
    } else if (r.Act == routes::kDirect) {
      rule["outboundTag"] = kRouteDirectTag;
      useDirect = true;
    } else if (target.found()) {
      rule[target.member] = target.tag;
    } else {
      // Only the VPN rule is dropped: a block rule and a VPN rule without a target still give one
      // rule and true.
      continue;
    }
    made.push_back(std::move(rule));
  }
  if (made.empty()) return false;
  ojson::Array& outbounds = listMember(config, "outbounds");
  // Appended, so an existing first outbound stays the main target for the later steps.
  if (useDirect) outbounds.push_back(outbound(kRouteDirectTag, "freedom"));
  if (useBlock) outbounds.push_back(outbound(kRouteBlockTag, "blackhole"));
  insertRules(config, std::move(made));
  logHits(config);
  return true;
}

}  // namespace tw::engine::pipeline
