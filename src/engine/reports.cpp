/*
 * Builds error reports, delivers them to the collectors and keeps the undelivered ones in a file
 * queue. ReportError throttles and builds on the caller's thread, then a background task runs
 * send, which passes the report to sendReport and acts on the outcome that reportResult has
 * sorted. A delivered report also starts a flush of the queue, a refused one is dropped, and one
 * that found no taker goes into the queue. The lock mu_ guards the throttle and the flush flag,
 * fileMu_ guards the queue file, and the code does not hold both at once.
 */
#include "engine/reports.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "appdir/appdir.h"
#include "brand/brand.h"
#include "engine/device.h"
#include "engine/facts.h"
#include "engine/hub.h"
#include "engine/log.h"
#include "engine/options.h"
#include "engine/servers.h"
#include "util/base64.h"
#include "util/file.h"
#include "util/gzip.h"
#include "util/http.h"
#include "util/random.h"
#include "util/text.h"
#include "util/texts.h"
#include "util/weburl.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kThrottle = 10min;
constexpr size_t kQueueMost = 5;
constexpr int64_t kQueueLifeSeconds = 7 * 24 * 3600;
constexpr size_t kLogTail = 180 * 1024;
constexpr size_t kExtraTail = 48 * 1024;
constexpr size_t kTitleChars = 200;
// The fallback carries the report in a header, so its log starts this small; encodeReportHeader
// may shorten it further.
constexpr size_t kFallbackLogTail = 1800;
constexpr size_t kHeaderMost = 7000;
// Bounds one whole delivery over all its routes; in a flush it covers all queued entries together,
// not each.
constexpr Clock::duration kSendTime = 120s;
constexpr std::chrono::seconds kRequestTime = 20s;
constexpr int kBodyGzipLevel = 6;    // zlib's default
constexpr int kHeaderGzipLevel = 9;  // the header has little room
constexpr const char* kReportHeader = "x-tarnwick-report";
constexpr const char* kRefusedCode = "reports.refused";

namespace texts {
inline constexpr const char* kRefused = "панель отказала";
inline std::string status(int code) {
  return "ответ " + std::to_string(code);
}
inline std::string wait(int code) {
  return "панель просит подождать: " + std::to_string(code);
}
inline constexpr const char* kThroughVpn = ", через VPN";
inline std::string sent(std::string_view via) {
  return "Отчёт об ошибке отправлен (" + std::string(via) + ")";
}
inline constexpr const char* kNotTaken = "Отчёт об ошибке не принят: ";
inline constexpr const char* kLater = "Отчёт об ошибке отправим позже: ";
inline std::string queuedSent(std::string_view via) {
  return "Отложенный отчёт об ошибке отправлен (" + std::string(via) + ")";
}
inline constexpr const char* kQueuedNotTaken = "Отложенный отчёт об ошибке не принят: ";
inline constexpr const char* kQueuedAgain = "Отложенный отчёт об ошибке снова не отправлен: ";
}  // namespace texts

ojson::Value queueJson(const std::vector<QueuedReport>& entries) {
  ojson::Array a;
  for (const auto& e : entries)
    a.push_back(ojson::Ordered{{"key", e.key}, {"report", ToJson(e.report)}});
  return a;
}

// Reads leniently: anything but an array gives an empty queue, and an item without a readable
// report is skipped, so one bad entry does not cost the others.
std::vector<QueuedReport> queueFromJson(const ojson::Value& v) {
  std::vector<QueuedReport> out;
  if (!v.isArray()) return out;
  for (const auto& item : v.asArray()) {
    if (!item.isObject()) continue;
    const ojson::Value* report = ojson::Find(item.asObject(), "report");
    if (!report) continue;
    auto r = ErrorReportFromJson(*report);
    if (!r.ok()) continue;
    out.push_back({ojson::String(item.asObject(), "key"), std::move(*r)});
  }
  return out;
}

std::string reportAgent(const Hooks& hooks) {
  return hooks.ClientName + "/" + hooks.ClientVersion;
}

}  // namespace

// The index moves by the byte length of each decoded character, so the cut does not fall inside
// one: for "éa" and n = 1 the result is the two bytes of "é".
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t size = 1;
    decodeRune(s, i, &size);
    i += size;
  }
  return std::string(s.substr(0, i));
}

