// When health reports are due, the loop and the manual run, the health log, and the two
// requests to the panel with their routes.
#include "engine/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <utility>

#include "engine/facts.h"
#include "engine/hub.h"
#include "engine/network.h"
#include "engine/options.h"
#include "engine/pings.h"
#include "engine/reports.h"
#include "engine/servers.h"
#include "engine/subscriptions.h"
#include "subscription/codec.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kFirstPass = 180s;
constexpr Clock::duration kPause = 60s;
constexpr Clock::duration kFloor = 300s;
constexpr Clock::duration kManualLimit = 300s;
// One subscription's refresh may take 45 s of the 300 s the whole manual run has, so a single
// silent panel cannot use it all up.
constexpr Clock::duration kRefreshLimit = 45s;
constexpr auto kRequestTime = 20s;
constexpr size_t kMonitorMost = size_t{16} << 20;
constexpr size_t kLogMost = 60;
constexpr const char* kAgent = "Happ/4.0.1";
constexpr const char* kStatusCode = "health.status";

namespace texts {
inline std::string panelAnswered(int code) {
  return fmt::format("панель ответила {}", code);
}
inline constexpr const char* kBadAddress = "адрес панели не читается";
inline constexpr const char* kNoRequest =
    "Панель не просит отчётов: подписку обновили, но заголовка tarnwick-health-report в ответе "
    "нет (или он 0).";
inline constexpr const char* kGone =
    "Панель ответила 404 на прошлый отчёт — до перезапуска программы отчёты на этот адрес не "
    "шлются.";
inline constexpr const char* kNoWebSubs = "Нет подписок по ссылке — отчитываться не о чем.";
}  // namespace texts

bool webAddress(std::string_view address) {
  return startsWith(address, "http://") || startsWith(address, "https://");
}

// The address split at its query and fragment.
struct AddressParts {
  std::string_view base, query, fragment;
  bool hasFragment = false;
};
// The parts are views into the given text, which must outlive them. The fragment is cut off first,
// so a "?" inside it is not taken for the start of a query: "p?a=1#x?y" gives base "p", query
// "a=1" and fragment "x?y".
AddressParts splitAddress(std::string_view address) {
  AddressParts p;
  if (size_t hash = address.find('#'); hash != std::string_view::npos) {
    p.fragment = address.substr(hash + 1);
    p.hasFragment = true;
    address = address.substr(0, hash);
  }
  size_t q = address.find('?');
  p.base = address.substr(0, q);
  if (q != std::string_view::npos) p.query = address.substr(q + 1);
  return p;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes of
  // non-ASCII text could be as plain char. Such text is escaped byte by byte, and a literal "+"
  // becomes "%2B", since a bare "+" stands for a space.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "X-Device-Os": the first letter and every letter after a "-" upper case, the rest lower.
std::string canonicalHeader(std::string_view name) {
  std::string out = asciiLower(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = c == '-';
  }
  return out;
}

}  // namespace

// For host "h" with "/s/1?x=2" the key is "/s/1", so a changed query or host keeps the same due
// time and 404 mark, and two subscriptions with equal paths share them.
std::string healthKey(std::string_view address) {
  if (!urlHost(address)) return std::string(address);
  std::string_view rest = splitAddress(address).base;
  size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) return std::string(address);
  rest = rest.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(address);
  return std::string(rest.substr(slash));
}

std::string healthHost(std::string_view address) {
  if (!urlHost(address) || address.find("://") == std::string_view::npos) return "";
  return hostOf(address);
}

// Zero means that no reports are wanted, and callers compare against it. Otherwise a stored 60
// gives 300 s and a stored 900 stays 900 s.
Clock::duration healthEvery(const model::Subscription& sub) {
  if (!webAddress(sub.URL) || sub.Info.HealthEvery <= 0) return Clock::duration::zero();
  return std::max<Clock::duration>(std::chrono::seconds(sub.Info.HealthEvery), kFloor);
}

