#include "guardsvc/sanitize.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include "brand/brand.h"
#include "util/text.h"

namespace tw::guardsvc {
namespace {

using ojson::Array;
using ojson::Object;
using ojson::Value;

namespace msg {
constexpr const char* kTooBig = "конфиг слишком большой";
constexpr const char* kUnreadable = "конфиг не разобран";
constexpr const char* kRepeatedKey = "конфиг: повторяющийся ключ ";
constexpr const char* kOutsideFile = "конфиг: правило ссылается на файл вне каталога ядра";
constexpr const char* kBadInbound = "конфиг: неверный inbound";
constexpr const char* kSecondTun = "конфиг: больше одного TUN";
constexpr const char* kForeignAdapter = "конфиг: чужое имя адаптера TUN";
constexpr const char* kInboundProtocol = "конфиг: недопустимый inbound ";
constexpr const char* kInboundListen = "конфиг: inbound должен слушать только 127.0.0.1";
constexpr const char* kNoTun = "конфиг без TUN";
constexpr const char* kBadApi = "конфиг: неверный раздел api";
constexpr const char* kApiListen = "конфиг: api должен слушать только 127.0.0.1";
constexpr const char* kBadMetrics = "конфиг: неверный раздел metrics";
constexpr const char* kMetricsListen = "конфиг: metrics должен слушать только 127.0.0.1";
}  // namespace msg

constexpr std::string_view kSections[] = {
    "log", "dns",     "routing",     "policy",           "inbounds", "outbounds", "stats",
    "api", "metrics", "observatory", "burstObservatory", "fakeDns",  "fakedns"};
constexpr std::string_view kForbiddenKeys[] = {"masterkeylog", "certificatefile", "keyfile"};
constexpr std::string_view kLocalInbounds[] = {"socks", "http", "mixed"};
constexpr std::string_view kApiServices[] = {"statsservice", "observatoryservice"};
constexpr std::string_view kLogLevels[] = {"debug", "info", "warning", "error", "none"};
constexpr std::string_view kFilePrefixes[] = {"ext:", "ext-ip:", "ext-domain:", "ext-site:"};
constexpr std::string_view kLoopback = "127.0.0.1";

// The member under a name matched without regard to letter case.
Value* field(Object& o, std::string_view name) {
  return ojson::FindFold(o, name);
}

// Removes every member whose name matches without regard to letter case.
void dropField(Object& o, std::string_view name) {
  ojson::EraseFold(o, name);
}

std::string textField(Object& o, std::string_view name) {
  const Value* v = field(o, name);
  return v && v->isString() ? v->asString() : std::string();
}

bool startsWithFoldAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsFoldAscii(s.substr(0, prefix.size()), prefix);
}

// A rule value that names a file must name a plain file in the core's folder; what follows the
// file's last colon is the list inside it.
bool outsideFile(std::string_view text) {
  for (std::string_view prefix : kFilePrefixes) {
    if (!startsWithFoldAscii(text, prefix)) continue;
    std::string_view file = text.substr(prefix.size());
    if (size_t colon = file.rfind(':'); colon != std::string_view::npos)
      file = file.substr(0, colon);
    if (file.find_first_of("/\\:") != std::string_view::npos || contains(file, "..")) return true;
  }
  return false;
}

std::optional<Error> scrub(Value& v);

std::optional<Error> scrubObject(Object& o) {
  std::set<std::string> seen;
  for (const auto& [key, value] : o) {
    if (!seen.insert(ojson::FoldName(key)).second) return Error(msg::kRepeatedKey + key);
  }
  for (auto it = o.begin(); it != o.end();) {
    if (oneOf(ojson::FoldName(it->first), kForbiddenKeys)) {
      it = o.erase(it);
      continue;
    }
    if (auto err = scrub(it->second)) return err;
    ++it;
  }
  return std::nullopt;
}

// Removes the keys that point the core at files of its own choice and returns the first
// violation met on the walk.
std::optional<Error> scrub(Value& v) {
  if (v.isObject()) return scrubObject(v.asObject());
  if (v.isArray()) {
    for (Value& item : v.asArray()) {
      if (auto err = scrub(item)) return err;
    }
  }
  if (v.isString() && outsideFile(v.asString())) return Error(msg::kOutsideFile);
  return std::nullopt;
}

// The core logs only to its output, which the service reads, at one of the known levels.
Value logSection(Object& config) {
  std::string level = "warning";
  if (Value* log = field(config, "log"); log && log->isObject()) {
    const Value* given = field(log->asObject(), "loglevel");
    if (given && given->isString() && oneOf(toLower(given->asString()), kLogLevels))
      level = toLower(given->asString());
  }
  return Object{{"access", "none"}, {"loglevel", level}};
}

std::optional<Error> checkInbound(Value& inbound, const brand::Passport& edition, bool& tunMet) {
  if (!inbound.isObject()) return Error(msg::kBadInbound);
  Object& o = inbound.asObject();
  dropField(o, "streamSettings");
  const std::string protocol = textField(o, "protocol");
  if (equalsFoldAscii(protocol, "tun")) {
    if (tunMet) return Error(msg::kSecondTun);
    std::string name;
    if (Value* settings = field(o, "settings"); settings && settings->isObject())
      name = textField(settings->asObject(), "name");
    if (name != edition.TunAdapter && name != edition.TunAdapterAlt)
      return Error(msg::kForeignAdapter);
    tunMet = true;
    return std::nullopt;
  }
  if (!oneOf(toLower(protocol), kLocalInbounds)) return Error(msg::kInboundProtocol + protocol);
  const Value* listen = field(o, "listen");
  if (!listen || !listen->isString() || listen->asString() != kLoopback)
    return Error(msg::kInboundListen);
  return std::nullopt;
}

std::optional<Error> checkInbounds(Object& config, const brand::Passport& edition) {
  bool tunMet = false;
  if (auto it = config.find("inbounds"); it != config.end() && it->second.isArray()) {
    for (Value& inbound : it->second.asArray()) {
      if (auto err = checkInbound(inbound, edition, tunMet)) return err;
    }
  }
  if (!tunMet) return Error(msg::kNoTun);
  return std::nullopt;
}

// A section that may listen only on the loopback address.
std::optional<Error> checkListening(Value& section, const char* notObject, const char* elsewhere) {
  if (!section.isObject()) return Error(notObject);
  const Value* listen = field(section.asObject(), "listen");
  if (listen && !listen->isNull() && !LoopbackListen(*listen)) return Error(elsewhere);
  return std::nullopt;
}

// Of the control services only statistics and observation stay.
std::optional<Error> checkApi(Object& config) {
  auto it = config.find("api");
  if (it == config.end()) return std::nullopt;
  if (auto err = checkListening(it->second, msg::kBadApi, msg::kApiListen)) return err;
  Object& api = it->second.asObject();
  Array kept;
  if (const Value* services = field(api, "services"); services && services->isArray()) {
    for (const Value& s : services->asArray()) {
      if (s.isString() && oneOf(toLower(s.asString()), kApiServices)) kept.push_back(s);
    }
  }
  dropField(api, "services");
  api["services"] = std::move(kept);
  return std::nullopt;
}

std::optional<Error> checkMetrics(Object& config) {
  auto it = config.find("metrics");
  if (it == config.end()) return std::nullopt;
  return checkListening(it->second, msg::kBadMetrics, msg::kMetricsListen);
}

// Go's host and port split: the last colon divides them, a bracketed host may hold colons, a
// bare one may not, and stray brackets fail.
std::optional<std::string_view> listenHost(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t from = 0, after = 0;
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    from = 1;
    after = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', after) != std::string_view::npos) return std::nullopt;
  return host;
}

// The digits of a number's shortest scientific form laid out without an exponent: the digits
// that read back stay and zeros fill the rest, as the core's own JSON writer lays them out (the
// standard fixed form would spell out every digit of a large integer instead).
std::string plainDecimal(std::string_view sci) {
  std::string sign, digits;
  size_t i = 0;
  if (sci[i] == '-') sign = "-", ++i;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const int exp = std::atoi(std::string(sci.substr(i + 1)).c_str());
  if (exp < 0) return sign + "0." + std::string(-exp - 1, '0') + digits;
  const size_t whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// The shortest text that reads back to the same double, plain from 1e-6 up to below 1e21 and
// with an exponent outside.
std::string shortestNumber(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);
  const double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return plainDecimal(sci);
  std::string s(sci);
  // "e-07" is written "e-7".
  const size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// Every number of the tree read as a double; false when one does not fit a double.
bool asDoubles(Value& v) {
  if (v.isNumber()) {
    const std::string& text = v.asNumber().text;
    double d = 0;
    const std::errc ec = std::from_chars(text.data(), text.data() + text.size(), d).ec;
    if (ec == std::errc::result_out_of_range) {
      // Past the largest double the read fails; below the smallest it rounds toward zero.
      d = std::strtod(text.c_str(), nullptr);
      if (std::isinf(d)) return false;
    } else if (ec != std::errc()) {
      return false;
    }
    v = ojson::Number{shortestNumber(d)};
    return true;
  }
  if (v.isArray()) {
    for (Value& item : v.asArray()) {
      if (!asDoubles(item)) return false;
    }
  }
  if (v.isObject()) {
    for (auto& [key, member] : v.asObject()) {
      if (!asDoubles(member)) return false;
    }
  }
  return true;
}

void nameTunInbounds(Object& config, std::string_view adapter) {
  auto it = config.find("inbounds");
  if (it == config.end() || !it->second.isArray()) return;
  for (Value& inbound : it->second.asArray()) {
    if (!inbound.isObject()) continue;
    Object& in = inbound.asObject();
    if (!equalsFoldAscii(textField(in, "protocol"), "tun")) continue;
    Value* settings = field(in, "settings");
    if (!settings || !settings->isObject()) continue;
    dropField(settings->asObject(), "name");
    settings->asObject()["name"] = std::string(adapter);
  }
}

Result<std::string> writeConfig(const Value& config) {
  return ojson::Encode(config, ojson::EncodeOptions{.indent = {}, .escapeHtml = true});
}

}  // namespace

bool LoopbackListen(const Value& v) {
  if (!v.isString()) return false;
  auto host = listenHost(v.asString());
  return host && *host == kLoopback;
}

Result<std::string> SanitizeTunConfig(std::string_view config, const brand::Passport& edition) {
  if (config.size() > kMaxTunConfig) return Error(msg::kTooBig);
  auto decoded = ojson::Decode(config);
  if (!decoded.ok() || !decoded.value().isObject()) return Error(msg::kUnreadable);
  Value root = std::move(decoded).value();
  Object& o = root.asObject();
  ojson::erase_if(o, [](const auto& member) { return !oneOf(member.first, kSections); });
  if (auto err = scrub(root)) return *err;
  o["log"] = logSection(o);
  if (auto err = checkInbounds(o, edition)) return *err;
  if (auto err = checkApi(o)) return *err;
  if (auto err = checkMetrics(o)) return *err;
  return writeConfig(root);
}

std::string WithAdapterName(std::string_view config, std::string_view adapter) {
  auto decoded = ojson::Decode(config);
  if (!decoded.ok()) return std::string(config);
  Value root = std::move(decoded).value();
  if (!root.isObject() || !asDoubles(root)) return std::string(config);
  nameTunInbounds(root.asObject(), adapter);
  auto written = writeConfig(root);
  return written.ok() ? std::move(written).value() : std::string(config);
}

}  // namespace tw::guardsvc
