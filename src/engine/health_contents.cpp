// What one health report holds and how a run builds it: the state of this computer's network,
// the servers the panel lists, their probe results, the packed report and its delivery.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>

#include "engine/facts.h"
#include "engine/health.h"
#include "engine/health_fields.h"
#include "engine/hub.h"
#include "engine/network.h"
#include "engine/options.h"
#include "engine/ping_result.h"
#include "engine/reports.h"
#include "subscription/subscription.h"
#include "util/hash.h"
#include "util/ipaddr.h"
#include "util/text.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

// The cap covers both lists together. candidates() puts the JSON servers first, so the links at
// the tail are the first to go.
constexpr size_t kMostCandidates = 200;
constexpr size_t kNameChars = 120;
constexpr size_t kMostEndpoints = 16;
constexpr size_t kMostTags = 16;
constexpr int64_t kMostMs = 60000;
// Counted in packed bytes, not in JSON text; encodeHealth drops results until the report fits.
constexpr size_t kPackedMost = 7000;
constexpr Clock::duration kModeWait = 45s;
constexpr auto kDirectCheck = 5s;
// The shortest wait send() sets between two runs: a HealthEvery of 60 becomes 300 s, while 900
// stays 900 s. It stays above the 4 minutes named in kTooOften.
constexpr Clock::duration kFloor = 300s;

namespace texts {
inline constexpr const char* kForeignVpn =
    "Интернет идёт через другой VPN на этом компьютере — прямой проверки не выйдет, серверы не "
    "проверялись.";
inline constexpr const char* kNoDirect = "Интернет напрямую не открылся — серверы не проверялись.";
inline constexpr const char* kNotFetched = "Подписку не удалось скачать: ";
// Goes in front of the outcome when one list failed but the report was still accepted: "Не
// скачалось — JSON: <cause>. Панель приняла отчёт." The trailing space matters here, as in the
// other prefixes.
inline constexpr const char* kPartlyFetched = "Не скачалось — ";
inline constexpr const char* kNoEndpoint =
    "Ни у одного сервера не удалось определить адрес — отправлять нечего.";
inline constexpr const char* kNotPacked = "Отчёт не удалось упаковать.";
inline constexpr const char* kNotDelivered = "Не дошло до панели: ";
inline constexpr const char* kAccepted = "Панель приняла отчёт.";
inline constexpr const char* kTooOften =
    "Слишком часто: панель принимает один отчёт с устройства раз в 4 минуты.";
inline constexpr const char* kUnknownSub =
    "Панель не знает эту подписку (404) — отчёты на неё больше не шлются до перезапуска.";
inline constexpr const char* kAnswered = "Панель ответила ";
inline constexpr const char* kJsonList = "JSON: ";
inline constexpr const char* kLinkList = "ссылки: ";
}  // namespace texts

// A port as a configuration writes it: a number (its integer part) or a text of a whole
// decimal number; 0 for anything else. A number past the range of ports is kept as a text port
// is, so the panel sees the server as it is written; JSON numbers never use the locale's comma.
int64_t portOf(const ojson::Value* v) {
  if (!v) return 0;
  if (v->isNumber()) {
    const std::string& text = v->asNumber().text;
    double d = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    constexpr double kBeyond = 9.2e18;  // under 2^63, so the integer part fits
    // The whole text has to be read as a number, and the negated range test turns NaN away too. So
    // 443.9 gives 443, while 0.5 gives 0.
    if (ec != std::errc() || ptr != text.data() + text.size() || !(d >= 1 && d < kBeyond)) return 0;
    return static_cast<int64_t>(d);
  }
  int64_t port = 0;
  if (v->isString() && parseInt64(v->asString(), &port)) return port;
  return 0;
}