std::string wireMode(std::string_view netMode) {
  if (netMode == "normal") return "open";
  if (netMode == "whitelist") return "whitelist";
  return "unknown";
}

// Strips the prefix only when the text really begins with it and keeps the error code; other
// errors pass through unchanged.
Error plainNetError(const Error& e, std::string_view address) {
  std::string prefix = util::texts::requestTo(http::origin(address)) + ": ";
  if (startsWith(e.text(), prefix)) return Error(e.text().substr(prefix.size()), e.code());
  return e;
}

// Gzip output can hold bytes that a header value cannot carry, line breaks among them, hence the
// Base64 step.
std::string packHeader(std::string_view json) {
  return base64::encode(gzip::compress(json, kHeaderGzipLevel), base64::Alphabet::Url, false);
}

std::string coreCrashTitle(bool tunnel, std::string_view reason) {
  return std::string(tunnel ? "Ядро режима TUN завершилось само " : "Ядро завершилось само ") +
         std::string(reason);
}

namespace {}  // namespace

// The id comes from the settings that StoreSettings returns, not from the lambda, so a caller that
// lost the race gets the id the winner stored.
std::string DeviceID(Hub& hub) {
  std::string id = trim(hub.Settings().HWID);
  if (ValidHWID(id)) return id;
  // Checked again inside the change, so two first callers cannot store two ids; stored without
  // events, since it is made inside a fetch or a report.
  return trim(hub.StoreSettings([](store::Settings& s) {
                   if (!ValidHWID(s.HWID)) s.HWID = uuidV4();
                 })
                  .HWID);
}

// The static object lives until the program ends, which suits Reports, since that class keeps only
// a reference to its endpoints.
const ReportEndpoints& ReportEndpoints::Defaults() {
  static const ReportEndpoints ep{
      {"https://reports.tarnwick.app/api/desktop/report",
       "https://reports2.tarnwick.app/api/desktop/report"},
      "https://collect.tarnwick.app/desktop-report",
  };
  return ep;
}

namespace {

// This table drives both writing and reading, so a field of ErrorReport without a row here would
// be lost on the wire and also in the queue file.
const auto kErrorReportFields = std::to_array<ErrorReportField>({
    {"v", &ErrorReport::V},
    {"client", &ErrorReport::Client},
    {"version", &ErrorReport::Version},
    {"channel", &ErrorReport::Channel},
    {"core", &ErrorReport::Core},
    {"guard", &ErrorReport::Guard, ojson::Empty::Omitted},
    {"guardProto", &ErrorReport::GuardProto, ojson::Empty::Omitted},
    {"os", &ErrorReport::OS},
    {"hwid", &ErrorReport::HWID},
    {"kind", &ErrorReport::Kind},
    {"title", &ErrorReport::Title},
    {"mode", &ErrorReport::Mode},
    {"netMode", &ErrorReport::NetMode},
    {"netType", &ErrorReport::NetType, ojson::Empty::Omitted},
    {"at", &ErrorReport::At},
    {"log", &ErrorReport::Log},
    {"extra", &ErrorReport::Extra, ojson::Empty::Omitted},
});

}  // namespace

std::span<const ErrorReportField> ErrorReportFields() {
  return kErrorReportFields;
}

ojson::Value ToJson(const ErrorReport& r) {
  return ojson::WriteRecord(r);
}

Result<ErrorReport> ErrorReportFromJson(const ojson::Value& v) {
  if (!v.isObject()) return Error("отчёт об ошибке: ожидался объект");
  return ojson::ReadRecord<ErrorReport>(v);
}

std::string EncodeReport(const ErrorReport& r) {
  // Only a malformed number fails, and a report holds none.
  return ojson::Encode(ToJson(r), ojson::EncodeOptions{"", true}).valueOr("");
}

// The code marks a refusal, not the text: reportResult appends the status to the text but uses the
// same code, so isPanelRefused recognises both.
Error errPanelRefused() {
  return Error(texts::kRefused, kRefusedCode);
}

bool isPanelRefused(const Error& e) {
  return e.is(kRefusedCode);
}

