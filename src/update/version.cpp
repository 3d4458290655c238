/*
 * Splits version strings into core, label and build number, and decides whether a candidate build
 * supersedes the running one. The candidate is vetted first: well-formed, labelled with the
 * channel, numeric throughout its core. Only then are the two cores compared, part by part.
 */
#include "update/version.h"

#include <algorithm>
#include <vector>

#include "util/text.h"

namespace tw::update {

VersionParts splitVersion(std::string_view version) {
  std::string_view v = trimView(version);
  VersionParts out;
  size_t dash = v.find('-');
  out.core = std::string(v.substr(0, dash));
  if (dash == std::string_view::npos) return out;
  std::string_view rest = v.substr(dash + 1);
  size_t dot = rest.find('.');
  out.label = std::string(rest.substr(0, dot));
  if (dot == std::string_view::npos) return out;
  int64_t n = 0;
  if (!parseInt64(rest.substr(dot + 1), &n) || n < 0) {
    out.wellFormed = false;
    return out;
  }
  out.number = n;
  return out;
}

namespace {

// A decimal part; a sign is the caller's concern.
bool partValue(std::string_view part, int64_t* out) {
  return !part.empty() && parseInt64(part, out);
}

}  // namespace

bool numericCore(std::string_view core) {
  if (core.empty()) return false;
  for (const std::string& part : split(core, ".")) {
    int64_t n = 0;
    if (!partValue(part, &n) || part[0] == '+' || part[0] == '-') return false;
  }
  return true;
}

bool isNewer(std::string_view channel, std::string_view current, std::string_view candidate) {
  VersionParts cand = splitVersion(candidate);
  if (!cand.wellFormed || cand.label != channel || !numericCore(cand.core)) return false;
  VersionParts cur = splitVersion(current);
  std::vector<std::string> a = split(cand.core, ".");
  std::vector<std::string> b = split(cur.core, ".");
  // Parts compare as numbers and a missing one counts as zero, so 0.4.100 beats 0.4.55, while 0.5
  // and 0.5.0 tie.
  for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
    int64_t x = 0;
    int64_t y = 0;
    if (i < a.size()) (void)partValue(a[i], &x);
    // The current version is not vetted above, so an unreadable part counts as zero.
    if (i < b.size() && !partValue(b[i], &y)) y = 0;
    if (x != y) return x > y;
  }
  // On equal cores dev.4 beats dev.3; an empty channel has no tie-break.
  return !channel.empty() && cand.number > cur.number;
}

bool IsNewer(const Feed& feed, std::string_view current, std::string_view candidate) {
  return isNewer(feed.edition.Channel, current, candidate);
}

}  // namespace tw::update
