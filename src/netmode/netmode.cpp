/*
 * Judges what kind of access the network gives by which sites answer, and asks echo services for
 * the machine's address. Detect counts foreign sites in the calling thread while a background
 * task, after a short pause, counts domestic ones and reports through a one-slot channel. One
 * foreign answer settles the matter; otherwise the domestic count decides. Nested contexts carry
 * the time limits and cancel probes that are no longer needed.
 */
#include "netmode/netmode.h"

#include <atomic>
#include <memory>

#include "util/channel.h"
#include "util/ipaddr.h"
#include "util/tasks.h"
#include "util/text.h"

namespace tw::netmode {

namespace {

using namespace std::chrono_literals;

constexpr Duration kWhole = 40s;
constexpr Duration kDomesticPause = 1500ms;
constexpr Duration kDomesticTimeout = 4s;
constexpr Duration kForeignTimeout = 5s;
constexpr Duration kSecondPassTimeout = 6s;
constexpr int kDomesticNeeded = 2;
constexpr size_t kSecondPassSites = 2;

constexpr Duration kEchoTimeout = 5s;
constexpr size_t kEchoBodyLimit = 256;
// Some echo services answer a browser with a page; a command-line agent gets the bare address.
constexpr const char* kEchoAgent = "curl/8.5.0";

Clock::duration clockDuration(Duration d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

// Success means that the exchange worked; the status is not looked at, so an error page also
// counts as reachable.
bool head(const Context& ctx, const std::string& address, Duration timeout,
          const probe::Endpoints& ep) {
  Context limited = ctx.withTimeout(clockDuration(timeout));
  auto client = probe::OneShotClient(0, timeout, ep);
  http::Request req;
  req.method = "HEAD";
  req.url = address;
  req.onHead = [](const http::Response&) { return false; };
  return client->send(limited, req).ok();
}

int count(const Context& ctx, const std::vector<std::string>& addresses, Duration timeout,
          int needed, const probe::Endpoints& ep) {
  Context pass = ctx.withCancel();
  std::atomic<int> answered{0};
  {
    TaskGroup tasks(pass);
    for (const auto& address : addresses)
      tasks.spawn([&, address](const Context& c) {
        // Enough answers cancel the probes still running. Several may finish together, so the
        // count can exceed the number needed.
        if (head(c, address, timeout, ep) && ++answered >= needed) pass.cancel();
      });
    tasks.wait();
  }
  pass.cancel();
  return answered;
}

std::string Detect(const Context& ctx, TimeSource& clock, const probe::Endpoints& ep) {
  Context whole = ctx.withTimeout(clockDuration(kWhole));
  Context domestic = whole.withCancel();
  // The domestic task reports here; it never waits to hand its count in, whether or not the
  // count is ever read.
  auto report = std::make_shared<Channel<int>>(1);
  TaskGroup tasks(domestic);  // joined before Detect returns, after it was cancelled
  tasks.spawn([&clock, &ep, report](const Context& c) {
    int n = 0;
    // A pause cut short by cancellation skips the probes and reports 0.
    if (clock.sleep(c, clockDuration(kDomesticPause)))
      n = count(c, ep.domesticSites, kDomesticTimeout, kDomesticNeeded, ep);
    report->trySend(n);
  });

  int foreign = count(whole, ep.foreignSites, kForeignTimeout, 1, ep);
  // A second try with longer timeouts, for at most two sites, keeps one failed round from deciding
  // the answer.
  if (foreign == 0 && !whole.done()) {
    std::vector<std::string> second(
        ep.foreignSites.begin(),
        ep.foreignSites.begin() + std::min(kSecondPassSites, ep.foreignSites.size()));
    foreign = count(whole, second, kSecondPassTimeout, 1, ep);
  }
  if (foreign > 0) {
    domestic.cancel();
    return std::string(kNormal);
  }
  // Waits no longer than the overall limit; a missing report or fewer than two domestic answers
  // gives kUnknown.
  auto reached = report->receive(whole);
  domestic.cancel();
  return std::string(reached && *reached >= kDomesticNeeded ? kWhitelist : kUnknown);
}

std::string DirectIP(const Context& ctx, const probe::Endpoints& ep) {
  auto client = probe::OneShotClient(0, kEchoTimeout, ep);
  for (const auto& address : ep.ipEcho) {
    if (ctx.done()) break;
    http::Request req;
    req.url = address;
    req.headers = {{"User-Agent", kEchoAgent}};
    req.maxBody = kEchoBodyLimit;
    auto resp = client->send(ctx, req);
    // A failed request, another status or a body that is no address moves on to the next service.
    if (!resp.ok() || resp->status != 200) continue;
    if (auto ip = IpAddress::parse(trimQuotes(trimView(resp->body)))) return ip->text();
  }
  return "";
}

}  // namespace tw::netmode
