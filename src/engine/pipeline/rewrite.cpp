/*
 * Gives the rewriting steps their common ground: read turns text into a document, the steps edit
 * it in place through objectMember, listMember and insertRules, and write turns it back into text.
 * mainTarget looks only at the first balancer and the first outbound, so a step that adds
 * outbounds has to append them. insertRules works on the rules already present, so the order of
 * the steps decides the order of the rules.
 */
#include "engine/pipeline/rewrite.h"

#include <iterator>
#include <utility>

namespace tw::engine::pipeline {

namespace {

// The first element's non-empty "tag" when the list starts with an object that has one.
std::string firstTag(const ojson::Array& list) {
  const ojson::Object* first = ojson::ObjectAt(list, 0);
  if (!first) return {};
  const ojson::Value* tag = ojson::Find(*first, "tag");
  return tag && tag->isString() ? tag->asString() : std::string();
}

// A rule that the added block goes after: an object with "inboundTag" and without "domain".
bool leadsTheRules(const ojson::Value& rule) {
  if (!rule.isObject()) return false;
  const ojson::Object& r = rule.asObject();
  // A rule with both members ends the leading run, so added rules go ahead of it.
  return ojson::Has(r, "inboundTag") && !ojson::Has(r, "domain");
}

}  // namespace

Target mainTarget(const ojson::Object& config) {
  if (const ojson::Object* routing = ojson::ObjectOf(config, "routing")) {
    // A first balancer without a tag falls through to the outbounds; later balancers are not
    // tried.
    if (std::string tag = firstTag(ojson::ArrayOf(*routing, "balancers")); !tag.empty())
      return {"balancerTag", std::move(tag)};
  }
  if (std::string tag = firstTag(ojson::ArrayOf(config, "outbounds")); !tag.empty())
    return {"outboundTag", std::move(tag)};
  return {};
}

ojson::Object& objectMember(ojson::Object& o, const std::string& name) {
  ojson::Value& v = o[name];
  if (!v.isObject()) v = ojson::Object{};
  return v.asObject();
}

ojson::Array& listMember(ojson::Object& o, const std::string& name) {
  ojson::Value& v = o[name];
  if (!v.isArray()) v = ojson::Array{};
  return v.asArray();
}

bool hasTag(const ojson::Array& list, std::string_view tag) {
  for (const ojson::Value& v : list) {
    if (!v.isObject()) continue;
    const ojson::Value* t = ojson::Find(v.asObject(), "tag");
    if (t && t->isString() && t->asString() == tag) return true;
  }
  return false;
}

void insertRules(ojson::Object& config, ojson::Array rules) {
  ojson::Array& list = listMember(objectMember(config, "routing"), "rules");
  // A later block lands before an earlier one that has no leading rules: with [lead, x], adding a
  // and then b gives [lead, b, a, x].
  auto at = list.begin();
  while (at != list.end() && leadsTheRules(*at)) ++at;
  list.insert(at, std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
}

std::optional<ojson::Value> read(std::string_view text) {
  auto doc = ojson::Decode(text);
  if (!doc.ok() || !doc->isObject()) return std::nullopt;
  return std::move(doc).value();
}

std::optional<std::string> write(const ojson::Value& doc) {
  ojson::EncodeOptions opts;
  opts.escapeHtml = true;
  auto text = ojson::Encode(doc, opts);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::string rewrite(std::string_view text, const Step& step) {
  auto doc = read(text);
  if (!doc || !step(doc->asObject())) return std::string(text);
  auto out = write(*doc);
  return out ? std::move(*out) : std::string(text);
}

}  // namespace tw::engine::pipeline
