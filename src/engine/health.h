// Health reports to subscription panels that ask for them. A panel asks by answering the
// subscription request with the header "tarnwick-health-report" and an interval in seconds
// (stored as the subscription's healthEvery); for such a subscription the engine now and then
// fetches the servers the panel wants tested (the monitor request, a JSON list and a share-link
// list), probes them from this computer and sends the results back packed into one request
// header. Every run ends with one line of the health log, newest first, which the interface
// receives whole with the "healthLog" event.
//
// Schedule. Nothing is stored on disk: due times and "gone" marks (a panel that answered 404)
// start empty with every program start and are keyed by the path of the subscription address.
// A run moves its due time before it sends anything, so a failed or cancelled run still waits
// for the whole interval (at least 300 s); a 429 with Retry-After may move it later; a 404
// silences the address until the program ends. The schedule reads healthEvery and the servers
// from the store at every pass, so a refresh that brings a new interval needs to tell nothing.
//
// Probing goes through the sweep the engine gives (each server on a probe core of its own);
// servers whose address is a loopback, unspecified, link-local or private literal are never
// probed, so a panel cannot have this computer map its local network.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capability.h"
#include "engine/mutex.h"
#include "engine/servers.h"
#include "model/model.h"
#include "ojson/ojson.h"
#include "probe/probe.h"
#include "store/store.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/http.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

class Facts;
class Hub;
class NetMode;
class Pings;
class Subscriptions;
struct Hooks;

// ---- The report.

// One server's result.
struct HealthEntry {
  std::string Fmt;  // "json" or "raw": the list the server came from
  std::string Name;
  std::string Proto;
  std::vector<std::string> Endpoints;  // "host:port", "[v6]:port"; never empty
  std::vector<std::string> Tags;       // left out when empty
  std::string Link;                    // SHA-256 of the share-link line; left out when empty
  bool OK = false;
  int64_t Ms = 0;   // left out when 0
  std::string Err;  // left out when empty
  bool operator==(const HealthEntry&) const = default;
};
ojson::Value ToJson(const HealthEntry& e);

struct HealthNet {
  bool Direct = false;
  bool VPN = false;
  std::string Mode;         // left out when empty
  bool ForeignVPN = false;  // left out when false
  bool operator==(const HealthNet&) const = default;
};

// The document sent to the panel; its members follow the field order.
struct HealthReport {
  int64_t V = 1;
  std::string Client;
  std::string Version;
  int64_t At = 0;       // Unix seconds
  std::string Core;     // left out when empty
  std::string IP;       // left out when empty
  std::string NetType;  // left out when empty
  HealthNet Net;
  std::vector<HealthEntry> Results;
  bool operator==(const HealthReport&) const = default;
};
ojson::Value ToJson(const HealthReport& r);

// The report packed for the "x-tarnwick-health" header, at most 7,000 characters: results are
// cut to nine tenths of their number until it fits. None for a report without results or one
// whose single result alone does not fit.
std::optional<std::string> encodeHealth(HealthReport r);

// One line of the health log; every member is written, also when empty.
struct HealthLogEntry {
  int64_t At = 0;  // Unix milliseconds
  std::string Sub;
  std::string Host;
  bool Manual = false;
  std::string Status;  // "sent", "rejected", "failed" or "skipped"
  int64_t Code = 0;
  std::string Note;
  bool Direct = false;
  bool VPN = false;
  int64_t Bytes = 0;
  std::string Mode;
  bool ForeignVPN = false;
  std::string NetType;
  std::string IP;
  int64_t Every = 0;                 // the panel's interval as stored
  std::vector<HealthEntry> Results;  // every result, also those cut from the packed value
  bool operator==(const HealthLogEntry&) const = default;
};
ojson::Value ToJson(const HealthLogEntry& e);
ojson::Value ToJson(const std::vector<HealthLogEntry>& log);

// What the interface asks for: the log (none outside the dev edition) and the busy flag.
struct HealthView {
  std::optional<std::vector<HealthLogEntry>> Log;
  bool Busy = false;
};
ojson::Value ToJson(const HealthView& v);

// ---- How a server is described in a report.

// The proxy outbounds of a whole core configuration (no freedom, blackhole, dns or loopback);
// empty for text of another shape.
std::vector<ojson::Object> rawProxyOutbounds(std::string_view raw);
std::string serverProto(const model::ServerConfig& s);
std::vector<std::string> serverEndpoints(const model::ServerConfig& s);
std::vector<std::string> serverTags(const model::ServerConfig& s);
// A server this computer must not probe for a panel: its address, or an endpoint of its whole
// configuration, is "localhost" or a loopback, unspecified, link-local or private address.
bool localTarget(const model::ServerConfig& s);

