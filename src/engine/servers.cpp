#include "engine/servers.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/hash.h"
#include "util/text.h"

namespace tw::engine {

namespace {

std::string hashHex16(std::string_view text) {
  const auto digest = sha256(text);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

std::string titlePart(const model::Subscription& sub) {
  return shortHash(isBlank(sub.Title) ? sub.URL : sub.Title);
}

// Differs from shortHash of any text: the prefix keeps the case-exact hash out of the space of
// the ordinary ones, so a replacement key cannot meet a key of the ordinary form.
std::string exactHash(std::string_view identityText) {
  return hashHex16(std::string("exact\x1f") + std::string(identityText));
}

}  // namespace

std::string displayName(const model::ServerConfig& s) {
  return isBlank(s.Name) ? s.Address : s.Name;
}

std::string shortHash(std::string_view text) {
  return hashHex16(toLower(trimView(text)));
}

std::string identity(const model::ServerConfig& s) {
  std::string id = fmt::format("{}|{}|{}|{}", s.Protocol, s.Name, s.Address, s.Port);
  if (s.IsRawConfig()) id += fmt::format("|{:x}", fnv1a64(s.RawXrayConfig));
  return id;
}

std::vector<std::string> serverKeys(const model::Subscription& sub) {
  const std::string title = titlePart(sub);
  std::unordered_map<std::string, int64_t> seen;
  std::unordered_set<std::string> given;
  std::vector<std::string> keys;
  keys.reserve(sub.Servers.size());
  for (const auto& server : sub.Servers) {
    const std::string id = identity(server);
    const int64_t count = seen[id]++;
    std::string key = fmt::format("{}:{}:{}", title, shortHash(id), count);
    if (given.contains(key)) key = fmt::format("{}:{}:{}", title, exactHash(id), count);
    given.insert(key);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> softIdentities(const model::Subscription& sub) {
  std::unordered_map<std::string, int64_t> seen;
  std::vector<std::string> out;
  out.reserve(sub.Servers.size());
  for (const auto& server : sub.Servers) {
    std::string soft = toLower(server.Protocol + "|" + trim(server.Name));
    const int64_t count = seen[soft]++;
    out.push_back(fmt::format("{}|{}", soft, count));
  }
  return out;
}

std::vector<indexed> indexServers(std::vector<model::Subscription> subs) {
  std::vector<indexed> out;
  for (auto& stored : subs) {
    auto sub = std::make_shared<const model::Subscription>(std::move(stored));
    const auto keys = serverKeys(*sub);
    for (size_t i = 0; i < sub->Servers.size(); ++i) out.push_back({sub, sub->Servers[i], keys[i]});
  }
  return out;
}

std::string hostOf(std::string_view address) {
  std::string_view rest = address;
  if (startsWith(rest, "https://")) rest.remove_prefix(8);
  if (startsWith(rest, "http://")) rest.remove_prefix(7);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace tw::engine
