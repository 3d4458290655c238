/*
 * Measures a connection through a local SOCKS port or directly: whether a page answers and how
 * fast, whether enough bytes arrive in time, which address the outside sees, and whether the
 * internet answers without the port. HTTP requests go out through clients built by makeClient,
 * which settles port, redirects and authority file in one place. A timed check reads the clock
 * just before sending and again once the answer has been accepted, so a rejected answer gives an
 * error and no duration. Errors travel back inside Result, while DirectInternet folds them into
 * false. The Endpoints supply the addresses and are read by concurrent tasks there, so they must
 * not change during a call.
 */
#include "probe/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "probe/probe_internal.h"
#include "probe/texts.h"
#include "util/channel.h"
#include "util/tasks.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::probe {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr size_t kProbeBodyLimit = 65536;
constexpr size_t kGeoBodyLimit = 1 << 20;

Duration since(Clock::time_point start) {
  return duration_cast<Duration>(Clock::now() - start);
}

Error checkStatusError(int status) {
  return Error(texts::checkStatus(status));
}

// Narrower than 2xx: 200 and 204 pass, 206 does not. The clients do not follow redirects, so a 302
// to some other page also fails the check.
bool okCheckStatus(int status) {
  return status >= 200 && status <= 204;
}

// "6s", "5.5s", "0.125s": seconds with up to three decimals, rounded to the millisecond.
std::string secondsText(Duration d) {
  // The count is in nanoseconds, so dividing by 1e6 gives milliseconds. 5500 ms splits into "5"
  // and ".500", which loses its trailing zeros and becomes "5.5s"; 6000 ms has no fraction and
  // stays "6s".
  auto ms = static_cast<long long>(std::llround(static_cast<double>(d.count()) / 1e6));
  std::string out = std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    char buf[8];
    // Padding to three digits keeps the place value: 50 ms must read ".050", then ".05", and not
    // ".50". The fraction is not zero here, so the trimming loop stops at a digit before it
    // reaches the point.
    std::snprintf(buf, sizeof buf, ".%03lld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "s";
}

}  // namespace

std::span<const ExitInfoField> ExitInfoFields() {
  // Static storage, because the returned span only points at the array and must stay valid after
  // the call.
  static const auto kFields = std::to_array<ExitInfoField>({
      {"ip", &ExitInfo::IP},
      {"countryCode", &ExitInfo::CountryCode},
      {"location", &ExitInfo::Location},
  });
  return kFields;
}

ojson::Value ToJson(const ExitInfo& e) {
  return ojson::WriteRecord(e);
}

const Endpoints& Endpoints::Defaults() {
  // The values are matched to the members of Endpoints by position. A member added in the middle
  // of the struct needs its value at the same place here, or the later ones shift. The object is
  // built once, on first use, and lives on, so the default arguments can bind to it by reference.
  static const Endpoints ep{
      "https://cp.cloudflare.com/",
      {"https://speed.cloudflare.com/__down?bytes=100000", "https://proof.ovh.net/files/100Mb.dat",
       "https://speedtest.selectel.ru/100MB.zip"},
      {"https://ya.ru/", "https://vk.com/", "https://mail.ru/"},
      {"77.88.8.8:443", "77.88.8.1:443", "1.1.1.1:443", "8.8.8.8:443"},
      "https://ipwho.is/?lang=ru",
      "",
      {"https://www.wikipedia.org/", "https://www.apple.com/", "https://www.microsoft.com/",
       "https://stackoverflow.com/", "https://www.mozilla.org/", "https://www.debian.org/"},
      {"https://ya.ru/", "https://www.gosuslugi.ru/", "https://online.sberbank.ru/",
       "https://api.vk.com/", "https://web.max.ru/", "https://www.ozon.ru/", "https://www.mts.ru/",
       "https://www.wildberries.ru/"},
      {"https://api.ipify.org/", "https://ifconfig.me/ip", "https://icanhazip.com/",
       "https://ipinfo.io/ip", "https://2ip.ru/"},
      {"https://speed.hetzner.de/1GB.bin", "http://speedtest.tele2.net/1GB.zip",
       "https://speed.cloudflare.com/__down?bytes=1000000000"},
      "https://speed.cloudflare.com/__up",
      "https://stats.tarnwick.app",
  };
  return ep;
}

namespace {

std::unique_ptr<http::Client> makeClient(int port, Duration timeout, bool keepAlive,
                                         const Endpoints& ep) {
  http::Options o;
  // Negative ports are folded into 0, the value for a direct connection.
  o.socksPort = port > 0 ? port : 0;
  o.timeout = duration_cast<milliseconds>(timeout);
  o.keepAlive = keepAlive;
  // A redirect is handed back as the answer itself, so each check judges the status of the address
  // it asked for and the time covers one exchange.
  o.followRedirects = false;
  o.caFile = ep.caFile;
  return std::make_unique<http::Client>(o);
}

}  // namespace

