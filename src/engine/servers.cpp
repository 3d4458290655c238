#include "engine/servers.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/hash.h"
#include "util/text.h"

namespace tw::engine {

namespace {

// Lower case as toLower gives it (Unicode). toLower maps each rune alone and an ASCII byte is
// never part of a longer one, so ASCII letters are lowered here and only the runs of other
// bytes go through it: byte for byte the same text.
void lowerInto(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    out.append(toLower(text.substr(i, end - i)));
    i = end;
  }
}

// The first 8 bytes of SHA-256 digests, as the numbers their 16 hex digits spell.
class Hasher {
 public:
  uint64_t prefix(std::string_view text) {
    const auto digest = sha256_.digest(text);
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    return v;
  }

  // shortHash of the text; scratch holds the lowered text.
  uint64_t shortHash(std::string_view text, std::string& scratch) {
    lowerInto(trimView(text), scratch);
    return prefix(scratch);
  }

 private:
  Sha256Hasher sha256_;
};

void appendHex16(std::string& out, uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

std::string hex16(uint64_t v) {
  std::string out;
  out.reserve(16);
  appendHex16(out, v);
  return out;
}

template <class Int>
void appendNumber(std::string& out, Int v, int base = 10) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v, base).ptr;
  out.append(digits, end);
}

// Differs from shortHash of any text: the prefix keeps the case-exact hash out of the space of
// the ordinary ones, so a replacement key cannot meet a key of the ordinary form.
uint64_t exactHash(Hasher& hasher, std::string_view identityText) {
  return hasher.prefix(std::string("exact\x1f") + std::string(identityText));
}

// Appends the identity to out.
void appendIdentity(const model::ServerConfig& s, std::string& out) {
  out.append(s.Protocol).append("|").append(s.Name).append("|").append(s.Address).append("|");
  appendNumber(out, s.Port);
  if (!s.RawXrayConfig.empty() && s.IsRawConfig()) {
    out.push_back('|');
    appendNumber(out, fnv1a64(s.RawXrayConfig), 16);
  }
}

// A key is told apart by its middle digest and its count: the first part is one subscription's.
struct KeyParts {
  uint64_t digest;
  int64_t count;
  bool operator==(const KeyParts&) const = default;
};
struct KeyPartsHash {
  size_t operator()(const KeyParts& k) const {
    return std::hash<uint64_t>()(k.digest ^ (static_cast<uint64_t>(k.count) * 0x9e3779b97f4a7c15));
  }
};

}  // namespace

std::string displayName(const model::ServerConfig& s) {
  return std::string(displayNameView(s));
}

std::string_view displayNameView(const model::ServerConfig& s) {
  return isBlank(s.Name) ? s.Address : s.Name;
}

std::string shortHash(std::string_view text) {
  std::string scratch;
  return hex16(Hasher().shortHash(text, scratch));
}

std::string identity(const model::ServerConfig& s) {
  std::string id;
  appendIdentity(s, id);
  return id;
}

std::vector<std::string> serverKeys(const model::Subscription& sub) {
  Hasher hasher;
  std::string scratch;
  const uint64_t title = hasher.shortHash(isBlank(sub.Title) ? sub.URL : sub.Title, scratch);
  const size_t n = sub.Servers.size();
  // All identities in one text, written first: the counts are then looked up by views into it.
  std::string ids;
  std::vector<size_t> ends;
  ends.reserve(n);
  for (const auto& s : sub.Servers) {
    appendIdentity(s, ids);
    ends.push_back(ids.size());
  }
  std::unordered_map<std::string_view, int64_t> seen;
  std::unordered_set<KeyParts, KeyPartsHash> given;
  seen.reserve(n);
  given.reserve(n);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    const std::string_view id = std::string_view(ids).substr(from, ends[i] - from);
    const int64_t count = seen[id]++;
    KeyParts parts{hasher.shortHash(id, scratch), count};
    if (given.contains(parts)) parts.digest = exactHash(hasher, id);
    given.insert(parts);
    std::string& key = keys.emplace_back();
    key.reserve(40);
    appendHex16(key, title);
    key.push_back(':');
    appendHex16(key, parts.digest);
    key.push_back(':');
    appendNumber(key, count);
  }
  return keys;
}

std::vector<std::string> softIdentities(const model::Subscription& sub) {
  std::unordered_map<std::string, int64_t> seen;
  seen.reserve(sub.Servers.size());
  std::vector<std::string> out;
  out.reserve(sub.Servers.size());
  std::string joined;
  for (const auto& server : sub.Servers) {
    joined.assign(server.Protocol).append("|").append(trimView(server.Name));
    std::string soft;
    lowerInto(joined, soft);
    const int64_t count = seen[soft]++;
    soft.push_back('|');
    appendNumber(soft, count);
    out.push_back(std::move(soft));
  }
  return out;
}

indexed entryOf(const std::shared_ptr<const model::Subscription>& sub, size_t i, std::string key) {
  return {sub, std::shared_ptr<const model::ServerConfig>(sub, &sub->Servers[i]), std::move(key)};
}

indexed entryOf(std::shared_ptr<const model::Subscription> sub, model::ServerConfig server,
                std::string key) {
  return {std::move(sub), std::make_shared<const model::ServerConfig>(std::move(server)),
          std::move(key)};
}

std::vector<indexed> indexRecords(
    const std::vector<std::shared_ptr<const model::Subscription>>& subs) {
  size_t total = 0;
  for (const auto& sub : subs) total += sub->Servers.size();
  std::vector<indexed> out;
  out.reserve(total);
  for (const auto& sub : subs) {
    auto keys = serverKeys(*sub);
    for (size_t i = 0; i < sub->Servers.size(); ++i)
      out.push_back(entryOf(sub, i, std::move(keys[i])));
  }
  return out;
}

std::vector<indexed> indexServers(std::vector<model::Subscription> subs) {
  std::vector<std::shared_ptr<const model::Subscription>> records;
  records.reserve(subs.size());
  for (auto& sub : subs)
    records.push_back(std::make_shared<const model::Subscription>(std::move(sub)));
  return indexRecords(records);
}

}  // namespace tw::engine
