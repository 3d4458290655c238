// What every rewrite of a connection's core configuration shares: the document form (one JSON
// object whose numbers keep their written text), the written form (compact, members sorted,
// <, > and & escaped), where added routing rules go and which target sends traffic through
// the VPN.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ojson/ojson.h"

namespace tw::engine::pipeline {

// The rule member and tag that send traffic through the VPN: "balancerTag" with the first
// balancer's tag, else "outboundTag" with the first outbound's; both empty when the first of
// them carries no tag.
struct Target {
  std::string member;
  std::string tag;
  bool found() const { return !tag.empty(); }
};
Target mainTarget(const ojson::Object& config);

// The member as an object, created (or replacing a value of another kind) when it is none.
ojson::Object& objectMember(ojson::Object& o, const std::string& name);
// The member as a list, started empty (replacing a value of another kind) when it is none.
ojson::Array& listMember(ojson::Object& o, const std::string& name);
// Whether some element of the list is an object whose "tag" is the text.
bool hasTag(const ojson::Array& list, std::string_view tag);

// Puts the rules, in their order, after the leading run of "inboundTag" rules without a
// "domain" of "routing"."rules", making "routing" and its "rules" when they are missing.
void insertRules(ojson::Object& config, ojson::Array rules);

// Reads a configuration as a document: a JSON object, numbers kept as written; nullopt for
// anything else.
std::optional<ojson::Value> read(std::string_view text);
// Writes a document in the form every rewrite gives back; nullopt when it cannot be written.
std::optional<std::string> write(const ojson::Value& doc);

// One rewrite on a text: the step edits the parsed document and says whether it changed it.
// Text that is no JSON object, a step that changes nothing and a failed write all give the
// text back unchanged.
using Step = std::function<bool(ojson::Object&)>;
std::string rewrite(std::string_view text, const Step& step);

}  // namespace tw::engine::pipeline