Result<std::string> withQueryParam(std::string_view address, std::string_view name,
                                   std::string_view value) {
  if (!urlHost(address)) return Error(texts::kBadAddress);
  AddressParts parts = splitAddress(address);
  std::vector<std::pair<std::string, std::string>> params;
  for (std::string_view piece : split(parts.query, "&")) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // A piece without "=" has eq at npos, so the whole piece becomes the name and the value is
    // empty; it is written back as "name=".
    auto key = subscription::urlDecode(piece.substr(0, eq));
    auto val = subscription::urlDecode(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    if (!key.ok() || !val.ok() || *key == name) continue;  // a broken pair is dropped
    params.emplace_back(std::move(*key), std::move(*val));
  }
  params.emplace_back(std::string(name), std::string(value));
  // Stable, so that repeated names keep their order among themselves. Setting format to json in
  // "b=2&a=1&format=x" gives "a=1&b=2&format=json".
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> encoded;
  for (const auto& [k, v] : params) encoded.push_back(queryEscape(k) + "=" + queryEscape(v));
  std::string out = std::string(parts.base) + "?" + join(encoded, "&");
  if (parts.hasFragment) out += "#" + std::string(parts.fragment);
  return out;
}

http::Headers EngineHealthSources::deviceHeaders() {
  const auto headers = subs_.subscriptionHeaders();
  return http::Headers(headers.begin(), headers.end());
}

Status EngineHealthSources::refresh(const Context& ctx, const std::string& address) {
  return subs_.refresh(ctx, address);
}

void EngineHealthSources::sweep(
    const Context& ctx, const std::vector<indexed>& servers,
    const std::function<void(const std::string& key, const HealthProbe&)>& done) {
  constexpr int kSamples = 2;
  pings_.sweepExit(ctx, servers, kSamples, false, [&](const candidate& c) {
    // The key is what lets the receiver match a result to its server, since results may come in
    // another order than the list.
    done(c.it.key, HealthProbe{c.res.Error.empty(), c.res.Ms, c.res.cause});
  });
}

Health::Health(Hub& hub, store::Store& store, NetMode& netMode, const Hooks& hooks, Facts& facts,
               HealthSources& sources, const probe::Endpoints& probes)
    : hub_(hub),
      store_(store),
      netMode_(netMode),
      hooks_(hooks),
      facts_(facts),
      sources_(sources),
      probes_(probes) {}

void Health::shutdown() {
  // Cancelling must come first: the loop ends only through its context, so waiting alone would
  // never return. The wait keeps tasks from using the references held here after shutdown.
  tasks_.cancel();
  tasks_.wait();
}

void Health::startLoop() {
  tasks_.spawn([this](const Context& ctx) { loop(ctx); });
}

void Health::loop(const Context& ctx) {
  // A false return from sleep means the context has ended, which is how shutdown stops the loop
  // between passes.
  if (!hub_.clock().sleep(ctx, kFirstPass)) return;
  for (;;) {
    // Done before the subscriptions are visited, because routes() picks its order from the mode
    // detected last.
    netMode_.refresh(false);
    for (const auto& sub : store_.Records()) {
      if (ctx.done()) return;
      if (due(*sub)) send(ctx, false, sub);
    }
    if (!hub_.clock().sleep(ctx, kPause)) return;
  }
}

void Health::sendNow() {
  {
    // The flag is tested and set under one lock, so of two callers at the same moment just one
    // starts a run and the other returns at once. The lock is released before the event goes out.
    std::lock_guard lock(mu_);
    if (busy_) return;
    busy_ = true;
  }
  hub_.emit("healthBusy", true);
  // On the capability's own task, so that shutdown cancels it and waits for it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  tasks_.spawn([this, done](const Context& group) {
    manualRun(group.withTimeout(kManualLimit));
    {
      std::lock_guard lock(mu_);
      // Cleared before the event, so a listener that asks busy() on hearing it is not told of this
      // run. The promise comes last: when the caller wakes, the flag is down and the event has
      // been sent.
      busy_ = false;
    }
    hub_.emit("healthBusy", false);
    done->set_value();
  });
  ended.wait();
}