// With "one\ntwo\nsix" and n = 6 the cut is "wo\nsix", and dropping the broken first line leaves
// "six". When the only line break is the last byte, or there is none, the raw cut is returned
// instead of nothing, so it may then start in the middle of a line.
std::string tail(std::string_view text, size_t n) {
  if (n >= text.size()) return std::string(text);
  std::string_view last = text.substr(text.size() - n);
  if (size_t lf = last.find('\n'); lf != std::string_view::npos && lf + 1 < last.size())
    return std::string(last.substr(lf + 1));
  return std::string(last);
}

// The packed size cannot be told beforehand, so every pass packs again. Halving ends for certain:
// a log of 1800 bytes goes to at most 900, then 450, and a log of one byte becomes empty, which
// ends the loop.
Result<std::string> encodeReportHeader(ErrorReport r) {
  for (;;) {
    std::string packed = packHeader(EncodeReport(r));
    if (packed.size() <= kHeaderMost || r.Log.empty()) return packed;
    r.Log = tail(r.Log, r.Log.size() / 2);
  }
}

// Sorts an answer for two readers: "final" tells sendReport whether to try the next route, and the
// error's code tells send whether to queue or drop. So 503 moves on to the next route, 204 is
// success, and 400 is a refusal that ends everything.
ReportOutcome reportResult(int status, const std::optional<Error>& transport,
                           std::string_view address) {
  if (transport) return {false, plainNetError(*transport, address)};
  if (status == 200 || status == 204) return {true, std::nullopt};
  // 404 and 405 count like a server failure: this address does not serve reports, but another one
  // may.
  if (status >= 500 || status == 404 || status == 405) return {false, Error(texts::status(status))};
  // Final, so no other route is bothered, yet without the refusal code, so the report is queued
  // for later.
  if (status == 429) return {true, Error(texts::wait(status))};
  return {true, Error(std::string(texts::kRefused) + ": " + std::to_string(status), kRefusedCode)};
}

Reports::Reports(Hub& hub, const Hooks& hooks, Facts& facts, const ReportEndpoints& endpoints,
                 const probe::Endpoints& probes, std::string queuePath)
    : hub_(hub),
      hooks_(hooks),
      facts_(facts),
      endpoints_(endpoints),
      probes_(probes),
      queuePath_(std::move(queuePath)) {}

// Cancelling first makes running deliveries give up early, as their contexts derive from the
// group's. The wait is needed because the tasks use this object.
void Reports::shutdown() {
  tasks_.cancel();
  tasks_.wait();
}

// A finished send may have started a flush, so one wait is not enough; the loop goes on until the
// group holds no task.
void Reports::waitIdle() {
  while (tasks_.held() > 0) tasks_.wait();
}

// A suppressed call does not renew the time stamp, so the window runs from the last accepted
// report: after one at minute 0, a repeat at minute 9 is dropped and one at minute 10 goes out.
void Reports::ReportError(std::string_view kind, std::string_view title, std::string_view log) {
  if (hub_.Settings().NoUsageStats) return;
  std::string key = std::string(kind) + "|" + std::string(title);
  {
    // The check and the new stamp share one lock, so of two threads reporting the same failure
    // just one gets past.
    std::lock_guard lock(mu_);
    auto now = hub_.clock().now();
    auto it = last_.find(key);
    if (it != last_.end() && now - it->second < kThrottle) return;
    last_[key] = now;
  }
  // Built before the task starts, so the log and the settings are those of the moment of failure,
  // and outside the lock, since it calls hooks.
  ErrorReport r = buildReport(kind, title, log);
  tasks_.spawn([this, key = std::move(key), r = std::move(r)](const Context&) mutable {
    send(std::move(key), std::move(r));
  });
}

void Reports::send(std::string key, ErrorReport r) {
  Context ctx = tasks_.context().withTimeout(kSendTime);
  Delivery d = sendReport(ctx, r);
  if (!d.error) {
    hub_.log().Add(texts::sent(d.via));
    // A delivery has just succeeded, so the collectors can be reached and the waiting reports get
    // their chance.
    SendPendingReports();
  } else if (isPanelRefused(*d.error)) {
    // The throttle stamp stays, so the same refused report is not tried again until the window
    // ends.
    hub_.log().Add(texts::kNotTaken + d.error->text());
  } else {
    {
      std::lock_guard lock(mu_);
      // Undelivered reports do not use up the window: the next occurrence may try at once, and if
      // it fails too it replaces the queued one with the same key.
      last_.erase(key);
    }
    queueReport(key, r);
    hub_.log().Add(texts::kLater + d.error->text());
  }
}

