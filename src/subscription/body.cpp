// Subscription bodies: the servers, the title and the facts a panel announces in its headers or
// in comment lines of the body.
#include <optional>

#include "subscription/codec.h"
#include "subscription/jsonbody.h"
#include "subscription/reserve.h"
#include "subscription/sharelink.h"
#include "subscription/subscription.h"
#include "util/text.h"

namespace tw::subscription {

namespace {

using model::ServerConfig;
using model::Subscription;
using model::SubscriptionInfo;

constexpr std::string_view kDefaultDNS = "8.8.8.8";

// A line that begins with "#", or with "##"; told by its first bytes, without the call a
// comparison of texts makes for every line of a body.
bool isCommentLine(std::string_view line) {
  return !line.empty() && line[0] == '#';
}
bool isSettingLine(std::string_view line) {
  return line.size() >= 2 && line[0] == '#' && line[1] == '#';
}

bool anyLineStartsWithHash(std::string_view text) {
  // Base64 bodies have no "#" at all: one scan answers for megabytes.
  if (text.find('#') == std::string_view::npos) return false;
  bool found = false;
  forEachLine(text, [&](std::string_view line) { found = found || isCommentLine(trimView(line)); });
  return found;
}

// The text of a body: link text as it is, viewed in place; anything else is tried as Base64 of
// the real body, which then lives here. The view may point into the record itself, so it stays
// where it was made.
struct BodyText {
  BodyText() = default;
  BodyText(const BodyText&) = delete;
  BodyText& operator=(const BodyText&) = delete;

  std::string decoded;
  std::string_view text;
};

void decodeSubscriptionBody(std::string_view body, BodyText& out) {
  out.text = trimView(body);
  if (startsWith(out.text, "[") || startsWith(out.text, "{") || contains(out.text, "://") ||
      anyLineStartsWithHash(out.text)) {
    return;
  }
  auto decoded = decodeBase64Lenient(out.text);
  if (!decoded) return;
  out.decoded = std::move(*decoded);
  out.text = out.decoded;
}

std::string decodedOrTrimmed(std::string_view text) {
  std::string trimmed = trim(text);
  auto decoded = urlDecode(trimmed);
  return decoded ? std::move(*decoded) : trimmed;
}

// The value of a comment line for a key given with its "#": after ":" or, when that gives
// nothing, after "="; none when the line is not for the key. A line written with "=" keeps
// the colons of its value ("#profile-web-page-url=https://...").
std::optional<std::string> headerValue(std::string_view line, std::string_view key) {
  if (!hasPrefixFold(line, key)) return std::nullopt;
  size_t colon = line.find(':');
  size_t equals = line.find('=');
  std::string_view value;
  if (colon != std::string_view::npos && colon < equals) value = line.substr(colon + 1);
  if (isBlank(value) && equals != std::string_view::npos) value = line.substr(equals + 1);
  return decodedOrTrimmed(value);
}

struct Sources {
  const Headers& headers;                  // names in lower case
  std::vector<std::string_view> comments;  // the body lines that begin with "#"

  std::optional<std::string> bodyValue(std::string_view key) const {
    std::string hashKey = "#" + std::string(key);
    for (std::string_view line : comments) {
      if (auto v = headerValue(line, hashKey)) return v;
    }
    return std::nullopt;
  }

  std::optional<std::string> header(std::string_view key) const {
    auto it = headers.find(std::string(key));
    if (it == headers.end() || isBlank(it->second)) return std::nullopt;
    return it->second;
  }

  // A non-blank header wins over the first body line for the same key.
  std::optional<std::string> headerOrBody(std::string_view key) const {
    if (auto v = header(key)) return v;
    return bodyValue(key);
  }
};

// "base64:" values of panels that hide non-ASCII text from proxies in between.
std::string decodeHappValue(std::string_view value) {
  std::string trimmed = trim(value);
  if (trimmed.size() <= 6 || !hasPrefixFold(trimmed, "base64:")) return trimmed;
  std::string payload = replaceAll(trim(substringAfter(trimmed, ":", "")), " ", "+");
  auto decoded = decodeBase64MIME(payload);
  return decoded ? std::move(*decoded) : trimmed;
}

std::string resolveTitle(const Sources& src, std::string_view address) {
  if (auto header = src.header("profile-title")) {
    std::string title = decodeHappValue(*header);
    if (!isBlank(title)) return title;
  }
  for (std::string_view line : src.comments) {
    auto v = headerValue(line, "#profile-title");
    if (!v) v = headerValue(line, "#name");
    if (!v) continue;
    return isBlank(*v) ? std::string(address) : std::move(*v);
  }
  return std::string(address);
}

void parseUserinfo(std::string_view value, SubscriptionInfo& info) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = start;
    while (end < value.size() && value[end] != ';' && value[end] != ',') ++end;
    std::string_view piece = value.substr(start, end - start);
    start = end + 1;
    auto [rawName, rawNumber] = splitOnce(piece, "=");
    std::string name = toLower(trimView(rawName));
    int64_t number = 0;
    if (name.empty() || !parseInt64(trimView(rawNumber), &number)) continue;
    if (name == "upload") info.Upload = number;
    if (name == "download") info.Download = number;
    if (name == "total") info.Total = number;
    if (name == "expire") info.ExpireEpochSec = number;
  }
}

