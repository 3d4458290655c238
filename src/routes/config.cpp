// The routing choice as a whole: its rules, their signature, normalisation and JSON form.
#include <algorithm>
#include <unordered_set>

#include "routes/fields.h"
#include "routes/patterns.h"
#include "routes/routes.h"
#include "routes/texts.h"
#include "util/text.h"

namespace tw::routes {

namespace {

constexpr size_t kMaxPacks = 64;
constexpr size_t kMaxSiteBytes = 255;
constexpr size_t kMaxSetName = 40;

void appendTagged(std::vector<Rule>& out, std::string_view tag, std::string_view act,
                  const std::vector<Condition>& conds) {
  auto rules = tagged(tag, act, conds);
  std::move(rules.begin(), rules.end(), std::back_inserter(out));
}

}  // namespace

// The first condition keeps the bare tag and later ones get a number: three conditions under "x"
// become "x", "x#1" and "x#2". CounterKey cuts at the first "#", so all three share one key.
std::vector<Rule> tagged(std::string_view tag, std::string_view act,
                         const std::vector<Condition>& conds) {
  std::vector<Rule> out;
  out.reserve(conds.size());
  for (size_t i = 0; i < conds.size(); i++) {
    std::string t(tag);
    if (i > 0) t += "#" + std::to_string(i);
    out.push_back(Rule{std::move(t), std::string(act), conds[i]});
  }
  return out;
}

// Emits the user's sites first, then the sets that are on, then the chosen packs. Entries that
// cannot be used are skipped without an error, so the method also works on a choice that Normalize
// has not been through.
std::vector<Rule> Config::Rules(const PackList& packs) const {
  std::unordered_set<std::string> used;
  std::vector<Rule> out;
  for (const auto& site : Sites) {
    auto entry = Entry(site.Addr);
    if (!entry.ok() || !validAct(site.Act)) continue;
    std::string tag = SiteTag(site.Addr);
    // The tag comes from the trimmed, lower-cased address, so "Example.com" and "example.com " are
    // one site, and the first one decides the action.
    if (!used.insert(tag).second) continue;
    ojson::Array values{ojson::Value(entry->value)};
    out.push_back(Rule{std::move(tag), site.Act,
                       Condition{{entry->isIP ? "ip" : "domain", std::move(values)}}});
  }
  for (const auto& set : Sets) {
    if (!set.On || !validAct(set.Act) || !isSetID(set.ID)) continue;
    std::string tag = SetTag(set.ID);
    // The tag is claimed only after the conditions have been read, so a broken set does not shut
    // out a later one with the same ID.
    if (used.count(tag)) continue;
    auto conds = set.conditions();
    if (!conds.ok()) continue;
    used.insert(tag);
    appendTagged(out, tag, set.Act, conds.value());
  }
  // The order follows the list in force, not the order in which the user chose the packs; chosen
  // IDs missing from that list have no effect.
  for (const auto& pack : packs) {
    if (std::find(Packs.begin(), Packs.end(), pack.ID) == Packs.end()) continue;
    std::string tag = PackTag(pack.ID);
    if (!used.insert(tag).second) continue;
    appendTagged(out, tag + "#vpn", kVPN, pack.vpnRules);
    appendTagged(out, tag, pack.Act, pack.rules);
  }
  return out;
}

// The text depends on tags, actions, conditions and their order, so moving a site changes it just
// as editing one does. No rules give "null" rather than an empty array.
std::string Config::Signature(const PackList& packs) const {
  auto rules = Rules(packs);
  if (rules.empty()) return "null";
  ojson::Array list;
  list.reserve(rules.size());
  for (auto& r : rules) {
    ojson::Ordered rule;
    rule.emplace_back("Tag", std::move(r.Tag));
    rule.emplace_back("Act", std::move(r.Act));
    rule.emplace_back("Cond", std::move(r.Cond));
    list.emplace_back(std::move(rule));
  }
  // Conditions come from checked sets and signed packs, which always encode.
  return ojson::Encode(list).valueOr("null");
}

void Config::Normalize() {
  std::vector<std::string> packs;
  for (auto& id : Packs) {
    // Only kept IDs count towards the limit, so malformed and repeated ones do not use it up.
    if (packs.size() == kMaxPacks) break;
    if (isPackID(id) && std::find(packs.begin(), packs.end(), id) == packs.end())
      packs.push_back(std::move(id));
  }
  Packs = std::move(packs);

  std::unordered_set<std::string> siteTags;
  std::vector<Site> sites;
  for (auto& site : Sites) {
    std::string addr = trim(site.Addr);
    // The length is measured in bytes after trimming, and the trimmed address is the one stored.
    if (addr.size() > kMaxSiteBytes || !validAct(site.Act) || !Entry(addr).ok()) continue;
    if (!siteTags.insert(SiteTag(addr)).second) continue;
    sites.push_back(Site{std::move(addr), std::move(site.Act)});
  }
  Sites = std::move(sites);

  std::unordered_set<std::string> setIDs;
  std::vector<Set> sets;
  for (auto& set : Sets) {
    // The ID is recorded last, so a set refused for its action does not claim it. The set's own
    // entries are not checked here; Rules skips a set whose conditions fail.
    if (!isSetID(set.ID) || !validAct(set.Act) || !setIDs.insert(set.ID).second) continue;
    // Trimming goes before the test for empty, so a name of spaces alone also gets the default.
    set.Name = trim(set.Name);
    if (set.Name.empty()) set.Name = texts::kDefaultSetName;
    set.Name = firstRunes(set.Name, kMaxSetName);
    sets.push_back(std::move(set));
  }
  Sets = std::move(sets);
}

ojson::Value ToJson(const Config& c) {
  return ojson::WriteRecord(c);
}

Result<Config> ConfigFromJson(const ojson::Value& v) {
  return ojson::ReadRecord<Config>(v);
}

std::vector<Pack> Packs(const PackList& inForce) {
  // Works on a copy because the list in force is shared. Only the rules go into JSON; the
  // exceptions are not shown in it.
  std::vector<Pack> out = inForce;
  for (auto& p : out) {
    ojson::Array rules(p.rules.begin(), p.rules.end());
    p.JSON = ojson::Encode(rules, "  ").valueOr("");
  }
  return out;
}

}  // namespace tw::routes