std::unique_ptr<http::Client> KeepAliveClient(int port, Duration timeout, const Endpoints& ep) {
  return makeClient(port, timeout, true, ep);
}

std::unique_ptr<http::Client> OneShotClient(int port, Duration timeout, const Endpoints& ep) {
  return makeClient(port, timeout, false, ep);
}

Series::Series(std::string checkAddress, int port, Duration timeout, const Endpoints& ep)
    : address_(checkAddress.empty() ? ep.checkPage : std::move(checkAddress)),
      client_(KeepAliveClient(port, timeout, ep)) {}

// Times the request up to the end of send, with the body included. The first call on a Series also
// pays for opening the connection, while later calls can reuse it, which is why Latency takes
// several samples and lets Best choose.
Result<Duration> Series::Probe(const Context& ctx) {
  http::Request req;
  req.url = address_;
  req.maxBody = kProbeBodyLimit;
  auto start = Clock::now();
  auto resp = client_->send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!okCheckStatus(resp->status)) return checkStatusError(resp->status);
  return since(start);
}

void Series::Close() {
  client_->closeIdle();
}

std::unique_ptr<Series> NewSeries(std::string checkAddress, int port, Duration timeout,
                                  const Endpoints& ep) {
  return std::make_unique<Series>(std::move(checkAddress), port, timeout, ep);
}

Duration Best(std::vector<Duration> samples) {
  // No samples gives zero, which a caller cannot tell from a measured time; Latency passes at
  // least one.
  if (samples.empty()) return Duration::zero();
  std::sort(samples.begin(), samples.end());
  // With 30, 35 and 90 ms, 90 is more than twice 30, so 35 is reported; with 30, 35 and 50 ms it
  // is 30. Two samples give the smaller one however far apart they are.
  if (samples.size() >= 3 && samples.back() > 2 * samples.front()) return samples[1];
  return samples.front();
}

// The first probe decides success: its error is returned at once. After that, extra probes only
// refine the figure, so a failed one is skipped and a finished context just ends the sampling. At
// least two extra samples are needed before Best can pass over the smallest.
Result<Duration> Latency(const Context& ctx, const std::string& checkAddress, int port,
                         Duration timeout, int extraSamples, const Endpoints& ep) {
  Series series(checkAddress, port, timeout, ep);
  auto first = series.Probe(ctx);
  if (!first.ok()) {
    series.Close();
    return first.error();
  }
  std::vector<Duration> samples{*first};
  for (int i = 0; i < extraSamples && !ctx.done(); ++i)
    if (auto d = series.Probe(ctx); d.ok()) samples.push_back(*d);
  series.Close();
  return Best(std::move(samples));
}

Result<Duration> HTTP204(const Context& ctx, const std::string& checkAddress, int port,
                         Duration timeout, const Endpoints& ep) {
  // A fresh connection for the request, so the result includes its set-up, unlike the later
  // samples of a Series.
  auto client = OneShotClient(port, timeout, ep);
  http::Request req;
  req.url = checkAddress.empty() ? ep.checkPage : checkAddress;
  req.onHead = [](const http::Response&) { return false; };  // the body is not needed
  auto start = Clock::now();
  auto resp = client->send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (!okCheckStatus(resp->status)) return checkStatusError(resp->status);
  return since(start);
}

// Counts body bytes as they arrive and stops the transfer as soon as the minimum is reached. The
// outcome is then judged from what the callbacks recorded, in a fixed order: no head, wrong
// status, too few bytes, success.
Result<Duration> downloadAtLeast(const Context& ctx, const std::string& address, int64_t minimum,
                                 int port, Duration timeout, const Endpoints& ep) {
  Context child = ctx.withTimeout(duration_cast<Clock::duration>(timeout));
  auto client = OneShotClient(port, timeout, ep);
  http::Request req;
  req.url = address;
  // Asking for an uncompressed body makes the counted pieces the file's own bytes, so the minimum
  // means the same for each source.
  req.headers = {{"Accept-Encoding", "identity"}, {"User-Agent", kBrowserAgent}};
  req.wholeTimeout = false;  // the child context bounds the whole transfer
  req.partialBody = true;
  int64_t got = 0;
  bool headSeen = false;
  int status = 0;
  req.onHead = [&](const http::Response& r) {
    headSeen = true;
    status = r.status;
    return r.status >= 200 && r.status <= 299;
  };
  req.onBody = [&](std::string_view piece) {
    got += static_cast<int64_t>(piece.size());
    // Exactly the minimum is enough: with 100000 asked for, a total of 100000 returns false here
    // and passes the check below.
    return got < minimum;
  };
  auto start = Clock::now();
  auto resp = client->send(child, req);
  // Without a head the callbacks recorded nothing, so the error of send is the only explanation
  // there is.
  if (!headSeen) {
    if (!resp.ok()) return resp.error();
    status = resp->status;
  }
  if (status < 200 || status > 299) return Error("HTTP " + std::to_string(status));
  // The count is tested before the result of send is looked at, because stopping early from onBody
  // is the normal way to succeed.
  if (got < minimum) {
    // A finished context means the bytes came too slowly for the time given. Otherwise the
    // transfer broke off by itself, and the reason is taken from send, then from the body error,
    // and is "EOF" when neither has one.
    if (child.done()) return Error(texts::throttled(got, secondsText(timeout)));
    std::string why = !resp.ok()        ? resp.error().text()
                      : resp->bodyError ? resp->bodyError->text()
                                        : std::string("EOF");
    return Error(texts::partialDownload(got, minimum, why));
  }
  return since(start);
}