// Does not ask due(), so a manual run ignores the waiting time, but it still respects a 404 mark.
// The record is held by value in the loop because a refresh may replace it.
void Health::manualRun(const Context& ctx) {
  bool any = false;
  for (store::Store::Record sub : store_.Records()) {
    if (!webAddress(sub->URL)) continue;
    // Set before the context check, so a run cancelled here does not end with the note that there
    // are no web subscriptions.
    any = true;
    if (ctx.done()) return;
    // The stored interval may be older than the panel's present answer, so a subscription without
    // one is fetched again before it is given up. If the refresh fails or the record is gone, the
    // old record stays in use.
    if (healthEvery(*sub) == Clock::duration::zero()) {
      if (sources_.refresh(ctx.withTimeout(kRefreshLimit), sub->URL).ok())
        if (auto fresh = store_.RecordOf(sub->URL)) sub = std::move(fresh);
    }
    HealthLogEntry entry;
    entry.At = hub_.clock().unixMillis();
    entry.Sub = sub->Title;
    entry.Host = healthHost(sub->URL);
    entry.Manual = true;
    entry.Status = "skipped";
    // Filled in after the refresh, so the log shows the interval that decided the outcome.
    entry.Every = sub->Info.HealthEvery;
    if (healthEvery(*sub) == Clock::duration::zero()) {
      entry.Note = texts::kNoRequest;
      addLog(std::move(entry));
    } else if (gone(sub->URL)) {
      entry.Note = texts::kGone;
      addLog(std::move(entry));
    } else {
      send(ctx, true, sub);
    }
  }
  if (any) return;
  HealthLogEntry entry;
  entry.At = hub_.clock().unixMillis();
  entry.Manual = true;
  entry.Status = "skipped";
  entry.Note = texts::kNoWebSubs;
  addLog(std::move(entry));
}

std::vector<HealthLogEntry> Health::log() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

bool Health::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void Health::addLog(HealthLogEntry entry) {
  std::vector<HealthLogEntry> copy;
  {
    std::lock_guard lock(mu_);
    log_.push_front(std::move(entry));
    if (log_.size() > kLogMost) log_.resize(kLogMost);
    // The copy is taken under the lock and sent after its release, since the sink must not be
    // called with the capability's lock held. A 61st entry pushes out the oldest, which is at the
    // back.
    copy.assign(log_.begin(), log_.end());
  }
  hub_.emit("healthLog", ToJson(copy));
}

// A subscription with no entry in next_ is due at once, which is why each one can run in the first
// pass after a start. One without servers is not due, whatever its interval.
bool Health::due(const model::Subscription& sub) {
  if (healthEvery(sub) == Clock::duration::zero() || sub.Servers.empty()) return false;
  const std::string key = healthKey(sub.URL);
  const Clock::time_point now = hub_.clock().now();
  std::lock_guard lock(mu_);
  if (gone_.contains(key)) return false;
  auto it = next_.find(key);
  return it == next_.end() || now >= it->second;
}

// Moves a due time only later, never earlier: with a run due in 300 s, a wait of 60 s changes
// nothing and one of 900 s moves it to 900 s from now. try_emplace leaves an existing entry as it
// is, so the comparison sees the old time.
void Health::after(std::string_view address, Clock::duration d) {
  const Clock::time_point at = hub_.clock().now() + d;
  std::lock_guard lock(mu_);
  auto [it, added] = next_.try_emplace(healthKey(address), at);
  if (!added && it->second < at) it->second = at;
}

bool Health::gone(std::string_view address) const {
  std::lock_guard lock(mu_);
  return gone_.contains(healthKey(address));
}

void Health::markGone(std::string_view address) {
  std::lock_guard lock(mu_);
  gone_[healthKey(address)] = true;
}

