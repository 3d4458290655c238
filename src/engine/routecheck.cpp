/*
 * Has the proxy core judge routing rules and turns its complaint into a message for the user.
 * CheckRouteSet runs the set's own check first, then testRules writes the conditions into a
 * temporary configuration and starts the core's test on it. Only a clear rejection counts as an
 * error, and coreComplaint extracts its text from the output.
 */
#include "engine/routecheck.h"

#include <chrono>

#include "core/process.h"
#include "util/text.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kSetTestLimit = 15s;
constexpr const char* kRejected = "Ядро не приняло правила";

// The part of a "Failed to start" line that tells what was wrong: the last that names an
// illegal value or a bad expression (the last part also when it says "invalid"), else the
// last part.
std::string tellingPart(const std::vector<std::string>& parts) {
  // Goes from the last part backwards, as the core puts the more specific cause further right.
  for (size_t i = parts.size(); i-- > 0;) {
    const std::string& p = parts[i];
    if (contains(p, "illegal") || contains(p, "error parsing regexp")) return p;
    if (i + 1 == parts.size() && contains(p, "invalid")) return p;
  }
  // Needs at least one part; the caller passes the split of a line that is not empty.
  return parts.back();
}

}  // namespace

ojson::Value rulesTestConfig(const std::vector<routes::Condition>& conditions) {
  ojson::Array rules;
  for (size_t i = 0; i < conditions.size(); ++i) {
    // Each rule is a copy of the condition, and the members set below replace any of the same name
    // in it.
    ojson::Object& rule = rules.emplace_back(conditions[i]).asObject();
    rule["type"] = "field";
    rule["ruleTag"] = "t" + std::to_string(i);
    rule["outboundTag"] = "t";
  }
  // Built member by member: nested initialiser lists of values trip a false
  // -Wmaybe-uninitialized in GCC 12.
  ojson::Object blackhole;
  blackhole["protocol"] = "blackhole";
  blackhole["tag"] = "t";
  ojson::Object log;
  log["loglevel"] = "warning";
  ojson::Object routing;
  routing["rules"] = std::move(rules);
  ojson::Object config;
  config["log"] = std::move(log);
  config["outbounds"] = ojson::Array{std::move(blackhole)};
  config["routing"] = std::move(routing);
  return config;
}

std::optional<routes::LineError> testRules(const Context& ctx, core::Files& files,
                                           const std::vector<routes::Condition>& conditions,
                                           Clock::duration limit) {
  auto text = ojson::Encode(rulesTestConfig(conditions));
  if (!text.ok()) return std::nullopt;
  auto file = RulesFile::create(*text);
  if (!file) return std::nullopt;
  // The file object must outlive this call, since its destructor removes the file the core reads.
  auto result = core::TestConfig(ctx.withTimeout(limit), files, file->path());
  if (!result.rejected) return std::nullopt;
  return routes::LineError{0, coreComplaint(result.output, file->path())};
}

routes::LineResult<int64_t> CheckRouteSet(const Context& ctx, core::Files& files,
                                          const routes::Set& set) {
  auto conds = routes::CheckSet(set);
  if (!conds) return conds.error();
  if (auto e = testRules(ctx, files, conds.value(), kSetTestLimit)) return *e;
  return set.Count();
}

// For "Failed to start: main > infra/conf: invalid field rule" the last part wins by its
// "invalid", the prefix "infra/conf: " is cut because it holds a slash, and "invalid field rule"
// follows the fixed text.
std::string coreComplaint(std::string_view output, std::string_view fileName) {
  std::string line;
  for (const std::string& l : split(output, "\n"))
    if (contains(l, "Failed to start")) line = trim(l);
  if (line.empty()) return kRejected;
  std::string part = tellingPart(split(line, " > "));
  if (size_t colon = part.find(": ");
      colon != std::string::npos && contains(std::string_view(part).substr(0, colon), "/"))
    part = part.substr(colon + 2);
  if (!fileName.empty()) part = replaceAll(part, fileName, "");
  return std::string(kRejected) + ": " + trim(part);
}

}  // namespace tw::engine
