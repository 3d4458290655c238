// Error reports to the maker's collectors: a JSON document with the program's identity, the
// environment and a masked tail of the engine log, built on the caller's thread and delivered by
// a task of this capability. The same kind and title go out at most once per 10 minutes; a
// report no collector took waits in "pending-reports.json" and is sent again later; a report a
// collector refused is dropped. Nothing is built, sent or kept while the usage-statistics
// setting is off ("noUsageStats").
//
// Every text of a report that may quote the log, a core's output or a folder (the log, the Guard
// service's log and the title) is masked with ScrubLog before it leaves the machine; the raw
// title stays only in the throttle and queue key, which never leave it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capability.h"
#include "engine/mutex.h"
#include "ojson/ojson.h"
#include "ojson/table.h"
#include "probe/probe.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

class Facts;
class Hub;
struct Hooks;

// The kinds of report, each with its sender.
namespace reportKind {
inline constexpr std::string_view kConnectFailed = "connect_failed";  // no server worked
inline constexpr std::string_view kTunStart = "tun_start";            // tunnel mode did not start
inline constexpr std::string_view kTunAdapter = "tun_adapter";        // its adapter did not come up
inline constexpr std::string_view kTunPath = "tun_path";      // tunnel up, programs not through it
inline constexpr std::string_view kCoreCrash = "core_crash";  // a connection's core ended
inline constexpr std::string_view kStartupCrash = "startup_crash";  // the last run crashed
inline constexpr std::string_view kOther = "other";                 // the core files failed
}  // namespace reportKind

// The title of a "core_crash" report: the core of the connection (or of the tunnel) ended on its
// own, for the given reason.
std::string coreCrashTitle(bool tunnel, std::string_view reason);

// Where reports go: the collectors, tried in order with a POST of the compressed document, and
// the fallback that takes a GET with the report packed into one header.
struct ReportEndpoints {
  std::vector<std::string> collectors;
  std::string fallback;

  static const ReportEndpoints& Defaults();
};

// The report document; its JSON members follow the field order.
struct ErrorReport {
  int64_t V = 1;
  std::string Client;
  std::string Version;
  std::string Channel;
  std::string Core;
  std::string Guard;       // left out when empty
  int64_t GuardProto = 0;  // left out when 0
  std::string OS;
  std::string HWID;
  std::string Kind;
  std::string Title;  // masked, at most 200 characters
  std::string Mode;
  std::string NetMode;  // "open", "whitelist" or "unknown"
  std::string NetType;  // left out when empty
  int64_t At = 0;       // Unix seconds
  std::string Log;      // masked
  std::string Extra;    // masked; left out when empty

  bool operator==(const ErrorReport&) const = default;
};
// The members of the report's JSON form, in order.
using ErrorReportField = ojson::Field<ErrorReport, int64_t, std::string>;
std::span<const ErrorReportField> ErrorReportFields();
ojson::Value ToJson(const ErrorReport& r);
Result<ErrorReport> ErrorReportFromJson(const ojson::Value& v);
// Compact JSON with "<", ">" and "&" written as escapes.
std::string EncodeReport(const ErrorReport& r);

// One entry of the queue file: the throttle key (kind, "|", the raw title) and the report.
struct QueuedReport {
  std::string key;
  ErrorReport report;
};

// The error of a collector's final refusal, wrapped with the status; tell it with
// isPanelRefused.
Error errPanelRefused();
bool isPanelRefused(const Error& e);

// The last n bytes of the text, from the first line start inside them when there is one.
std::string tail(std::string_view text, size_t n);
// The report as a header value: gzip at level 9, URL-safe Base64 without "=". A value over
// 7,000 characters has its log halved until it fits; with an empty log it is given as it is.
Result<std::string> encodeReportHeader(ErrorReport r);

// How one attempt at a collector ended: final (success, refusal, "wait") or not (try the next).
struct ReportOutcome {
  bool final = false;
  std::optional<Error> error;  // none for success
};
// transport is the request's error, if any; address is the collector's, kept out of the text.
ReportOutcome reportResult(int status, const std::optional<Error>& transport,
                           std::string_view address);

// Helpers that the health reports share.
// The first n code points of the text.
std::string firstChars(std::string_view s, size_t n);
// The network mode as reports name it: "open", "whitelist" or "unknown".
std::string wireMode(std::string_view netMode);
// A transport error without the address it was sent to, which its text begins with.
Error plainNetError(const Error& e, std::string_view address);
// A JSON document packed for a request header: gzip at level 9, URL-safe Base64 without "=".
std::string packHeader(std::string_view json);

// The device identifier of the settings when it is usable, else a new random one, stored.
std::string DeviceID(Hub& hub);

class Reports final : public Capability {
 public:
  // Everything given by reference must outlive it; queuePath is "pending-reports.json" of the
  // data folder.
  Reports(Hub& hub, const Hooks& hooks, Facts& facts, const ReportEndpoints& endpoints,
          const probe::Endpoints& probes, std::string queuePath);
  void shutdown() override;

  // Builds a report of the kind now and sends it in the background; an empty log stands for the
  // engine log. The one entry for every sender.
  void ReportError(std::string_view kind, std::string_view title, std::string_view log = {});
  // Sends the queued reports in the background unless a flush runs; deletes the queue instead
  // while usage statistics are off.
  void SendPendingReports();

  // ---- The steps, for the tests.
  ErrorReport buildReport(std::string_view kind, std::string_view title, std::string_view log);
  struct Delivery {
    std::string via;  // the host that took it, ", через VPN" when through the core
    std::optional<Error> error;
  };
  Delivery sendReport(const Context& ctx, const ErrorReport& r);
  std::vector<QueuedReport> loadQueue();
  // Waits for every send and flush started so far, and those they start.
  void waitIdle();

 private:
  std::vector<QueuedReport> readQueue();                      // under fileMu_
  void writeQueue(const std::vector<QueuedReport>& entries);  // under fileMu_
  void queueReport(const std::string& key, const ErrorReport& r);
  void unqueueReport(const QueuedReport& entry);
  void send(std::string key, ErrorReport r);
  void flush(const Context& ctx);
  std::vector<int> routes() const;

  Hub& hub_;
  const Hooks& hooks_;
  Facts& facts_;
  const ReportEndpoints& endpoints_;
  const probe::Endpoints& probes_;
  const std::string queuePath_;

  mutable Mutex mu_;
  std::map<std::string, Clock::time_point> last_;  // under mu_: the throttle
  bool flushing_ = false;                          // under mu_
  Mutex fileMu_;  // every read-modify-write of the queue file; never with mu_
  TaskGroup tasks_;
};

}  // namespace tw::engine

namespace tw::ojson {

template <>
struct Table<engine::ErrorReport> {
  static std::span<const engine::ErrorReportField> fields() { return engine::ErrorReportFields(); }
};

}  // namespace tw::ojson
