// One routing entry: what the user typed for a site or one line of an own set, turned into the
// matcher the core understands.
#include <cstdio>

#include "routes/patterns.h"
#include "routes/routes.h"
#include "routes/texts.h"
#include "util/hash.h"
#include "util/ipaddr.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::routes {

namespace {

Error notUnderstood(std::string_view trimmed) {
  return Error(texts::notUnderstood(trimmed));
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsFoldAscii(s.substr(0, prefix.size()), prefix);
}

// The prefix is written anew in lower case and the name keeps its case: "GeoIP:ru" becomes
// "geoip:ru".
Result<EntryValue> geoEntry(std::string_view trimmed, std::string_view prefix, bool isIP) {
  std::string_view rest = trimmed.substr(prefix.size());
  if (!isGeoName(rest)) return notUnderstood(trimmed);
  return EntryValue{std::string(prefix) + std::string(rest), isIP};
}

Result<EntryValue> regexpEntry(std::string_view trimmed) {
  // Skips the 7 characters of "regexp:", which Entry has already matched. The expression is not
  // lower-cased, since that would turn \D into \d and change its meaning.
  std::string_view rest = trimmed.substr(7);
  if (rest.empty() || !compiles(rest)) return Error(texts::badExpression(rest));
  return EntryValue{"regexp:" + std::string(rest), false};
}

Result<EntryValue> keywordEntry(std::string_view trimmed) {
  std::string_view rest = trimmed.substr(8);
  if (rest.empty() || rest.find_first_of(" ,;") != std::string_view::npos)
    return notUnderstood(trimmed);
  return EntryValue{"keyword:" + toLower(rest), false};
}

// "domain:" and "full:" keep their kind; the host must be a plain name without a wildcard.
Result<EntryValue> hostEntry(std::string_view trimmed) {
  // The colon is certain to be there, because Entry calls this only after matching "domain:" or
  // "full:".
  size_t colon = trimmed.find(':');
  std::string prefix = asciiLower(trimmed.substr(0, colon + 1));
  std::string host = toLower(trimmed.substr(colon + 1));
  if (!isHostName(host) || startsWith(host, "*.")) return notUnderstood(trimmed);
  return EntryValue{prefix + host, false};
}

bool lastLabelDigits(std::string_view host) {
  // Without a dot, rfind gives npos, and adding 1 wraps it to 0, so the whole host counts as the
  // last label.
  std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.empty()) return false;
  for (char c : last)
    if (c < '0' || c > '9') return false;
  return true;
}

// Anything without a known prefix: a web address, an IP address, a network or a host name.
Result<EntryValue> addressEntry(std::string_view trimmed) {
  std::string text(trimmed);
  if (contains(text, "://")) {
    if (auto host = urlHost(text); host && !host->empty()) text = *host;
  } else if (size_t cut = text.find_first_of("/?#"); cut != std::string::npos && cut > 0) {
    if (!IpAddress::parse(std::string_view(text).substr(0, cut)) && !IpNetwork::parse(text))
      text.resize(cut);
  }
  // Addresses and networks are tried before host names and returned in the parser's own text form,
  // not as typed.
  if (auto ip = IpAddress::parse(text)) return EntryValue{ip->text(), true};
  if (auto net = IpNetwork::parse(text)) return EntryValue{net->text(), true};
  if (endsWith(text, ".")) text.pop_back();
  std::string host = toLower(text);
  if (startsWith(host, "*.")) host.erase(0, 2);
  if (startsWith(host, "www.")) host.erase(0, 4);
  if (!isHostName(host) || !contains(host, ".") || lastLabelDigits(host))
    return notUnderstood(trimmed);
  return EntryValue{"domain:" + host, false};
}

}  // namespace

bool validAct(std::string_view act) {
  return act == kDirect || act == kBlock || act == kVPN;
}

// The prefix, matched in any letter case, picks the reader. Text with no known prefix falls
// through to addressEntry, so a new prefix must be tested before that last line.
Result<EntryValue> Entry(std::string_view text) {
  std::string_view trimmed = trimView(text);
  if (trimmed.empty()) return Error(texts::kEmptyEntry);
  if (hasPrefixFold(trimmed, "geoip:")) return geoEntry(trimmed, "geoip:", true);
  if (hasPrefixFold(trimmed, "geosite:")) return geoEntry(trimmed, "geosite:", false);
  if (hasPrefixFold(trimmed, "regexp:")) return regexpEntry(trimmed);
  if (hasPrefixFold(trimmed, "keyword:")) return keywordEntry(trimmed);
  if (hasPrefixFold(trimmed, "domain:") || hasPrefixFold(trimmed, "full:"))
    return hostEntry(trimmed);
  return addressEntry(trimmed);
}

std::string SiteTag(std::string_view addr) {
  // Room for eight hexadecimal digits and the terminating null byte.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", fnv1a32(toLower(trimView(addr))));
  return std::string(kTagPrefix) + "s:" + hex;
}

std::string SetTag(std::string_view id) {
  return std::string(kTagPrefix) + "u:" + std::string(id);
}

std::string PackTag(std::string_view id) {
  return std::string(kTagPrefix) + "p:" + std::string(id);
}

// Cuts at the first "#", so a pack's exceptions, tagged "#vpn" and "#vpn#1", share the key of its
// rules. A tag without "#" comes back whole.
std::string CounterKey(std::string_view tag) {
  return std::string(tag.substr(0, tag.find('#')));
}

}  // namespace tw::routes