ErrorReport Reports::buildReport(std::string_view kind, std::string_view title,
                                 std::string_view log) {
  std::string text = log.empty() ? hub_.log().Text() : std::string(log);
  ErrorReport r;
  r.Core = facts_.coreVersion();
  r.OS = facts_.osVersion();
  r.HWID = facts_.deviceId();
  r.Kind = std::string(kind);
  // Masked first, so that the cut cannot leave a secret too short to be recognised.
  r.Title = firstChars(ScrubLog(title), kTitleChars);
  // Seconds, as readQueue compares this time with the queue life and unqueueReport uses it to tell
  // two reports with the same key apart.
  r.At = hub_.clock().unixMillis() / 1000;
  // Masked before the cut for the same reason as the title.
  r.Log = tail(ScrubLog(text), kLogTail);
  r.Client = hooks_.ClientName;
  r.Version = hooks_.ClientVersion;
  r.Channel = brand::Current().Channel;
  // Both Guard fields come from one call; without the hook they keep their defaults and are left
  // out of the JSON.
  if (hooks_.ReportGuard) std::tie(r.Guard, r.GuardProto) = hooks_.ReportGuard();
  if (hooks_.ReportExtra) r.Extra = tail(ScrubLog(hooks_.ReportExtra()), kExtraTail);
  r.Mode = hub_.Settings().Mode;
  r.NetMode = wireMode(facts_.netMode());
  r.NetType = facts_.netType();
  return r;
}

// Port 0 is the direct route and always comes first; the local SOCKS port of a connected core is
// added as a second way out.
std::vector<int> Reports::routes() const {
  std::vector<int> ports{0};
  engine::Snapshot s = hub_.Snapshot();
  if (s.Conn == Conn::Connected && s.SocksPort > 0) ports.push_back(static_cast<int>(s.SocksPort));
  return ports;
}

// Tries every collector on the direct route, then every collector through the VPN, and at last the
// fallback over the same routes. With the two default collectors and a connected core that is at
// most 4 + 2 = 6 requests, and six of 20 s each just fill the 120 s of kSendTime.
Reports::Delivery Reports::sendReport(const Context& ctx, const ErrorReport& r) {
  const std::string body = gzip::compress(EncodeReport(r), kBodyGzipLevel);
  const std::string agent = reportAgent(hooks_);
  const std::vector<int> ports = routes();
  auto via = [](const std::string& address, int port) {
    return hostOf(address) + (port > 0 ? texts::kThroughVpn : "");
  };
  // Sends one request and sorts its outcome.
  auto attempt = [&](const std::string& address, int port, http::Request req) {
    auto client = probe::OneShotClient(port, kRequestTime, probes_);
    req.url = address;
    // The outcome depends on the status alone, so the head of the response is enough.
    req.onHead = [](const http::Response&) { return false; };
    auto resp = client->send(ctx, req);
    return resp.ok() ? reportResult(resp->status, std::nullopt, address)
                     : reportResult(0, resp.error(), address);
  };

  std::optional<Error> last;
  for (int port : ports)
    for (const auto& collector : endpoints_.collectors) {
      // Running out of time is not a refusal, so the caller keeps the report for later.
      if (ctx.done()) return {"", ctx.err()};
      http::Request req;
      req.method = "POST";
      req.body = body;
      req.headers = {{"Content-Type", "application/json"},
                     {"Content-Encoding", "gzip"},
                     {"User-Agent", agent}};
      auto out = attempt(collector, port, std::move(req));
      if (out.final) return {via(collector, port), out.error};
      last = out.error;
    }

  // Works on a copy, so the caller can still queue the full report when the fallback fails too.
  ErrorReport small = r;
  small.Log = tail(small.Log, kFallbackLogTail);
  small.Extra.clear();
  auto packed = encodeReportHeader(std::move(small));
  if (!packed.ok()) return {"", packed.error()};
  for (int port : ports) {
    if (ctx.done()) return {"", ctx.err()};
    http::Request req;
    // "no-cache" keeps a cache on the way from answering in the collector's place.
    req.headers = {{kReportHeader, *packed}, {"Cache-Control", "no-cache"}, {"User-Agent", agent}};
    auto out = attempt(endpoints_.fallback, port, std::move(req));
    if (out.final) return {via(endpoints_.fallback, port), out.error};
    last = out.error;
  }
  // An error is set here: routes gives at least port 0, so the fallback was tried at least once,
  // and each outcome that is not final carries one.
  return {"", last};
}

