/*
 * Cleans the application list, then builds the rules for the mode, and only then touches the
 * configuration, so the early false returns leave it as it was. Both modes share one direct
 * outbound.
 */
#include "engine/pipeline/split.h"

#include <set>
#include <utility>

#include "engine/pipeline/rewrite.h"
#include "util/text.h"

namespace tw::engine::pipeline {

namespace {

std::string_view stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

ojson::Array texts(const std::vector<std::string>& list) {
  ojson::Array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

std::vector<std::string> cleanApps(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& entry : apps) {
    std::string app = trim(stripQuotes(entry));
    // Compared in lower case but stored as written: "Chrome.exe" followed by "chrome.exe" keeps
    // only "Chrome.exe".
    if (app.empty() || !seen.insert(toLower(app)).second) continue;
    out.push_back(std::move(app));
  }
  return out;
}

bool applySplit(ojson::Object& config, std::string_view mode, const std::vector<std::string>& apps,
                std::string_view ownExeName) {
  std::vector<std::string> clean = cleanApps(apps);
  if (clean.empty()) return false;
  ojson::Array rules;
  if (mode == "only") {
    const Target target = mainTarget(config);
    if (!target.found()) return false;
    // Added after the empty check, so the program's own name alone does not switch splitting on.
    if (!ownExeName.empty()) clean.emplace_back(ownExeName);
    rules.push_back(
        ojson::Object{{"process", texts(clean)}, {"type", "field"}, {target.member, target.tag}});
    // Catches the TCP and UDP traffic the process rule did not match, so it must come second;
    // rules further down no longer see such traffic.
    rules.push_back(
        ojson::Object{{"network", "tcp,udp"}, {"outboundTag", kSplitDirectTag}, {"type", "field"}});
  } else if (mode == "bypass") {
    rules.push_back(ojson::Object{
        {"outboundTag", kSplitDirectTag}, {"process", texts(clean)}, {"type", "field"}});
  } else {
    return false;
  }
  listMember(config, "outbounds")
      .push_back(ojson::Object{{"protocol", "freedom"}, {"tag", kSplitDirectTag}});
  insertRules(config, std::move(rules));
  return true;
}

}  // namespace tw::engine::pipeline
