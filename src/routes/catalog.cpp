// The signed catalogue: envelope, signature, format checks, and the pack list in force.
#include "routes/catalog.h"

#include <map>
#include <mutex>

#include "routes/fields.h"
#include "routes/patterns.h"
#include "routes/routes.h"
#include "routes/texts.h"
#include "signing/ed25519.h"
#include "signing/envelope.h"
#include "util/base64.h"
#include "util/ipaddr.h"
#include "util/text.h"

#ifndef TW_ROUTES_PUBLIC_KEY
#error "TW_ROUTES_PUBLIC_KEY is a build value (src/routes/CMakeLists.txt)"
#endif
#ifndef TW_ROUTES_PREFIX
#error "TW_ROUTES_PREFIX is a build value (src/routes/CMakeLists.txt)"
#endif

namespace tw::routes {

namespace {

constexpr size_t kMaxCatalogPacks = 50;
constexpr size_t kMaxConditions = 20;
constexpr size_t kMaxListItems = 5000;
constexpr size_t kMaxProtocols = 4;
constexpr size_t kMaxName = 40;
constexpr size_t kMaxAbout = 200;

constexpr std::string_view kPrefixLine = TW_ROUTES_PREFIX "\n";
static_assert(kPrefixLine.size() == 19, "the catalogue prefix is one line of 19 bytes");

const Error kUnreadable(texts::kCatalogUnreadable);
const Error kDamaged(texts::kCatalogDamaged);
const Error kBadSignature(texts::kCatalogBadSignature);
const Error kTooLarge(texts::kCatalogTooLarge);
static_assert(kMaxCatalogEnvelope == 4 * 1024 * 1024, "the size in texts::kCatalogTooLarge");

Error labelled(std::string_view label, std::string_view what) {
  return Error(std::string(label) + ": " + std::string(what));
}

// Builds a condition with a single member: listOf("ip", {"geoip:ru"}) gives {"ip": ["geoip:ru"]}.
Condition listOf(std::string_view key, std::initializer_list<const char*> items) {
  ojson::Array a;
  for (const char* s : items) a.emplace_back(s);
  return Condition{{std::string(key), std::move(a)}};
}

PackList builtin() {
  const std::string site1 = TW_MAKER_DOMAIN;
  const std::string site2 = TW_MAKER_DOMAIN2;
  // These become the exceptions of the "ru" pack below. Config::Rules emits a pack's exceptions
  // ahead of its own rules, so the maker's sites are listed for the VPN before the pack's direct
  // conditions.
  ojson::Array makerSites{"full:" + site1, "full:www." + site1, "full:" + site2,
                          "full:www." + site2, "domain:id." + site1};
  // The values are positional, in the order of Pack's fields. The empty text after the tint is
  // JSON, then come the exceptions and last the rules. The two lists have the same type, so
  // swapping them would still compile and would send the pack's sites the wrong way.
  return {
      {"ads",
       "Реклама и счётчики",
       "Рекламные сети и счётчики посещений не загружаются.",
       "block",
       "ads",
       "#ffc56b",
       "",
       {},
       {listOf("domain", {"geosite:category-ads-all"})}},
      {"ru",
       "Российские сайты",
       "Сайты в зонах .ru и .рф и российские сервисы открываются без VPN.",
       "direct",
       "globe",
       "#92b7ff",
       "",
       {Condition{{"domain", makerSites}}},
       {listOf("domain",
               {"geosite:category-ru", "geosite:tld-ru", R"(regexp:\.(ru|su|xn--p1ai)$)"}),
        listOf("ip", {"geoip:ru"})}},
      {"bank",
       "Банки и госуслуги",
       "Открываются без VPN — иначе могут не пустить.",
       "direct",
       "bank",
       "#7fd6ac",
       "",
       {},
       {listOf("domain", {"geosite:category-bank-ru", "geosite:category-gov-ru"})}},
      {"lan",
       "Домашняя сеть",
       "Принтер, роутер и телевизор доступны без VPN.",
       "direct",
       "home",
       "#c8b1ff",
       "",
       {},
       {listOf("ip", {"geoip:private"}), listOf("domain", {"geosite:private"})}},
      {"ai",
       "Нейросети",
       "ChatGPT, Claude, Gemini и другие всегда идут через VPN.",
       "vpn",
       "spark",
       "#8fd3e8",
       "",
       {},
       {listOf("domain", {"geosite:category-ai-!cn"})}},
      {"torrent",
       "Торренты",
       "Загрузки идут без VPN и не занимают его скорость.",
       "direct",
       "swap",
       "#8fd3e8",
       "",
       {},
       {listOf("protocol", {"bittorrent"}), listOf("domain", {"geosite:category-public-tracker"})}},
  };
}

Result<Catalog> readCatalog(std::string_view payload) {
  auto v = ojson::Decode(payload);
  if (!v.ok()) return v.error();
  return ojson::ReadRecord<Catalog>(*v);
}

// --- checks ---------------------------------------------------------------------------------

bool blankOrSpaced(std::string_view s) {
  return s.empty() || s.find_first_of(" \t\r\n") != std::string_view::npos;
}

// Checks the list as a whole first, then each item. The ok flag guards every asArray call in the
// first part, so a value that is no array, or is too long, is refused before its items are
// touched.
Status checkTextList(const std::string& key, const ojson::Value& v) {
  bool ok = v.isArray() && !v.asArray().empty() && v.asArray().size() <= kMaxListItems;
  for (size_t i = 0; ok && i < v.asArray().size(); i++) ok = v.asArray()[i].isString();
  if (!ok) return Error(texts::textListSize(key));
  for (const auto& item : v.asArray()) {
    const std::string& s = item.asString();
    if (blankOrSpaced(s)) return Error(texts::blankInList(key, s));
    if (key == "ip" && !startsWith(s, "geoip:") && !IpAddress::parse(s) && !IpNetwork::parse(s))
      return Error(texts::notAddress(s));
  }
  return {};
}

// Checks the shape only: "80,443,1000-2000" passes, while "80," and "80, 443" do not, since each
// comma must be followed at once by a number.
bool isPortList(std::string_view s) {
  static const RE2 re(R"(\d+(-\d+)?(,\d+(-\d+)?)*)");
  return fullMatch(re, s);
}

Status checkProtocols(const ojson::Value& v) {
  bool ok = v.isArray() && !v.asArray().empty() && v.asArray().size() <= kMaxProtocols;
  for (size_t i = 0; ok && i < v.asArray().size(); i++) ok = v.asArray()[i].isString();
  if (!ok) return Error(texts::kProtocolCount);
  for (const auto& item : v.asArray()) {
    const std::string& s = item.asString();
    if (s != "http" && s != "tls" && s != "quic" && s != "bittorrent")
      return Error(texts::unknownProtocol(s));
  }
  return {};
}

Status checkMember(const std::string& key, const ojson::Value& v) {
  if (key == "domain" || key == "ip") return checkTextList(key, v);
  if (key == "port") {
    if (!v.isString() || !isPortList(v.asString())) return Error(texts::kPortShape);
    return {};
  }
  // The value is compared as a whole text, so "tcp,udp" is accepted in this order only.
  if (key == "network") {
    if (!v.isString() ||
        (v.asString() != "tcp" && v.asString() != "udp" && v.asString() != "tcp,udp"))
      return Error(texts::kNetworkShape);
    return {};
  }
  if (key == "protocol") return checkProtocols(v);
  // Unknown members are refused, not passed through. A new kind of condition has to be added here
  // before a catalogue can carry it.
  return Error(texts::badConditionKey(key));
}

bool validIcon(std::string_view icon) {
  static const RE2 builtinIcon("[a-zA-Z0-9]{1,24}");
  static const RE2 libraryIcon("l:[a-z0-9-]{1,40}");
  return fullMatch(builtinIcon, icon) || fullMatch(libraryIcon, icon);
}

bool validTint(std::string_view tint) {
  static const RE2 re("#[0-9a-fA-F]{6}");
  return fullMatch(re, tint);
}

// Returns the first fault found, with the pack's label in front. Lengths are counted in
// characters, not bytes, so a Cyrillic name of 40 letters fits although it takes 80 bytes in
// UTF-8. The name is measured trimmed because toPackList stores it trimmed; the description is
// measured as it stands because it is copied unchanged.
Status checkPackFields(const CatalogPack& p, const std::string& label) {
  size_t name = runeCount(trimView(p.Name));
  if (name < 1 || name > kMaxName) return labelled(label, texts::kPackName);
  if (runeCount(p.About) > kMaxAbout) return labelled(label, texts::kPackAbout);
  if (!validAct(p.Act)) return labelled(label, texts::unknownAct(p.Act));
  if (!validIcon(p.Icon)) return labelled(label, texts::badIcon(p.Icon));
  if (!validTint(p.Tint)) return labelled(label, texts::kPackTint);
  // Exceptions send traffic through the VPN, so they are accepted only in a pack whose own action
  // is direct.
  if (!p.VPNRules.empty() && p.Act != kDirect) return labelled(label, texts::kVPNRulesOnlyDirect);
  // The limit covers both lists together: 15 rules with 5 exceptions pass, 16 with 5 do not.
  // Exceptions alone are not enough, as at least one rule is required.
  if (p.Rules.empty() || p.Rules.size() + p.VPNRules.size() > kMaxConditions)
    return labelled(label, texts::kPackConditionCount);
  // The number runs on across both lists, rules first: in a pack with 3 rules, a fault in the
  // first exception is reported as condition 4.
  size_t n = 0;
  for (const auto* list : {&p.Rules, &p.VPNRules}) {
    for (const auto& cond : *list) {
      n++;
      if (auto st = validCondition(cond); !st.ok())
        return Error(texts::conditionFault(label, n, st.error().text()));
    }
  }
  return {};
}

}  // namespace

// The list is built once, at the first call, and the language makes that safe across threads. The
// reference stays good while the program runs, so callers need not copy the list.
const PackList& BuiltinPacks() {
  static const PackList packs = builtin();
  return packs;
}

ojson::Value ToJson(const Pack& p) {
  return ojson::WriteRecord(p);
}

ojson::Value ToJson(const Catalog& c) {
  return ojson::WriteRecord(c);
}

VerifyKey BuildKey() {
  return VerifyKey{TW_ROUTES_PUBLIC_KEY, std::string(kPrefixLine)};
}

std::string_view CatalogPrefix() {
  return kPrefixLine;
}

Result<Catalog> OpenCatalog(std::string_view bytes) {
  return OpenCatalog(bytes, BuildKey());
}

// The order of steps matters. The signature covers the prefix and the decoded payload, not its
// Base64 text, so decoding comes first. The payload is read as JSON only after the signature has
// verified, so readCatalog and Validate work only on bytes that the key has signed.
Result<Catalog> OpenCatalog(std::string_view bytes, const VerifyKey& key) {
  if (bytes.size() > kMaxCatalogEnvelope) return kTooLarge;
  auto env = signing::ReadEnvelope(bytes);
  if (!env.ok()) return kUnreadable;
  auto payload = base64::decode(env->payload, base64::Alphabet::Standard, true, true);
  if (!payload) return kDamaged;
  // A key or signature that does not decode gives the same error as a failed verification, so a
  // malformed build key also shows up as a bad signature.
  auto pub = base64::decode(key.publicKey, base64::Alphabet::Standard, true, true);
  auto sig = base64::decode(env->sig, base64::Alphabet::Standard, true, true);
  if (!pub || !sig || !signing::verifyEd25519(*pub, key.prefix + *payload, *sig))
    return kBadSignature;
  auto catalog = readCatalog(*payload);
  if (!catalog.ok()) return kUnreadable;
  TW_TRY(catalog->Validate());
  return catalog;
}

bool MayAdopt(const Catalog& fresh, int64_t versionInForce) {
  return fresh.Version > versionInForce;
}

// Stops at the first fault. The checks on the list as a whole come first, then each pack's ID,
// then its fields.
Status Catalog::Validate() const {
  if (Version <= 0) return Error(texts::kCatalogNoVersion);
  if (Packs.empty() || Packs.size() > kMaxCatalogPacks) return Error(texts::kCatalogPackCount);
  std::vector<std::string> seen;
  for (size_t i = 0; i < Packs.size(); i++) {
    const CatalogPack& p = Packs[i];
    // Until the ID has passed, the pack is named by its position; after that its faults carry the
    // ID. A repeated ID is refused because use and Config::Rules both tell packs apart by it.
    if (!isPackID(p.ID) || std::find(seen.begin(), seen.end(), p.ID) != seen.end())
      return labelled(texts::packAt(i), texts::badPackID(p.ID));
    seen.push_back(p.ID);
    TW_TRY(checkPackFields(p, texts::packNamed(p.ID)));
  }
  return {};
}

// Every member must pass checkMember, so one unknown or malformed member refuses the whole
// condition. An empty condition is refused because it names nothing to match.
Status validCondition(const Condition& c) {
  if (c.empty()) return Error(texts::kEmptyCondition);
  for (const auto& [key, value] : c) TW_TRY(checkMember(key, value));
  return {};
}

PackList Catalog::toPackList() const {
  PackList out;
  out.reserve(Packs.size());
  // The lists change places here: CatalogPack declares its rules last and its exceptions first,
  // while Pack is filled by position with the empty JSON text, the exceptions and then the rules.
  for (const auto& p : Packs)
    out.push_back(
        Pack{p.ID, trim(p.Name), p.About, p.Act, p.Icon, p.Tint, "", p.VPNRules, p.Rules});
  return out;
}

std::vector<Condition> Catalog::Conditions() const {
  std::vector<Condition> out;
  for (const auto& p : Packs) {
    out.insert(out.end(), p.VPNRules.begin(), p.VPNRules.end());
    out.insert(out.end(), p.Rules.begin(), p.Rules.end());
  }
  return out;
}

// The ID is left out because use already pairs packs by it, and JSON because it is derived from
// the rules. A field added to Pack that affects routing or display must be added here too, or a
// change in it will go unreported.
std::string packPrint(const Pack& p) {
  using ConditionsJson = ojson::Codec<Conditions>;
  ojson::Array print{p.Name,
                     p.About,
                     p.Act,
                     p.Icon,
                     p.Tint,
                     ConditionsJson::write(p.rules),
                     ConditionsJson::write(p.vpnRules)};
  return ojson::Encode(print).valueOr("");
}

ActivePacks::ActivePacks() : list_(std::make_shared<const PackList>(BuiltinPacks())) {}

PackSnapshot ActivePacks::current() const {
  std::shared_lock lock(mu_);
  // The copied pointer keeps the list alive after the lock is released, even once use has put
  // another list in its place.
  return list_;
}

int64_t ActivePacks::version() const {
  std::shared_lock lock(mu_);
  return version_;
}

// The new list is built before the lock and the prints are compared after it, so readers wait only
// for the swap. List and version change under one lock, and old keeps the previous list alive for
// the comparison.
std::vector<std::string> ActivePacks::use(const Catalog& c) {
  auto next = std::make_shared<const PackList>(c.toPackList());
  PackSnapshot old;
  {
    std::unique_lock lock(mu_);
    old = list_;
    list_ = next;
    version_ = c.Version;
  }
  std::map<std::string, std::string> prints;
  for (const auto& p : *old) prints[p.ID] = packPrint(p);
  std::vector<std::string> changed;
  // Only the new list is walked, so a pack that has disappeared is not named. With A and B before,
  // and A unchanged, B altered and C added now, the result names B and C. A renamed pack counts as
  // changed and appears under its new name.
  for (const auto& p : *next) {
    auto it = prints.find(p.ID);
    if (it == prints.end() || it->second != packPrint(p)) changed.push_back(p.Name);
  }
  return changed;
}

ojson::Value ToJson(const SyncState& s) {
  return ojson::WriteRecord(s);
}

Result<SyncState> SyncStateFromJson(const ojson::Value& v) {
  return ojson::ReadRecord<SyncState>(v);
}

}  // namespace tw::routes