// The cause of a failed probe as a report names it: "timeout", "refused", "reset", "tls",
// "dns", "no_traffic", "handshake" or "other"; empty for none.
std::string failCause(const std::optional<Error>& e);

// ---- The schedule's parts.

// The path of the address (the whole address when it has none or does not parse).
std::string healthKey(std::string_view address);
// The host with its port of the address, without user part; empty when it does not parse.
std::string healthHost(std::string_view address);
// The interval the panel asked for, at least 300 s; zero when it asked for none or the address
// is no web address.
Clock::duration healthEvery(const model::Subscription& sub);
// The address with its query parameter set (any earlier ones of the name replaced) and the
// query written again encoded, parameters sorted by name.
Result<std::string> withQueryParam(std::string_view address, std::string_view name,
                                   std::string_view value);

// ---- What the capability takes from the engine's other parts.

// One probed server.
struct HealthProbe {
  bool ok = false;
  int64_t ms = 0;     // the best latency, when ok
  std::string cause;  // failCause of the first failed probe, or "start_failed"; may be empty
};
// What a health pass takes from the engine's other rooms: the subscriptions' panel requests and
// the probe sweep. The engine gives its own; a capability test gives stand-ins.
class HealthSources {
 public:
  virtual ~HealthSources() = default;
  // The device headers every request to a panel carries.
  virtual http::Headers deviceHeaders() = 0;
  // Fetches one subscription from its panel and stores the result.
  virtual Status refresh(const Context& ctx, const std::string& address) = 0;
  // Probes the servers (each on its own probe core, four at a time, two latency samples, no
  // exit lookup) and hands each result with the server's key to done, from any thread; returns
  // when all are probed or the context ended.
  virtual void sweep(
      const Context& ctx, const std::vector<indexed>& servers,
      const std::function<void(const std::string& key, const HealthProbe&)>& done) = 0;
};

// The engine's own sources: the subscriptions' device headers and refresh, the pings' sweep.
class EngineHealthSources final : public HealthSources {
 public:
  // Both must outlive the object.
  EngineHealthSources(Subscriptions& subs, Pings& pings) : subs_(subs), pings_(pings) {}
  http::Headers deviceHeaders() override;
  Status refresh(const Context& ctx, const std::string& address) override;
  void sweep(const Context& ctx, const std::vector<indexed>& servers,
             const std::function<void(const std::string& key, const HealthProbe&)>& done) override;

 private:
  Subscriptions& subs_;
  Pings& pings_;
};

class Health final : public Capability {
 public:
  // Everything given by reference must outlive it.
  Health(Hub& hub, store::Store& store, NetMode& netMode, const Hooks& hooks, Facts& facts,
         HealthSources& sources, const probe::Endpoints& probes);
  void shutdown() override;

  // Starts the background loop: a first pass 180 s on, then a pass 60 s after each one ends.
  void startLoop();
  // One manual run over every subscription by web address; returns when it ends. Does
  // nothing while another manual run is under way.
  void sendNow();
  std::vector<HealthLogEntry> log() const;
  bool busy() const;

  // ---- The steps, for the tests.
  void loop(const Context& ctx);
  bool due(const model::Subscription& sub);
  void after(std::string_view address, Clock::duration d);
  bool gone(std::string_view address) const;
  // The ports the panel's requests go through in order; 0 is direct.
  std::vector<int> routes() const;
  Result<std::string> fetchMonitor(const Context& ctx, const std::string& address,
                                   std::string_view format);
  Result<int> deliver(const Context& ctx, const std::string& address, const std::string& packed);
  // One report run for the subscription.
  void send(const Context& ctx, bool manual, const store::Store::Record& sub);

 private:
  struct Candidate;
  void addLog(HealthLogEntry entry);
  void markGone(std::string_view address);
  void manualRun(const Context& ctx);
  http::Headers panelHeaders(http::Headers fixed) const;
  std::vector<Candidate> candidates(const Context& ctx, const store::Store::Record& sub,
                                    std::vector<std::string>& errors);
  void fillNet(const Context& ctx, HealthReport& report, HealthLogEntry& entry);

  Hub& hub_;
  store::Store& store_;
  NetMode& netMode_;
  const Hooks& hooks_;
  Facts& facts_;
  HealthSources& sources_;
  const probe::Endpoints& probes_;

  mutable Mutex mu_;
  std::map<std::string, Clock::time_point> next_;  // under mu_: no automatic run before
  std::map<std::string, bool> gone_;               // under mu_: answered 404
  std::deque<HealthLogEntry> log_;                 // under mu_: newest first
  bool busy_ = false;                              // under mu_: a manual run is under way
  TaskGroup tasks_;
};

}  // namespace tw::engine