// Gathers endpoints in the order they are found, without repeats. take() moves the list out, so it
// is the last call on an object.
class EndpointList {
 public:
  void add(std::string_view address, int64_t port) {
    std::string_view a = trimView(address);
    // A port of 0 is how portOf reports an unusable one, so such a server leaves no endpoint. Once
    // the list is full, further endpoints are dropped without a sign.
    if (a.empty() || port <= 0 || list_.size() >= kMostEndpoints) return;
    while (!a.empty() && (a.front() == '[' || a.front() == ']')) a.remove_prefix(1);
    while (!a.empty() && (a.back() == '[' || a.back() == ']')) a.remove_suffix(1);
    // A colon inside the address means IPv6, which needs brackets to keep the port apart. Since
    // outer brackets were stripped first, "::1" and "[::1]" with port 443 both become "[::1]:443"
    // and count as one endpoint.
    std::string e = a.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", a, port)
                                                          : fmt::format("{}:{}", a, port);
    if (std::find(list_.begin(), list_.end(), e) == list_.end()) list_.push_back(std::move(e));
  }
  void addObject(const ojson::Object& o) {
    const ojson::Value* address = ojson::Find(o, "address");
    if (address && address->isString()) add(address->asString(), portOf(ojson::Find(o, "port")));
  }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

// The host part of an endpoint as serverEndpoints writes it.
std::string_view endpointHost(std::string_view endpoint) {
  // For "[::1]:443" the closing bracket is at index 4, so three characters from index 1 give
  // "::1". Without brackets the last colon starts the port.
  if (startsWith(endpoint, "[")) return endpoint.substr(1, endpoint.find(']') - 1);
  return endpoint.substr(0, endpoint.rfind(':'));
}

// Reads only the first four bytes. The mask on the second byte accepts 172.16 to 172.31: 20 & 0xF0
// is 16, but 32 & 0xF0 is 32.
bool localV4(const std::array<uint8_t, 16>& b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Tells whether an address stays on this computer or its local network. Names are not resolved:
// except for localhost and names under it, a host that does not parse as an IP address counts as
// not local.
bool localAddress(std::string_view text) {
  std::string host = asciiLower(trimView(text));
  while (!host.empty() && (host.front() == '[' || host.back() == ']')) {
    if (host.front() == '[') host.erase(0, 1);
    if (!host.empty() && host.back() == ']') host.pop_back();
  }
  // A name may end in the root dot, so "localhost." has to match as well.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || endsWith(host, ".localhost")) return true;
  // An IPv6 zone, as in "fe80::1%eth0", names a network interface and is no part of the address
  // bytes, so it is cut before parsing.
  if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  auto ip = IpAddress::parse(host);
  if (!ip) return false;
  const auto& b = ip->bytes();
  if (ip->isV4()) return localV4(b);
  bool zeroHead = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  // An IPv4-mapped IPv6 address carries its IPv4 address in the last four bytes, so it is judged
  // by the IPv4 ranges. Otherwise a private address written this way would pass as a public one.
  if (zeroHead && b[10] == 0xFF && b[11] == 0xFF) return localV4({b[12], b[13], b[14], b[15]});
  if (zeroHead && std::all_of(b.begin() + 10, b.begin() + 15, [](uint8_t x) { return x == 0; }))
    return b[15] <= 1;  // "::" and "::1"
  // Unique local addresses (first byte 0xFC or 0xFD) and link-local ones (0xFE, then 0x80 to
  // 0xBF).
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace

namespace {

using ojson::Empty;

// The order of each record's JSON form; the panel reads the report as it is written.
const auto kHealthEntryFields = std::to_array<HealthEntryField>({
    {"fmt", &HealthEntry::Fmt},
    {"name", &HealthEntry::Name},
    {"proto", &HealthEntry::Proto},
    {"endpoints", &HealthEntry::Endpoints, Empty::List},
    {"tags", &HealthEntry::Tags, Empty::Omitted},
    {"link", &HealthEntry::Link, Empty::Omitted},
    {"ok", &HealthEntry::OK},
    {"ms", &HealthEntry::Ms, Empty::Omitted},
    {"err", &HealthEntry::Err, Empty::Omitted},
});

const auto kHealthNetFields = std::to_array<HealthNetField>({
    {"direct", &HealthNet::Direct},
    {"vpn", &HealthNet::VPN},
    {"mode", &HealthNet::Mode, Empty::Omitted},
    {"foreignVpn", &HealthNet::ForeignVPN, Empty::Omitted},
});

// "at" is in Unix seconds here: send() divides the log line's milliseconds by 1000, so
// 1700000000123 becomes 1700000000.
const auto kHealthReportFields = std::to_array<HealthReportField>({
    {"v", &HealthReport::V},
    {"client", &HealthReport::Client},
    {"version", &HealthReport::Version},
    {"at", &HealthReport::At},
    {"core", &HealthReport::Core, Empty::Omitted},
    {"ip", &HealthReport::IP, Empty::Omitted},
    {"netType", &HealthReport::NetType, Empty::Omitted},
    {"net", &HealthReport::Net},
    {"results", &HealthReport::Results},
});

// The log keeps the network facts flat, where the report nests them under "net"; fillNet copies
// them across. "at" is in milliseconds here, unlike in the report.
const auto kHealthLogEntryFields = std::to_array<HealthLogEntryField>({
    {"at", &HealthLogEntry::At},
    {"sub", &HealthLogEntry::Sub},
    {"host", &HealthLogEntry::Host},
    {"manual", &HealthLogEntry::Manual},
    {"status", &HealthLogEntry::Status},
    {"code", &HealthLogEntry::Code},
    {"note", &HealthLogEntry::Note},
    {"direct", &HealthLogEntry::Direct},
    {"vpn", &HealthLogEntry::VPN},
    {"bytes", &HealthLogEntry::Bytes},
    {"mode", &HealthLogEntry::Mode},
    {"foreignVpn", &HealthLogEntry::ForeignVPN},
    {"netType", &HealthLogEntry::NetType},
    {"ip", &HealthLogEntry::IP},
    {"every", &HealthLogEntry::Every},
    {"results", &HealthLogEntry::Results},
});

const auto kHealthViewFields = std::to_array<HealthViewField>({
    {"log", &HealthView::Log},
    {"busy", &HealthView::Busy},
});

}  // namespace

// The spans view arrays with static storage, so a caller may keep them for as long as the program
// runs.
std::span<const HealthEntryField> HealthEntryFields() {
  return kHealthEntryFields;
}
std::span<const HealthNetField> HealthNetFields() {
  return kHealthNetFields;
}
std::span<const HealthReportField> HealthReportFields() {
  return kHealthReportFields;
}
std::span<const HealthLogEntryField> HealthLogEntryFields() {
  return kHealthLogEntryFields;
}
std::span<const HealthViewField> HealthViewFields() {
  return kHealthViewFields;
}

ojson::Value ToJson(const HealthEntry& e) {
  return ojson::WriteRecord(e);
}

ojson::Value ToJson(const HealthReport& r) {
  return ojson::WriteRecord(r);
}

ojson::Value ToJson(const HealthLogEntry& e) {
  return ojson::WriteRecord(e);
}

ojson::Value ToJson(const std::vector<HealthLogEntry>& log) {
  return ojson::valueOf(log);
}

ojson::Value ToJson(const HealthView& v) {
  return ojson::WriteRecord(v);
}

// Packs the report, giving up results from the end until it fits. Returns nothing for a report
// without results, for a failed encoding, or when even one result is too large. The report is
// taken by value, so the caller's results stay whole.
std::optional<std::string> encodeHealth(HealthReport r) {
  while (!r.Results.empty()) {
    auto json = ojson::Encode(ToJson(r), ojson::EncodeOptions{"", true});
    if (!json.ok()) return std::nullopt;
    std::string packed = packHeader(*json);
    if (packed.size() <= kPackedMost) return packed;
    // Integer division makes every pass drop at least one result, so the loop ends: 200 becomes
    // 180, then 162, and 1 becomes 0.
    r.Results.resize(r.Results.size() * 9 / 10);
  }
  return std::nullopt;
}

// Returns copies of the outbounds that lead to a server, in their order in the configuration. Text
// that does not decode, or has no "outbounds" array, gives an empty list, which callers treat as a
// server with nothing to show.
std::vector<ojson::Object> rawProxyOutbounds(std::string_view raw) {
  std::vector<ojson::Object> out;
  auto doc = ojson::DecodeObject(raw);
  if (!doc.ok()) return out;
  const ojson::Value* outbounds = ojson::Find(*doc, "outbounds");
  if (!outbounds || !outbounds->isArray()) return out;
  for (const auto& item : outbounds->asArray()) {
    if (!item.isObject()) continue;
    const ojson::Value* proto = ojson::Find(item.asObject(), "protocol");
    if (!proto || !proto->isString() || proto->asString().empty()) continue;
    // These protocols send traffic straight out, drop it or handle it inside the core, so they
    // have no server to report.
    if (oneOf(toLower(proto->asString()), {"freedom", "blackhole", "dns", "loopback"})) continue;
    out.push_back(item.asObject());
  }
  return out;
}

std::vector<std::string> serverTags(const model::ServerConfig& s) {
  std::vector<std::string> tags;
  if (!s.IsRawConfig()) return tags;
  for (const auto& o : rawProxyOutbounds(s.RawXrayConfig)) {
    std::string tag = ojson::String(o, "tag");
    if (!tag.empty()) tags.push_back(std::move(tag));
    if (tags.size() == kMostTags) break;
  }
  return tags;
}

// For a raw configuration the first proxy outbound decides; with none, the server's own Protocol
// field is used.
std::string serverProto(const model::ServerConfig& s) {
  if (s.IsRawConfig()) {
    auto outbounds = rawProxyOutbounds(s.RawXrayConfig);
    if (!outbounds.empty()) return toLower(ojson::String(outbounds[0], "protocol"));
  }
  return toLower(s.Protocol);
}

// An ordinary server gives at most one endpoint. A raw configuration gives those of all its proxy
// outbounds, up to the list's limit.
std::vector<std::string> serverEndpoints(const model::ServerConfig& s) {
  EndpointList list;
  if (!s.IsRawConfig()) {
    list.add(s.Address, s.Port);
    return list.take();
  }
  for (const auto& o : rawProxyOutbounds(s.RawXrayConfig)) {
    const ojson::Object* settings = ojson::ObjectOf(o, "settings");
    if (!settings) continue;
    // Outbounds keep their servers in a "vnext" or "servers" array, or put address and port
    // directly in the settings. All three places are read, and a place that is absent adds
    // nothing.
    for (const char* name : {"vnext", "servers"})
      for (const auto& item : ojson::ArrayOf(*settings, name))
        if (item.isObject()) list.addObject(item.asObject());
    list.addObject(*settings);
  }
  return list.take();
}

bool localTarget(const model::ServerConfig& s) {
  // Checked apart from the endpoints because serverEndpoints leaves out an address without a
  // usable port, and does not read this field for a raw configuration.
  if (localAddress(s.Address)) return true;
  for (const auto& e : serverEndpoints(s))
    if (localAddress(endpointHost(e))) return true;
  return false;
}

std::string failCause(const std::optional<Error>& e) {
  return e ? failCause(*e) : "";
}

// ---- One run.

struct Health::Candidate {
  indexed it;
  // "json" or "raw", after the list the server came from. Only "json" candidates carry tags, and
  // only "raw" ones a link.
  std::string fmt;
  std::vector<std::string> tags;
  // The SHA-256 of the subscription line in hex, so the report can point to a link without
  // containing it.
  std::string link;
};

// Fills the report's network part and copies it to the log line, so a run skipped for lack of
// direct internet still shows the state it found.
void Health::fillNet(const Context& ctx, HealthReport& report, HealthLogEntry& entry) {
  report.Net.Mode = wireMode(netMode_.fresh(ctx.withTimeout(kModeWait)));
  report.Net.ForeignVPN = facts_.foreignVpn();
  report.NetType = facts_.netType();
  report.Net.VPN = hub_.Snapshot().Conn == Conn::Connected;
  // The order saves a request: a foreign VPN settles it as false and our own connected tunnel as
  // true. Only with neither is the internet probed, for up to kDirectCheck.
  report.Net.Direct = !report.Net.ForeignVPN &&
                      (report.Net.VPN || probe::DirectInternet(ctx, kDirectCheck, probes_));
  report.IP = netMode_.directIP(ctx);
  entry.Direct = report.Net.Direct;
  entry.VPN = report.Net.VPN;
  entry.Mode = report.Net.Mode;
  entry.ForeignVPN = report.Net.ForeignVPN;
  entry.NetType = report.NetType;
  entry.IP = report.IP;
}

// Downloads the subscription in both forms and turns each into candidates. The two are
// independent: a failed download adds its cause to errors and the other form still counts. An
// empty result makes send() end the run.
std::vector<Health::Candidate> Health::candidates(const Context& ctx,
                                                  const store::Store::Record& reported,
                                                  std::vector<std::string>& errors) {
  const model::Subscription& sub = *reported;
  std::vector<Candidate> out;
  if (auto body = fetchMonitor(ctx, sub.URL, "json"); !body.ok()) {
    errors.push_back(texts::kJsonList + body.error().text());
  } else {
    auto servers = subscription::Parse(*body, sub.URL).Servers;
    // Keys use the position in the downloaded list, so skipped servers leave gaps but no key
    // repeats. The "json" and "raw" parts keep equal positions of the two lists apart.
    for (size_t i = 0; i < servers.size(); ++i) {
      if (localTarget(servers[i]) || servers[i].HasBalancer) continue;
      out.push_back({entryOf(reported, std::move(servers[i]), fmt::format("health:json:{}", i)),
                     "json", serverTags(servers[i]), ""});
    }
  }
  if (auto body = fetchMonitor(ctx, sub.URL, "plain"); !body.ok()) {
    errors.push_back(texts::kLinkList + body.error().text());
  } else {
    const auto links = subscription::Links(*body);
    for (size_t i = 0; i < links.size(); ++i) {
      if (localTarget(links[i].Server)) continue;
      out.push_back({entryOf(reported, links[i].Server, fmt::format("health:raw:{}", i)),
                     "raw",
                     {},
                     sha256Hex(links[i].Line)});
    }
  }
  // With 150 JSON servers and 100 links, all 150 and the first 50 links remain.
  if (out.size() > kMostCandidates) out.resize(kMostCandidates);
  return out;
}

namespace {

HealthEntry entryFor(const model::ServerConfig& s, const HealthProbe& probe) {
  HealthEntry e;
  e.Name = firstChars(s.Name, kNameChars);
  e.Proto = serverProto(s);
  e.Endpoints = serverEndpoints(s);
  e.OK = probe.ok;
  // Ms is set only for a server that answered, and held within 0 to 60000. A failed one gets a
  // cause instead, "other" when the probe gave none.
  if (probe.ok) e.Ms = std::clamp<int64_t>(probe.ms, 0, kMostMs);
  if (!probe.ok) e.Err = probe.cause.empty() ? "other" : probe.cause;
  return e;
}

// The outcome of a delivery as the log tells it: status and note.
std::pair<std::string, std::string> deliveryOutcome(int code, std::string_view fetchNote) {
  // Only an accepted report mentions a partly failed download; the other outcomes tell just the
  // panel's answer.
  if (code == 200 || code == 204) return {"sent", std::string(fetchNote) + texts::kAccepted};
  if (code == 429) return {"rejected", texts::kTooOften};
  if (code == 404) return {"rejected", texts::kUnknownSub};
  return {"rejected", texts::kAnswered + std::string(http::reasonPhrase(code))};
}

}  // namespace

// One whole run: network state, candidates, probes, report, delivery. Apart from a cancelled run,
// each way out writes one log line through finishNow or finish. Both move the entry away, so
// nothing may use it afterwards.
void Health::send(const Context& ctx, bool manual, const store::Store::Record& record) {
  const model::Subscription& sub = *record;
  HealthLogEntry entry;
  entry.Sub = sub.Title;
  entry.Host = healthHost(sub.URL);
  entry.Manual = manual;
  entry.Every = sub.Info.HealthEvery;
  // Before any request, so that a run that fails or is cut short still waits its interval.
  after(sub.URL, std::max<Clock::duration>(std::chrono::seconds(sub.Info.HealthEvery), kFloor));
  // Outcomes before probing are told at their own time, the others at the end of probing.
  auto finishNow = [&](std::string status, std::string note) {
    entry.At = hub_.clock().unixMillis();
    entry.Status = std::move(status);
    entry.Note = std::move(note);
    addLog(std::move(entry));
  };
  auto finish = [&](std::string status, std::string note) {
    entry.Status = std::move(status);
    entry.Note = std::move(note);
    addLog(std::move(entry));
  };

  HealthReport report;
  report.Client = hooks_.ClientName;
  report.Version = hooks_.ClientVersion;
  report.Core = facts_.coreVersion();
  fillNet(ctx, report, entry);
  if (!report.Net.Direct)
    return finishNow("skipped", report.Net.ForeignVPN ? texts::kForeignVpn : texts::kNoDirect);

  std::vector<std::string> errors;
  std::vector<Candidate> cands = candidates(ctx, record, errors);
  if (cands.empty()) return finishNow("failed", texts::kNotFetched + join(errors, "; "));

  std::mutex resultsMu;
  std::map<std::string, HealthProbe> results;
  {
    std::vector<indexed> servers;
    for (const auto& c : cands) servers.push_back(c.it);
    // The callback locks because results may arrive from several threads at once. They are stored
    // by key, so their order of arrival does not matter.
    sources_.sweep(ctx, servers, [&](const std::string& key, const HealthProbe& probe) {
      std::lock_guard lock(resultsMu);
      results[key] = probe;
    });
  }
  // A cancelled run leaves no log line and sends nothing; its next start was already set above.
  if (ctx.done()) return;

  // Taken once, so the report and the log line tell the same moment, and delivery time does not
  // shift it.
  entry.At = hub_.clock().unixMillis();
  report.At = entry.At / 1000;
  {
    std::lock_guard lock(resultsMu);
    for (const auto& c : cands) {
      auto it = results.find(c.it.key);
      // A candidate the sweep gave no result for is left out, not reported as failed.
      if (it == results.end()) continue;
      HealthEntry e = entryFor(*c.it.server, it->second);
      if (e.Endpoints.empty()) continue;
      e.Fmt = c.fmt;
      e.Tags = c.tags;
      e.Link = c.link;
      report.Results.push_back(std::move(e));
    }
  }
  const std::string fetchNote =
      errors.empty() ? "" : texts::kPartlyFetched + join(errors, "; ") + ". ";
  // Taken before packing, so the log keeps every result even when encodeHealth shortens what is
  // sent.
  entry.Results = report.Results;
  if (report.Results.empty()) return finish("skipped", texts::kNoEndpoint);

  std::optional<std::string> packed = encodeHealth(report);
  if (!packed) return finish("failed", texts::kNotPacked);
  entry.Bytes = static_cast<int64_t>(packed->size());

  Result<int> code = deliver(ctx, sub.URL, *packed);
  if (!code.ok()) return finish("failed", texts::kNotDelivered + code.error().text());
  // Set only when the panel answered; a failed delivery leaves the code as it was.
  entry.Code = *code;
  auto [status, note] = deliveryOutcome(*code, fetchNote);
  finish(std::move(status), std::move(note));
}

}  // namespace tw::engine
