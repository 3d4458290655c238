// Random store files for the differential tests of the file's readers and writer.
#pragma once

#include <algorithm>
#include <cctype>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/fields.h"

namespace tw::store::testing {

// Random stores: names in random cases, repeated and reordered members, nulls, members of the
// wrong kind, unknown members and random texts.
class RandomStore {
 public:
  // A failing document can be made again from its seed with the same build; another standard
  // library or compiler may draw differently.
  explicit RandomStore(uint32_t seed) : rng_(seed) {}

  // Holds 0 to 3 subscriptions, and settings in about one document of eight. Both names pass
  // through name(), so their case may vary too.
  std::string document() {
    std::vector<std::string> subs;
    for (int n = int(pick(4)); n > 0; --n) subs.push_back(subscription());
    std::vector<std::pair<std::string, std::string>> top;
    if (chance(8)) top.emplace_back(name("settings"), R"({"theme":"x","socksPort":1080})");
    top.emplace_back(name("subscriptions"), list(subs));
    return object(std::move(top));
  }

 private:
  // Uniform over 0 to n - 1. n must be at least 1, since 0 would wrap the upper bound.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // True once in that many draws on average: chance(8) is one in eight.
  bool chance(size_t in) { return pick(in) == 0; }

  // The name, sometimes in other letter cases.
  std::string name(std::string_view exact) {
    // One name in six is altered, each letter flipped with even odds, so it may still come out
    // exact.
    std::string n(exact);
    if (chance(6))
      for (char& c : n)
        if (chance(2)) c = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
    return n;
  }

  std::string text() {
    static const std::vector<std::string> pieces = {"a", "Б",       "\\n", "\\u00e9", "\\\"", "😀",
                                                    " ", "\\ud800", "/",   "\\\\",    "7"};
    std::string s = "\"";
    for (int n = int(pick(6)); n > 0; --n) s += pieces[pick(pieces.size())];
    return s + "\"";
  }

  std::string integer() {
    // All are valid JSON numbers, but some are no plain 64-bit integer: a fraction, an exponent,
    // and 2^64, which is out of range.
    static const std::vector<std::string> forms = {"0",   "-1",  "443", "9223372036854775807",
                                                   "1.5", "1e3", "-0",  "18446744073709551616"};
    return forms[pick(forms.size())];
  }

  // The wrong kind comes up in about 2% of values (9/10 of 1/40). The direct reader gives up a
  // whole file over one such member, so a higher rate would leave fewer files to compare.
  std::string scalar(int kind) {  // 0 text, 1 integer, 2 flag
    if (chance(10)) return "null";
    if (chance(40)) return kind == 0 ? "1" : "\"1\"";  // the wrong kind
    if (kind == 0) return text();
    if (kind == 1) return integer();
    return chance(2) ? "true" : "false";
  }

  template <class Record>
  std::vector<std::pair<std::string, std::string>> scalars(
      std::span<const model::ScalarField<Record>> fields) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& f : fields) {
      if (chance(3)) continue;
      // The index of the member's alternative serves as scalar()'s kind, so their order must stay
      // text, integer, flag.
      int kind = int(f.member.index());
      // A repeat draws its own letter case and value, so the two may conflict.
      for (int n = chance(8) ? 2 : 1; n > 0; --n) members.emplace_back(name(f.key), scalar(kind));
    }
    if (chance(4)) members.emplace_back("unknown", R"({"a":[1,{"b":null}],"c":"d"})");
    return members;
  }

  std::string server() {
    if (chance(30)) return "null";
    auto members = scalars(model::ServerFields());
    if (!chance(5)) {
      // pick(5) below must match the number of entries.
      static const char* protocols[] = {"\"VLESS\"", "\"VMESS\"", "\"TROJAN\"", "\"HYSTERIA2\"",
                                        "\"SHADOWSOCKS\""};
      members.emplace_back(name("protocol"), protocols[pick(5)]);
    }
    return object(std::move(members));
  }

  std::string subscription() {
    std::vector<std::pair<std::string, std::string>> members;
    members.emplace_back(name("url"), scalar(0));
    if (chance(2)) members.emplace_back(name("title"), scalar(0));
    if (chance(2)) members.emplace_back(name("dns"), scalar(0));
    if (chance(2)) members.emplace_back(name("addedAtMillis"), scalar(1));
    if (chance(2)) members.emplace_back(name("info"), object(scalars(model::InfoFields())));
    // One subscription in six gets two server lists, each of 0 to 3 entries and drawn separately.
    for (int n = chance(6) ? 2 : 1; n > 0; --n) {
      std::vector<std::string> servers;
      for (int k = int(pick(4)); k > 0; --k) servers.push_back(server());
      members.emplace_back(name("servers"), list(servers));
    }
    return object(std::move(members));
  }

  // Values must already be JSON text, and names go in unescaped. Shuffling also decides which of
  // two repeated members comes last.
  std::string object(std::vector<std::pair<std::string, std::string>> members) {
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i)
      out += (i ? "," : "") + ("\"" + members[i].first + "\":") + members[i].second;
    return out + "}";
  }

  // Keeps the order given; no items give "[]".
  static std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
  }

  // Every draw advances this one engine, so adding or moving a draw changes what follows it for
  // the same seed.
  std::mt19937 rng_;
};

}  // namespace tw::store::testing