// The sources share one budget. With 10 s in all, a first source that fails after 4 s leaves 6 s
// for the second, and one that uses up the budget leaves nothing for the rest. The first success
// wins.
Result<Duration> VerifyThroughput(const Context& ctx, int port, Duration budget,
                                  const Endpoints& ep) {
  auto deadline = Clock::now() + duration_cast<Clock::duration>(budget);
  std::optional<Error> last;
  for (const auto& source : ep.throughput) {
    auto left = duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) break;
    auto d = downloadAtLeast(ctx, source, 100000, port, left, ep);
    if (d.ok()) return d;
    last = d.error();
    if (ctx.cancelled()) break;
  }
  // Nothing was tried, because the list is empty or the budget was used up from the start. The
  // wrap below needs an error to work on.
  if (!last) last = errDeadline();
  return last->wrap(texts::kSpeedCheckFailed);
}

Result<ExitInfo> FetchExitInfo(const Context& ctx, int port, Duration timeout,
                               const Endpoints& ep) {
  auto client = OneShotClient(port, timeout, ep);
  http::Request req;
  req.url = ep.geo;
  req.maxBody = kGeoBodyLimit;
  auto resp = client->send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299)
    return Error("HTTP " + std::to_string(resp->status));
  auto doc = ojson::DecodeObject(resp->body);
  if (!doc.ok()) return doc.error();
  // The status alone does not settle it: the document must also hold a boolean true under
  // "success" and an address. A string such as "true" is refused.
  const ojson::Value* success = ojson::Find(*doc, "success");
  std::string ip = ojson::String(*doc, "ip");
  if (!success || !success->isBool() || !success->asBool() || ip.empty())
    return Error(texts::noExitAddress(urlHost(ep.geo).value_or(ep.geo)));
  ExitInfo info;
  info.IP = ip;
  info.CountryCode = toUpper(ojson::String(*doc, "country_code"));
  // Only parts with text are joined, so a missing city leaves the country alone with no stray
  // comma.
  std::vector<std::string> parts;
  for (const char* key : {"country", "city"})
    if (std::string v = ojson::String(*doc, key); !isBlank(v)) parts.push_back(v);
  info.Location = join(parts, ", ");
  return info;
}

// Asks all sites and resolvers at once and returns true on the first one reached. False means that
// each of them failed, that time ran out, or that there was nobody to ask.
bool DirectInternet(const Context& ctx, Duration timeout, const Endpoints& ep) {
  const size_t total = ep.directSites.size() + ep.directResolvers.size();
  if (total == 0) return false;
  Context child = ctx.withTimeout(duration_cast<Clock::duration>(timeout));
  // Room for every answer, so no task ever waits to hand its answer in.
  auto answers = std::make_shared<Channel<bool>>(total);
  TaskGroup tasks(child);
  for (const auto& site : ep.directSites) {
    // The address is copied into the task, but ep is held by reference and must outlive the tasks.
    // Port 0 keeps the request off the SOCKS port, and any HTTP status counts, since only the
    // success of send is handed in.
    tasks.spawn([site, timeout, &ep, answers](const Context& c) {
      auto client = OneShotClient(0, timeout, ep);
      http::Request req;
      req.method = "HEAD";
      req.url = site;
      answers->trySend(client->send(c, req).ok());
    });
  }
  for (const auto& resolver : ep.directResolvers)
    tasks.spawn([resolver, timeout, answers](const Context& c) {
      answers->trySend(tlsReachable(c, resolver, timeout));
    });
  bool reached = false;
  // A negative answer only moves on to the next. The loop takes at most one answer per task, seven
  // with the default addresses, and gives up when receive comes back with nothing.
  for (size_t i = 0; i < total && !reached; ++i) {
    auto a = answers->receive(child);
    if (!a) break;
    reached = *a;
  }
  // One success settles the question, so the tasks still running are told to stop instead of using
  // up their time-outs.
  tasks.cancel();
  return reached;
}

// Keeps the order of the sites and any repeats; an address without a readable host is left out.
std::vector<std::string> DirectHosts(const Endpoints& ep) {
  std::vector<std::string> hosts;
  for (const auto& site : ep.directSites)
    if (auto h = urlHost(site); h && !h->empty()) hosts.push_back(*h);
  return hosts;
}

}  // namespace tw::probe
