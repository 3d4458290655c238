// Subscription fetch and refresh: the request to a panel, its failures as fixed messages,
// adding and removing, refreshing on request, on the schedule and before a connection.
#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/device.h"
#include "engine/facts.h"
#include "engine/generator.h"
#include "engine/log.h"
#include "engine/reports.h"
#include "engine/subs_texts.h"
#include "engine/subscriptions.h"
#include "util/http.h"
#include "util/random.h"
#include "util/text.h"
#include "util/weburl.h"

namespace tw::engine {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUserAgent = "Happ/4.0.1";
// The device's system as the panel is told it.
constexpr std::string_view kDeviceOS = "Linux";
constexpr size_t kMaxBody = size_t{64} << 20;
constexpr std::array<std::string_view, 7> kKeptHeaders{"profile-title",
                                                       "announce",
                                                       "support-url",
                                                       "profile-web-page-url",
                                                       "profile-update-interval",
                                                       "subscription-userinfo",
                                                       "tarnwick-health-report"};

Error userError(std::string text) {
  return Error(std::move(text), kUserMessageCode);
}

// The address as a title shows it: its user part, which may carry a password, left out.
std::string withoutUser(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool headerTrue(const http::Response& r, std::string_view name) {
  return asciiLower(trim(r.header(name))) == "true";
}

Error subscriptionHTTPError(const http::Response& r) {
  if (headerTrue(r, "x-hwid-max-devices-reached")) return userError(texts::kDeviceLimit);
  if (headerTrue(r, "x-hwid-not-supported")) return userError(texts::kDeviceUnknown);
  if (r.status == 404 || r.status == 403) return userError(texts::kNotFound);
  return userError(texts::panelDown(r.status));
}

}  // namespace

bool isURL(std::string_view text) {
  return startsWith(text, "http://") || startsWith(text, "https://");
}

bool looksLikeWebPage(std::string_view body) {
  std::string head = toLower(trimView(body).substr(0, 512 * 4)).substr(0, 512);
  return startsWith(head, "<!doctype html") || startsWith(head, "<html") ||
         (startsWith(head, "<") && contains(head, "<head"));
}

bool isTimeout(const Error& e) {
  return e.is(http::kTimeoutCode) || e.is(kDeadlineCode);
}

Error humanNetError(const Error& e) {
  if (e.is(kUserMessageCode)) return e;
  const std::string& t = e.text();
  if (isTimeout(e) || contains(t, "timeout") || contains(t, "deadline"))
    return userError(texts::kNetTimeout);
  if (e.is(http::kNoHostCode) || contains(t, "no such host")) return userError(texts::kNetNoHost);
  if (e.is(http::kRefusedCode) || e.is(http::kResetCode) || contains(t, "connection refused") ||
      contains(t, "connectex") || contains(t, "reset"))
    return userError(texts::kNetRefused);
  if (e.is(http::kEofCode) || endsWith(t, "EOF")) return userError(texts::kNetCut);
  return userError(texts::kNetOther);
}

subscription::Headers keptHeaders(const std::vector<std::pair<std::string, std::string>>& all) {
  subscription::Headers kept;
  for (std::string_view name : kKeptHeaders) {
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const auto& h) { return equalsFoldAscii(h.first, name); });
    if (it == all.end()) continue;
    std::string value = trim(it->second);
    if (!value.empty()) kept.emplace(std::string(name), std::move(value));
  }
  return kept;
}

Context Subscriptions::operation() {
  return tasks_.context().withTimeout(options_.operationLimit);
}

std::string Subscriptions::scrub(std::string_view text) const {
  return ScrubLog(text);
}

std::string Subscriptions::HWID() {
  return DeviceID(hub_);
}

std::map<std::string, std::string> Subscriptions::subscriptionHeaders() {
  std::map<std::string, std::string> h{{"x-device-os", std::string(kDeviceOS)}, {"x-hwid", HWID()}};
  std::string os = facts_.osVersion();
  std::string model = facts_.deviceModel();
  if (!os.empty()) h.emplace("x-ver-os", std::move(os));
  if (!model.empty()) h.emplace("x-device-model", std::move(model));
  return h;
}

std::vector<std::string> Subscriptions::dnsFor(const model::Subscription& sub) const {
  return engine::dnsFor(hub_.Settings(), sub);
}

Result<Subscriptions::Fetched> Subscriptions::fetchVia(const Context& ctx, const std::string& url,
                                                       int socksPort) {
  if (!urlHost(url)) return Error(texts::kBadAddress);
  http::Options o;
  o.socksPort = socksPort;
  o.timeout = options_.requestTimeout;
  o.followRedirects = true;
  o.caFile = options_.caFile;
  const http::Client client(o);
  http::Request req;
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  for (auto& [name, value] : subscriptionHeaders()) req.headers.emplace_back(name, value);
  req.maxBody = kMaxBody;  // a longer body is cut there, without an error
  auto resp = client.send(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299) return subscriptionHTTPError(*resp);
  return Fetched{std::move(resp->body), keptHeaders(resp->headers)};
}

