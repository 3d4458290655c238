// Small measuring tools for the network: timed checks, latency series, throughput, the exit
// address and whether the internet answers directly. Each goes through the SOCKS port of a local
// core (port above 0) or direct (port 0), and ends with its time-out or its context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ojson/ojson.h"
#include "ojson/table.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/http.h"
#include "util/result.h"

namespace tw::probe {

using Duration = std::chrono::nanoseconds;

struct ExitInfo {
  std::string IP;
  std::string CountryCode;
  std::string Location;
  bool operator==(const ExitInfo&) const = default;
};
using ExitInfoField = ojson::Field<ExitInfo, std::string>;
std::span<const ExitInfoField> ExitInfoFields();
ojson::Value ToJson(const ExitInfo& e);

// The outside addresses the probes use. The defaults are the shipped ones; tests point every
// entry at loopback stand-ins.
struct Endpoints {
  std::string checkPage;                     // answers 204
  std::vector<std::string> throughput;       // tried in order
  std::vector<std::string> directSites;      // HEAD, any answer counts
  std::vector<std::string> directResolvers;  // "host:port", reached by a TLS handshake
  std::string geo;                           // geolocation JSON service, full address
  std::string caFile;                        // trust these authorities instead (tests)
  // Network mode: sites abroad (the first two also form the second pass) and sites at home,
  // each reached by a direct HEAD request of its address.
  std::vector<std::string> foreignSites;
  std::vector<std::string> domesticSites;
  // IP-echo services that answer a GET with the caller's address as plain text, tried in order.
  std::vector<std::string> ipEcho;
  // Speed test: large files to download, tried in order until one answers, and the address
  // that takes endless uploads.
  std::vector<std::string> speedSources;
  std::string speedUpload;
  // The maker's analytics collector that the daily usage ping goes to (its base address).
  std::string usageCollector;

  static const Endpoints& Defaults();
};

// The clients every probe is built on; port 0 or below means direct. A keep-alive client reuses
// its connection from one request to the next, a one-shot client opens one for each request.
std::unique_ptr<http::Client> KeepAliveClient(int port, Duration timeout,
                                              const Endpoints& ep = Endpoints::Defaults());
std::unique_ptr<http::Client> OneShotClient(int port, Duration timeout,
                                            const Endpoints& ep = Endpoints::Defaults());

// Repeated timed GETs of one address over one kept connection.
class Series {
 public:
  Series(std::string checkAddress, int port, Duration timeout,
         const Endpoints& ep = Endpoints::Defaults());
  Result<Duration> Probe(const Context& ctx);
  void Close();

 private:
  std::string address_;
  std::unique_ptr<http::Client> client_;
};
std::unique_ptr<Series> NewSeries(std::string checkAddress, int port, Duration timeout,
                                  const Endpoints& ep = Endpoints::Defaults());

// The sample to report: the smallest, or the second smallest when an outlier (more than twice
// the smallest) suggests the first sample paid for connection set-up.
Duration Best(std::vector<Duration> samples);

Result<Duration> Latency(const Context& ctx, const std::string& checkAddress, int port,
                         Duration timeout, int extraSamples,
                         const Endpoints& ep = Endpoints::Defaults());
Result<Duration> HTTP204(const Context& ctx, const std::string& checkAddress, int port,
                         Duration timeout, const Endpoints& ep = Endpoints::Defaults());
Result<Duration> VerifyThroughput(const Context& ctx, int port, Duration budget,
                                  const Endpoints& ep = Endpoints::Defaults());
Result<ExitInfo> FetchExitInfo(const Context& ctx, int port, Duration timeout,
                               const Endpoints& ep = Endpoints::Defaults());
bool DirectInternet(const Context& ctx, Duration timeout,
                    const Endpoints& ep = Endpoints::Defaults());
std::vector<std::string> DirectHosts(const Endpoints& ep = Endpoints::Defaults());

// Throughput of a connection: four parallel transfers for 8 s, the running rate in bytes per
// second and the share of the 8 s passed reported every 200 ms on the caller's thread, and a
// result that leaves out the first 2 s (set-up and slow start) when data came after them. Every
// transfer has ended by the time either returns. A null clock is the real one.
using SpeedProgress = std::function<void(double rate, double fraction)>;
// Downloads of the first of the speed sources that answers.
Result<double> SpeedDownload(const Context& ctx, int port, const SpeedProgress& progress,
                             const Endpoints& ep = Endpoints::Defaults(),
                             TimeSource* clock = nullptr);
// Endless uploads of zero bytes to the upload address.
Result<double> SpeedUpload(const Context& ctx, int port, const SpeedProgress& progress,
                           const Endpoints& ep = Endpoints::Defaults(),
                           TimeSource* clock = nullptr);

}  // namespace tw::probe

namespace tw::ojson {

template <>
struct Table<probe::ExitInfo> {
  static std::span<const probe::ExitInfoField> fields() { return probe::ExitInfoFields(); }
};

}  // namespace tw::ojson