int64_t parseHealthHeader(std::string_view value) {
  int64_t seconds = 0;
  if (!parseInt32(trimView(splitOnce(value, ";").first), &seconds) || seconds < 0) return 0;
  return seconds;
}

SubscriptionInfo buildSubscriptionInfo(const Sources& src) {
  SubscriptionInfo info;
  if (auto v = src.headerOrBody("subscription-userinfo")) parseUserinfo(*v, info);
  if (auto v = src.headerOrBody("announce")) info.Announce = decodeHappValue(*v);
  if (auto v = src.headerOrBody("support-url")) info.SupportURL = std::move(*v);
  if (auto v = src.headerOrBody("profile-web-page-url")) info.WebPageURL = std::move(*v);
  if (auto v = src.headerOrBody("profile-update-interval")) {
    if (!parseInt32(trimView(*v), &info.UpdateIntervalHours)) info.UpdateIntervalHours = 0;
  }
  if (auto v = src.header("tarnwick-health-report")) info.HealthEvery = parseHealthHeader(*v);
  return info;
}

// Converts to what its function makes, so that a list builds the value in its own slot: a
// server is a kilobyte of fields, and moving it in from a temporary took as long as reading
// some links.
template <class T>
struct InPlace {
  T (*make)();
  operator T() const { return make(); }
};

Link newLink() {
  return Link{{}, model::NewServerConfig()};
}

// "##name: value" lines: a setting name and its value.
std::optional<std::pair<std::string, std::string>> parseKV(std::string_view text) {
  auto [beforeColon, afterColon] = splitOnce(text, ":");
  std::string_view name, value;
  if (text.find(':') != std::string_view::npos && !isBlank(afterColon)) {
    name = beforeColon;
    value = afterColon;
  } else {
    std::tie(name, value) = splitOnce(text, "=");
  }
  std::string trimmedName = trim(name);
  if (trimmedName.empty()) return std::nullopt;
  return std::make_pair(std::move(trimmedName), decodedOrTrimmed(value));
}

std::vector<ServerConfig> serversFromLines(const std::vector<std::string_view>& lines) {
  std::vector<ServerConfig> servers;
  reserveList(servers, lines.size());
  bool afterOlcrtc = false;
  for (std::string_view line : lines) {
    if (isSettingLine(line)) {
      auto kv = parseKV(line.substr(2));
      if (kv && equalsFoldAscii(kv->first, "name") && !servers.empty() && !afterOlcrtc) {
        servers.back().Name = std::move(kv->second);
      }
      continue;
    }
    afterOlcrtc = isOlcrtcLink(line);
    servers.emplace_back(InPlace<ServerConfig>{model::NewServerConfig});
    if (!parseServerInto(line, servers.back()).ok()) servers.pop_back();
  }
  return servers;
}

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Headers lowerCaseNames(const Headers& headers) {
  Headers lower;
  for (const auto& [name, value] : headers) lower[asciiLower(name)] = value;
  return lower;
}

// The lines of a decoded body that hold something, trimmed.
std::vector<std::string_view> filledLines(std::string_view decoded) {
  std::vector<std::string_view> lines;
  forEachLine(decoded, [&](std::string_view line) {
    std::string_view trimmed = trimView(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  });
  return lines;
}

}  // namespace

Subscription Parser::Parse(std::string_view raw, std::string_view address,
                           const Headers& headers) const {
  Headers lowered = lowerCaseNames(headers);
  BodyText body;
  decodeSubscriptionBody(raw, body);
  std::vector<std::string_view> lines = filledLines(body.text);
  Sources src{lowered, {}};
  for (std::string_view line : lines) {
    if (isCommentLine(line)) src.comments.push_back(line);
  }

  Subscription sub;
  sub.URL = std::string(address);
  sub.Title = resolveTitle(src, address);
  if (isBlank(sub.Title)) sub.Title = std::string(address);
  sub.Info = buildSubscriptionInfo(src);
  int64_t now = unixMillis(Now ? Now() : std::chrono::system_clock::now());
  sub.AddedAtMillis = now;
  sub.UpdatedAtMillis = now;

  if (auto servers = parseJSONSubscription(body.text)) {
    sub.DNS = std::string(kDefaultDNS);
    sub.Servers = std::move(*servers);
    return sub;
  }
  auto dns = src.headerOrBody("dns");
  sub.DNS = dns && !isBlank(*dns) ? std::move(*dns) : std::string(kDefaultDNS);
  sub.Servers = serversFromLines(lines);
  return sub;
}

Subscription Parse(std::string_view body, std::string_view address, const Headers& headers) {
  return Parser{}.Parse(body, address, headers);
}

std::vector<Link> Links(std::string_view raw) {
  BodyText body;
  decodeSubscriptionBody(raw, body);
  std::vector<std::string_view> lines = filledLines(body.text);
  std::vector<Link> links;
  reserveList(links, lines.size());
  for (std::string_view line : lines) {
    if (isCommentLine(line)) continue;
    Link& link = links.emplace_back(InPlace<Link>{newLink});
    if (parseServerInto(line, link.Server).ok()) {
      link.Line = std::string(line);
    } else {
      links.pop_back();
    }
  }
  return links;
}

}  // namespace tw::subscription