// A missing or undecodable file counts as an empty queue. An entry exactly 604,800 seconds old is
// already expired; one dated in the future, after a clock change, is kept.
std::vector<QueuedReport> Reports::readQueue() {
  auto bytes = tryReadFile(queuePath_);
  if (!bytes) return {};
  auto doc = ojson::Decode(*bytes);
  if (!doc.ok()) return {};
  std::vector<QueuedReport> entries = queueFromJson(*doc);
  const int64_t now = hub_.clock().unixMillis() / 1000;
  std::erase_if(entries,
                [&](const QueuedReport& e) { return now - e.report.At >= kQueueLifeSeconds; });
  return entries;
}

void Reports::writeQueue(const std::vector<QueuedReport>& entries) {
  if (entries.empty()) {
    std::remove(queuePath_.c_str());
    return;
  }
  auto text = ojson::Encode(queueJson(entries), ojson::EncodeOptions{"", true});
  // The result is ignored on purpose: keeping the queue is a best effort and must not disturb the
  // caller.
  if (text.ok()) (void)appdir::WriteAtomic(queuePath_, *text);
}

std::vector<QueuedReport> Reports::loadQueue() {
  std::lock_guard lock(fileMu_);
  return readQueue();
}

// The old entry with the key goes first, so a repeat replaces it and moves to the end as the
// newest.
void Reports::queueReport(const std::string& key, const ErrorReport& r) {
  std::lock_guard lock(fileMu_);
  auto entries = readQueue();
  std::erase_if(entries, [&](const QueuedReport& e) { return e.key == key; });
  entries.push_back({key, r});
  // Drops the oldest from the front: with six entries the range is begin to end - 5, just the
  // first. The size check keeps that iterator inside the vector.
  if (entries.size() > kQueueMost)
    entries.erase(entries.begin(), entries.end() - static_cast<ptrdiff_t>(kQueueMost));
  writeQueue(entries);
}

// Reads the file again, because a send may have changed it during the delivery. Comparing the time
// as well spares a newer report queued under the same key.
void Reports::unqueueReport(const QueuedReport& entry) {
  std::lock_guard lock(fileMu_);
  auto entries = readQueue();
  std::erase_if(entries, [&](const QueuedReport& e) {
    return e.key == entry.key && e.report.At == entry.report.At;
  });
  writeQueue(entries);
}

void Reports::SendPendingReports() {
  if (hub_.Settings().NoUsageStats) {
    std::lock_guard lock(fileMu_);
    writeQueue({});
    return;
  }
  {
    std::lock_guard lock(mu_);
    // One flush at a time, or two tasks would send the same entries twice.
    if (flushing_) return;
    flushing_ = true;
  }
  tasks_.spawn([this](const Context& group) {
    flush(group);
    std::lock_guard lock(mu_);
    flushing_ = false;
  });
}

// Works on a copy of the queue and holds no file lock while sending, so other sends can queue
// their reports meanwhile.
void Reports::flush(const Context& group) {
  std::vector<QueuedReport> entries;
  {
    std::lock_guard lock(fileMu_);
    entries = readQueue();
    writeQueue(entries);  // the expired ones leave the file
  }
  Context ctx = group.withTimeout(kSendTime);
  for (const auto& entry : entries) {
    Delivery d = sendReport(ctx, entry.report);
    if (!d.error) {
      hub_.log().Add(texts::queuedSent(d.via));
    } else if (isPanelRefused(*d.error)) {
      hub_.log().Add(texts::kQueuedNotTaken + d.error->text());
    } else {
      hub_.log().Add(texts::kQueuedAgain + d.error->text());
      // The other entries would meet the same collectors, so they stay in the file for the next
      // flush.
      return;
    }
    // Reached after success and after refusal: either way the entry is finished.
    unqueueReport(entry);
  }
}

}  // namespace tw::engine
