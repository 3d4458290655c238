// Own sets: the user's lists of sites (one entry a line) or of core rules (JSON).
#include <array>

#include "routes/routes.h"
#include "routes/texts.h"
#include "util/text.h"

namespace tw::routes {

namespace {

// The condition fields of a core rule that an own set may use.
constexpr std::array<std::string_view, 14> kRuleKeys = {
    "domain",   "ip",     "port",    "sourcePort", "localPort", "network", "protocol",
    "sourceIP", "source", "localIP", "process",    "attrs",     "user",    "vlessRoute"};
// Keys the program sets itself; a rule that names them is taken without them.
constexpr std::array<std::string_view, 4> kDroppedKeys = {"type", "outboundTag", "balancerTag",
                                                          "ruleTag"};

LineError setError(std::string text) {
  return LineError{0, std::move(text)};
}

// The rules of the text: an array of objects, or one object standing for a one-rule array.
LineResult<ojson::Array> ruleList(std::string_view text) {
  auto decoded = ojson::Decode(text);
  if (!decoded.ok()) return setError(texts::kNotRuleArray + decoded.error().text());
  const ojson::Value& v = decoded.value();
  // A single object is wrapped, so callers deal with arrays only.
  if (v.isObject()) return ojson::Array{v};
  if (!v.isArray()) return setError(std::string(texts::kNotRuleArray) + texts::kNotArray);
  for (size_t i = 0; i < v.asArray().size(); i++) {
    const ojson::Value& item = v.asArray()[i];
    // Null items pass here and fail later in ruleCondition(), which finds no condition in them.
    if (!item.isObject() && !item.isNull())
      return setError(texts::kNotRuleArray + texts::itemNotObject(i));
  }
  return v.asArray();
}

// Copies the allowed fields with their values unchecked and leaves out the dropped keys. i counts
// from 0 and serves only to name the rule in an error.
LineResult<Condition> ruleCondition(const ojson::Value& rule, size_t i) {
  Condition cond;
  if (rule.isObject()) {
    for (const auto& [key, value] : rule.asObject()) {
      if (oneOf(key, kRuleKeys)) {
        cond.emplace(key, value);
      } else if (!oneOf(key, kDroppedKeys)) {
        // An unknown key is an error, not skipped: leaving out a misspelt condition would make the
        // rule match more than the user meant.
        return setError(texts::ruleNo(i) + texts::unsupportedField(key));
      }
    }
  }
  // This has to follow the loop, since dropped keys do not count: a rule holding only "type" and
  // "outboundTag" ends up empty and is refused.
  if (cond.empty()) return setError(texts::ruleNo(i) + texts::kRuleMatchesAll);
  return cond;
}

ojson::Value textList(const std::vector<std::string>& items) {
  ojson::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

std::string LineError::message() const {
  if (Line <= 0) return Text;
  return texts::lineNo(Line) + Text;
}

// Sorts the entries into names and addresses, keeping their order within each list. The first
// entry that fails ends the parse.
LineResult<LineLists> ParseLines(std::string_view text) {
  LineLists out;
  auto lines = split(text, "\n");
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = trimView(lines[i]);
    // The line is trimmed first, so an indented "#" also starts a comment.
    if (line.empty() || line[0] == '#') continue;
    auto entry = Entry(line);
    if (!entry.ok()) return LineError{static_cast<int64_t>(i + 1), entry.error().text()};
    (entry->isIP ? out.ips : out.domains).push_back(std::move(entry->value));
  }
  // A text of nothing but blanks and comments is an error, so a successful result holds at least
  // one entry.
  if (out.domains.empty() && out.ips.empty()) return setError(texts::kNoEntries);
  return out;
}

// All or nothing: one bad rule fails the set. On success there is one condition for each rule, in
// the order of the text.
LineResult<std::vector<Condition>> ParseJSON(std::string_view text) {
  auto rules = ruleList(text);
  if (!rules.ok()) return rules.error();
  if (rules.value().empty()) return setError(texts::kNoRules);
  std::vector<Condition> out;
  out.reserve(rules.value().size());
  for (size_t i = 0; i < rules.value().size(); i++) {
    auto cond = ruleCondition(rules.value()[i], i);
    if (!cond.ok()) return cond.error();
    out.push_back(std::move(cond).value());
  }
  return out;
}

// The line form gives at most two conditions, one for names and one for addresses, and leaves out
// an empty list. ParseLines() refuses a set without entries, so success yields at least one.
LineResult<std::vector<Condition>> Set::conditions() const {
  if (AsJSON) return ParseJSON(JSON);
  auto lists = ParseLines(Lines);
  if (!lists.ok()) return lists.error();
  std::vector<Condition> out;
  if (!lists.value().domains.empty())
    out.push_back(Condition{{"domain", textList(lists.value().domains)}});
  if (!lists.value().ips.empty()) out.push_back(Condition{{"ip", textList(lists.value().ips)}});
  return out;
}

// Parses the text anew at each call. The line form counts entries, not conditions: three names and
// two addresses give 5, though conditions() returns two.
int64_t Set::Count() const {
  if (AsJSON) {
    auto conds = ParseJSON(JSON);
    return conds.ok() ? static_cast<int64_t>(conds.value().size()) : 0;
  }
  auto lists = ParseLines(Lines);
  if (!lists.ok()) return 0;
  return static_cast<int64_t>(lists.value().domains.size() + lists.value().ips.size());
}

LineResult<std::vector<Condition>> CheckSet(const Set& s) {
  // The action is checked first, so a set with both faults reports the missing action.
  if (!validAct(s.Act)) return setError(texts::kNoAct);
  return s.conditions();
}

}  // namespace tw::routes