// The list is never empty. The order matters because the requests stop at the first route that
// gives an answer: in "whitelist" mode the tunnel is tried before the direct way, otherwise after
// it. Without a connection there is only the direct way.
std::vector<int> Health::routes() const {
  engine::Snapshot s = hub_.Snapshot();
  if (s.Conn != Conn::Connected || s.SocksPort <= 0) return {0};
  const int socks = static_cast<int>(s.SocksPort);
  if (netMode_.mode() == "whitelist") return {socks, 0};
  return {0, socks};
}

// Both sides are brought to one spelling first, so that "user-agent" and "User-Agent" count as the
// same header. The request's own headers win over the device headers, and a device header repeated
// under the same name is added once.
http::Headers Health::panelHeaders(http::Headers fixed) const {
  for (auto& [name, value] : fixed) name = canonicalHeader(name);
  for (auto& [name, value] : sources_.deviceHeaders()) {
    std::string canonical = canonicalHeader(name);
    bool taken = std::any_of(fixed.begin(), fixed.end(),
                             [&](const http::Header& h) { return h.first == canonical; });
    if (!taken) fixed.emplace_back(std::move(canonical), std::move(value));
  }
  return fixed;
}

Result<std::string> Health::fetchMonitor(const Context& ctx, const std::string& address,
                                         std::string_view format) {
  auto target = withQueryParam(address, "format", format);
  if (!target.ok()) return target.error();
  http::Request req;
  req.url = *target;
  req.headers = panelHeaders({{"User-Agent", kAgent}, {"X-Tarnwick-Monitor", "1"}});
  req.maxBody = kMonitorMost;
  req.partialBody = true;
  std::optional<Error> last;
  // Another route is tried only when a request fails without a response. Any status, even an error
  // one, is the panel's answer and ends the loop, as does a 200 whose body breaks off.
  for (int port : routes()) {
    http::Options o;
    o.socksPort = port;
    o.timeout = kRequestTime;
    o.followRedirects = true;
    o.caFile = probes_.caFile;
    auto resp = http::Client(o).send(ctx, req);
    if (!resp.ok()) {
      last = plainNetError(resp.error(), *target);
      // With the context ended, the next route could not succeed either.
      if (ctx.done()) break;
      continue;
    }
    if (resp->status == 200) {
      if (resp->bodyError) return plainNetError(*resp->bodyError, *target);
      return std::move(resp->body);
    }
    // The mark goes to address and not to the target: without a path the key is the whole text,
    // and the added format parameter would make it a different key, which gone() would not find.
    if (resp->status == 404) markGone(address);
    return Error(texts::panelAnswered(resp->status), kStatusCode);
  }
  return last ? *last : Error(texts::kBadAddress);
}

// Gives back whatever status the panel answered, so an ok result does not mean that the report was
// accepted; the caller must look at the number. An error means that no route brought a response.
Result<int> Health::deliver(const Context& ctx, const std::string& address,
                            const std::string& packed) {
  http::Request req;
  req.url = address;
  req.headers = panelHeaders(
      {{"User-Agent", kAgent}, {"X-Tarnwick-Health", packed}, {"Cache-Control", "no-cache"}});
  req.onHead = [](const http::Response&) { return false; };  // the body is not read
  std::optional<Error> last;
  for (int port : routes()) {
    auto resp = probe::OneShotClient(port, kRequestTime, probes_)->send(ctx, req);
    if (!resp.ok()) {
      last = plainNetError(resp.error(), address);
      if (ctx.done()) break;
      continue;
    }
    if (resp->status == 404) markGone(address);
    int64_t wait = 0;
    // Only a positive whole number of seconds counts; a missing header or a date leaves the due
    // time alone.
    if (resp->status == 429 && parseInt64(trim(resp->header("Retry-After")), &wait) && wait > 0)
      after(address, std::chrono::seconds(wait));
    return resp->status;
  }
  // Each way out of the loop to this line has set last, as routes() gives at least one port.
  return last ? *last : Error(texts::kBadAddress);
}

}  // namespace tw::engine