// Direct first; a transport failure while connected is tried once more through the core.
Result<Subscriptions::Fetched> Subscriptions::fetch(const Context& ctx, const std::string& url) {
  auto direct = fetchVia(ctx, url, 0);
  if (direct.ok() || direct.error().is(kUserMessageCode) || ctx.done()) return direct;
  const auto snap = hub_.Snapshot();
  if (snap.Conn != Conn::Connected || snap.SocksPort <= 0) return direct;
  return fetchVia(ctx, url, static_cast<int>(snap.SocksPort));
}

Result<model::Subscription> Subscriptions::load(const Context& ctx, std::string_view text) {
  model::Subscription sub;
  if (isURL(text)) {
    const std::string url(text);
    auto got = fetch(ctx, url);
    if (!got.ok()) return got.error();
    sub = parser_.Parse(got->body, url, got->headers);
    // A panel that names no title gets the address as one, which lists and reports show.
    if (sub.Title == url) sub.Title = withoutUser(url);
    if (sub.Servers.empty() && looksLikeWebPage(got->body)) return userError(texts::kWebPage);
  } else {
    sub = parser_.Parse(text, "local:" + shortHash(text));
    if (sub.Servers.empty()) return userError(texts::kNotALink);
  }
  sub.UpdatedAtMillis = clock_.unixMillis();
  return sub;
}

Result<AddResult> Subscriptions::Add(std::string_view pasted) {
  const std::string text = trim(pasted);
  if (text.empty()) return userError(texts::kEmptyLink);
  auto sub = load(operation(), text);
  if (!sub.ok())
    return isTimeout(sub.error()) ? userError(texts::kAddTimedOut) : humanNetError(sub.error());
  if (sub->Servers.empty()) return userError(texts::kNoServers);
  AddResult result{isBlank(sub->Title) ? hostOf(sub->URL) : sub->Title,
                   static_cast<int64_t>(sub->Servers.size()), sub->URL};
  // As a refresh does: the event is built while the save is written, and the add ends with both.
  Saving saving = storeAside(std::move(*sub));
  emitSubs();
  ensureSelection();
  if (saving) (void)saving->receive();
  return result;
}

void Subscriptions::Remove(std::string_view url) {
  const std::string active = hub_.Snapshot().ActiveKey;
  {
    std::lock_guard save(saveMu_);
    (void)store_.Remove(url);
  }
  emitSubs();
  ensureSelection();
  if (!active.empty() && !findServer(active)) ender_.disconnect();
}

void Subscriptions::unmark(const std::string& url) {
  {
    std::lock_guard lock(refreshMu_);
    refreshing_.erase(url);
  }
  emitSubs();
}

Status Subscriptions::await(const Context& ctx, const std::shared_ptr<Flight>& flight) {
  (void)flight->done.receive(ctx);
  if (!flight->done.closed()) return humanNetError(ctx.err());
  return flight->outcome;
}

// The mark is the flight: whoever finds it waits for its outcome instead of fetching again.
// A flight that took off with another device id answers for that id, and the panel must hear
// the new one (the user just changed it): the caller waits for it to land and fetches anew.
Status Subscriptions::refresh(const Context& ctx, std::string_view address) {
  if (!isURL(address)) return okStatus();
  const std::string url(address);
  auto mine = std::make_shared<Flight>();
  for (;;) {
    mine->hwid = HWID();  // made here when there is none yet, as the request would
    std::shared_ptr<Flight> running;
    {
      std::lock_guard lock(refreshMu_);
      auto [it, added] = refreshing_.try_emplace(url, mine);
      if (!added) {
        running = it->second;
        ++running->waiters;
      }
    }
    if (!running) break;
    Status landed = await(ctx, running);
    if (running->hwid == mine->hwid || ctx.done()) return landed;
  }
  // The panel is asked while the mark goes out: the list of a large subscription is megabytes to
  // build, and the request mostly waits on the network meanwhile.
  auto loaded = std::make_shared<Channel<Result<model::Subscription>>>(1);
  tasks_.spawn([this, ctx, url, loaded](const Context& task) {
    // Ended by the caller's context or by shutdown, whichever comes first.
    const Context both = ctx.withCancel();
    const auto ended = task.onCancel([both] { both.cancel(); });
    loaded->trySend(load(both, url));
  });
  emitSubs();
  auto fresh = loaded->receive(ctx);
  Saving saving;
  mine->outcome =
      runRefresh(url, fresh ? std::move(*fresh) : Result<model::Subscription>(ctx.err()), saving);
  // The list is megabytes to encode for the "subs" event as for the file, and the disk is waited
  // for: the event is built while the save is written, and the refresh lands once both are done.
  unmark(url);
  if (saving) (void)saving->receive();
  mine->done.close();
  return mine->outcome;
}

Subscriptions::Saving Subscriptions::storeAside(model::Subscription sub) {
  auto record = std::make_shared<model::Subscription>(std::move(sub));
  const int64_t now = clock_.unixMillis();
  auto stored = std::make_shared<Channel<int>>(1);
  auto saved = std::make_shared<Channel<int>>(1);
  const auto save = [this, record, now, stored, saved] {
    (void)store_.Upsert(std::move(*record), now, [&stored] { stored->close(); });
    stored->close();  // also for a record the store refused
    saved->close();
  };
  try {
    tasks_.spawn([save](const Context&) { save(); });
  } catch (const std::system_error&) {
    save();  // no thread to be had: written here
  }
  (void)stored->receive();
  return saved;
}

Status Subscriptions::runRefresh(const std::string& url, Result<model::Subscription> fresh,
                                 Saving& saving) {
  if (!fresh.ok()) {
    hub_.log().Add(texts::refreshFailed(hostOf(url), scrub(fresh.error().text())));
    return humanNetError(fresh.error());
  }
  auto before = store_.RecordOf(url);
  if (before && !before->Servers.empty() && fresh->Servers.empty()) {
    hub_.log().Add(texts::keptServers(before->Servers.size(), hostOf(url)));
    return userError(texts::kEmptyRefresh);
  }
  {
    std::lock_guard save(saveMu_);
    // Removed while the panel answered: the user's removal stands.
    if (!store_.RecordOf(url)) return okStatus();
    // A failed save reaches the log through the store's hook.
    saving = storeAside(std::move(*fresh));
  }
  if (before)
    if (auto after = store_.RecordOf(url)) rekey(before, after);
  // The list before is mostly held by nothing else by now: tens of thousands of texts to free,
  // which the caller need not wait for.
  if (before) tasks_.release(std::move(before));
  // The new list goes out with the "subs" event that clears the mark, right after.
  ensureSelection();
  return okStatus();
}

Status Subscriptions::Refresh(std::string_view url) {
  return refresh(operation(), url);
}

int Subscriptions::RefreshAll() {
  int ok = 0;
  for (const auto& sub : store_.Records())
    if (isURL(sub->URL) && refresh(operation(), sub->URL).ok()) ++ok;
  return ok;
}

bool Subscriptions::stale(bool force, const model::Subscription& sub) {
  if (!isURL(sub.URL)) return false;
  if (force) return true;
  int64_t hours = hub_.Settings().SubRefreshHours;
  if (hours <= 0) hours = sub.Info.UpdateIntervalHours;
  if (hours <= 0) hours = 1;
  return clock_.unixMillis() - sub.UpdatedAtMillis >= hours * 3'600'000;
}

void Subscriptions::refreshAll(const Context& ctx, bool force) {
  for (const auto& sub : store_.Records()) {
    if (ctx.done()) return;
    if (!stale(force, *sub)) continue;
    Status st = refresh(ctx.withTimeout(options_.operationLimit), sub->URL);
    if (!st.ok() && force)
      hub_.log().Add(texts::startupRefreshFailed(hostOf(sub->URL), st.error().text()));
  }
}

void Subscriptions::AutoRefreshLoop(const Context& ctx) {
  if (!clock_.sleep(ctx, 3s)) return;
  refreshAll(ctx, true);
  while (clock_.sleep(ctx, 5min)) refreshAll(ctx, false);
}

bool Subscriptions::refreshForConnect(const Context& ctx, std::string_view key, bool force) {
  const auto own = findServer(key);
  const std::string ownURL = own ? own->sub->URL : std::string();
  std::shared_ptr<Channel<Status>> kept;
  for (const auto& sub : store_.Records()) {
    if (!stale(force, *sub)) continue;
    auto outcome = std::make_shared<Channel<Status>>(1);
    tasks_.spawn([this, url = sub->URL, outcome](const Context& task) {
      outcome->trySend(refresh(task.withTimeout(options_.operationLimit), url));
    });
    if (!kept && sub->URL == ownURL) kept = outcome;
  }
  if (!kept) return false;
  // The wait ends with the caller's context, with the connect wait on the hub's clock, or with
  // the outcome, whichever comes first.
  const Context wait = ctx.withCancel();
  Timer limit(clock_, tasks_, options_.connectWait, [wait](const Context&) { wait.cancel(); });
  auto outcome = kept->receive(wait);
  limit.stop();
  return outcome && outcome->ok();
}

}  // namespace tw::engine
