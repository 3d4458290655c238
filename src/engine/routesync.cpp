/*
 * Keeps the routing catalogue current from a list of mirrors. Load restores the stored state and
 * envelope, Loop calls Sync when the last check is a day old, and Sync passes a result from fetch
 * through the version check and the core's test before adopt puts it in force. The changes Sync
 * and adopt make to the state go through edit, which locks, stores and announces them in one
 * place. The refresh lock spans a whole check, so those edits never interleave, while mu_ guards
 * just the short reads and writes of the state.
 */
#include "engine/routesync.h"

#include <utility>

#include "appdir/appdir.h"
#include "engine/hub.h"
#include "ojson/ojson.h"
#include "util/channel.h"
#include "util/file.h"
#include "util/text.h"

#ifndef TW_MIRRORS
#define TW_MIRRORS ""
#endif

namespace tw::engine {

namespace {

using namespace std::chrono_literals;

// Covers two clients asked in turn at 8 s each, the longest row clients() builds: 2 × 8 = 16.
constexpr auto kFetchLimit = 16s;
constexpr auto kClientTimeout = 8s;
constexpr auto kFirstCheck = 20s;
constexpr auto kWake = 1h;
constexpr int64_t kCheckEveryMillis = 24 * 3600 * 1000;
constexpr const char* kNotPublishedCode = "routes.notPublished";

struct Answer {
  Result<RouteSync::Fetched> result;
};

}  // namespace

std::string_view BuildMirrors() {
  return TW_MIRRORS;
}

std::vector<std::string> routeCatalogURLs(std::string_view mirrors) {
  std::vector<std::string> out;
  for (std::string entry : split(mirrors, ",")) {
    // Trimmed before the slashes go, since in "a/ " the blank would hide the slash. With the list
    // "a//, /,b" the middle entry shrinks to nothing and is dropped, leaving "a/routes.json" and
    // "b/routes.json".
    entry = trim(entry);
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (!entry.empty()) out.push_back(entry + "/routes.json");
  }
  return out;
}

Error errNotPublished() {
  return Error("панель ещё не выложила каталог правил", kNotPublishedCode);
}

// Goes by the error's code, so the wording of the text can change freely.
bool isNotPublished(const Error& e) {
  return e.is(kNotPublishedCode);
}

// Sorts errors by words in their text, so rewording an error raised elsewhere can move it to the
// last, "no connection" message. The core's rejection is looked for first because the complaint
// appended to it may itself contain one of the words below.
std::string humanRoutesError(const Error& e) {
  const std::string& text = e.text();
  if (contains(text, "ядро не приняло"))
    return "Новые наборы не подходят к этой версии программы — обновите её";
  for (const char* word : {"подпись", "повреждён", "не разобран", "набор", "версии"})
    if (contains(text, word)) return "Новые наборы пришли с ошибкой — оставили прежние";
  return "Нет связи с сервером — прежние наборы работают, проверим позже";
}

RouteSync::RouteSync(Hub& hub, const probe::Endpoints& endpoints, routes::ActivePacks& packs,
                     RouteSyncOptions options, std::optional<RuleTest> test, Connector& connector)
    : hub_(hub),
      endpoints_(endpoints),
      packs_(packs),
      options_(std::move(options)),
      test_(std::move(test)),
      connector_(connector) {}

// The group's context is also a parent of Loop's, so the cancel ends a sleeping loop and reaches
// the check it may be running.
void RouteSync::shutdown() {
  tasks_.cancel();
  tasks_.wait();
}

void RouteSync::Load() {
  if (auto text = tryReadFile(options_.statePath)) {
    if (auto doc = ojson::Decode(*text); doc.ok()) {
      if (auto st = routes::SyncStateFromJson(*doc); st.ok()) {
        std::lock_guard l(mu_);
        state_ = *st;
        // No check runs yet, whatever the stored text says.
        state_.Busy = false;
      }
    }
  }
  // Independent of the state above: an unreadable state file does not keep the stored catalogue
  // from being restored.
  auto raw = tryReadFile(options_.cachePath);
  if (!raw) return;
  auto cat = routes::OpenCatalog(*raw, options_.key);
  if (!cat.ok()) {
    hub_.log().Add("Сохранённый каталог правил не принят: " + cat.error().text());
    return;
  }
  (void)packs_.use(*cat);
}

routes::SyncState RouteSync::State() const {
  routes::SyncState copy;
  {
    std::lock_guard l(mu_);
    copy = state_;
  }
  // The version comes from the packs in force, not from the stored state, so it holds even if the
  // state file named another one.
  copy.Version = packs_.version();
  return copy;
}

routes::SyncState RouteSync::edit(const std::function<void(routes::SyncState&)>& change) {
  routes::SyncState copy;
  {
    std::lock_guard l(mu_);
    // Runs under mu_, so the change should touch nothing but the state it is given. The file write
    // and the event work on the copy, after the lock is released.
    change(state_);
    copy = state_;
  }
  copy.Version = packs_.version();
  const ojson::Value doc = routes::ToJson(copy);
  if (!copy.Busy)
    if (auto text = ojson::Encode(doc); text.ok())
      (void)appdir::WriteAtomic(options_.statePath, *text);
  hub_.emit("routesSync", doc);
  return copy;
}

routes::SyncState RouteSync::Sync(const Context& ctx, bool reconnect) {
  std::unique_lock refresh(refresh_, std::try_to_lock);
  if (!refresh.owns_lock()) return State();
  edit([](routes::SyncState& s) { s.Busy = true; });

  auto got = fetch(ctx);
  // At most one of the two gets set. Neither is set when the catalogue may not replace the one in
  // force, and the check then ends as a plain success with nothing changed.
  std::optional<Error> failure;
  std::optional<Fetched> fresh;
  if (!got.ok()) {
    failure = got.error();
  } else if (routes::MayAdopt(got->catalog, packs_.version())) {
    auto rejected = test_ ? (*test_)(ctx, got->catalog.Conditions()) : std::nullopt;
    if (rejected)
      failure = Error("ядро не приняло правила каталога: " + rejected->message());
    else
      fresh = std::move(*got);
  }
  const int64_t now = hub_.clock().unixMillis();
  // Dropped before the failure branch, so an unpublished catalogue clears an earlier error instead
  // of showing one.
  if (failure && isNotPublished(*failure)) failure.reset();
  if (failure) {
    hub_.log().Add("Каталог правил: " + failure->text());
    const std::string message = humanRoutesError(*failure);
    // Changed, Names and Reconnected keep what the last successful check left. CheckedAt moves on
    // failure too, so Loop waits a full day before it asks again.
    return edit([&](routes::SyncState& s) {
      s.CheckedAt = now;
      s.Busy = false;
      s.Error = message;
    });
  }
  if (fresh) return adopt(*fresh, reconnect, now);
  return edit([&](routes::SyncState& s) {
    s.CheckedAt = now;
    s.Changed = 0;
    s.Names.clear();
    s.Reconnected = false;
    s.Busy = false;
    s.Error.clear();
  });
}

routes::SyncState RouteSync::adopt(const Fetched& fresh, bool reconnect, int64_t now) {
  // Must be taken before use() swaps the packs; it is what tells below whether the user's own
  // rules came out different.
  const std::string before = hub_.Settings().Routes.Signature(*packs_.current());
  const std::vector<std::string> names = packs_.use(fresh.catalog);
  (void)appdir::WriteAtomic(options_.cachePath, fresh.raw);
  hub_.log().Add("Каталог правил v" + std::to_string(fresh.catalog.Version) +
                 ": обновились наборы — " + std::to_string(names.size()));
  bool reconnected = false;
  if (reconnect && !names.empty()) {
    // Updated packs alone are no reason to break a connection: if the user's settings use none of
    // them, the signature stays equal and the connection runs on.
    const Snapshot snap = hub_.Snapshot();
    if (snap.Conn == Conn::Connected &&
        hub_.Settings().Routes.Signature(*packs_.current()) != before) {
      connector_.connect(snap.ActiveKey);
      reconnected = true;
    }
  }
  return edit([&](routes::SyncState& s) {
    s.CheckedAt = now;
    if (!names.empty()) s.UpdatedAt = now;
    s.Changed = static_cast<int64_t>(names.size());
    s.Names = names;
    s.Reconnected = reconnected;
    s.Busy = false;
    s.Error.clear();
  });
}

void RouteSync::Loop(const Context& ctx) {
  // Ends with the caller's context or with the engine, whichever comes first.
  const Context loop = tasks_.context().withCancel();
  auto stop = ctx.onCancel([loop] { loop.cancel(); });
  TimeSource& clock = hub_.clock();
  if (!clock.sleep(loop, kFirstCheck)) return;
  do {
    if (clock.unixMillis() - State().CheckedAt >= kCheckEveryMillis) (void)Sync(loop, false);
  } while (clock.sleep(loop, kWake));
}

// The order is the order of asking: through the running connection's SOCKS port first, then
// without one. The second is added in every case, so the list is never empty.
std::vector<std::unique_ptr<http::Client>> RouteSync::clients() const {
  std::vector<std::unique_ptr<http::Client>> out;
  const Snapshot snap = hub_.Snapshot();
  if (snap.Conn == Conn::Connected && snap.SocksPort > 0)
    out.push_back(
        probe::OneShotClient(static_cast<int>(snap.SocksPort), kClientTimeout, endpoints_));
  out.push_back(probe::OneShotClient(0, kClientTimeout, endpoints_));
  return out;
}

Result<RouteSync::Fetched> RouteSync::fetchFrom(
    const Context& ctx, const std::vector<std::unique_ptr<http::Client>>& clients,
    const std::string& url) const {
  // Only a transport error or a status other than 200 and 404 moves on to the next client. A 404
  // or a 200 settles the mirror's answer, even when the body then fails to open.
  std::optional<Error> last;
  for (const auto& client : clients) {
    http::Request req;
    req.url = url;
    req.headers = {{"Cache-Control", "no-cache"}};
    req.maxBody = routes::kMaxCatalogEnvelope;
    auto resp = client->send(ctx, req);
    if (!resp.ok()) {
      last = resp.error();
      continue;
    }
    if (resp->status == 404) return errNotPublished();
    if (resp->status == 200) {
      auto cat = routes::OpenCatalog(resp->body, options_.key);
      if (!cat.ok()) return cat.error();
      return Fetched{std::move(resp->body), std::move(*cat)};
    }
    last = Error("зеркало ответило " + std::to_string(resp->status));
  }
  if (!last) last = Error("каталог правил не получен");
  return *last;
}

Result<RouteSync::Fetched> RouteSync::fetch(const Context& ctx) {
  const std::vector<std::string> urls = routeCatalogURLs(options_.mirrors);
  if (urls.empty()) return Error("в сборке нет адресов зеркал");
  const Context limited = ctx.withTimeout(kFetchLimit);
  const auto clients = this->clients();
  // Room for every answer, so no task waits to hand its answer in.
  auto answers = std::make_shared<Channel<Answer>>(urls.size());
  {
    // The tasks use clients by reference, so they must finish before this function returns.
    TaskGroup askers(limited);
    for (const auto& url : urls)
      askers.spawn([this, &clients, url, answers](const Context& c) {
        answers->trySend(Answer{fetchFrom(c, clients, url)});
      });
    askers.wait();  // every asker has answered
  }
  std::optional<Fetched> best;
  std::optional<Error> last;
  bool notPublished = false;
  while (auto a = answers->tryReceive()) {
    if (!a->result.ok()) {
      if (isNotPublished(a->result.error()))
        notPublished = true;
      else
        last = a->result.error();
      continue;
    }
    // Strictly greater, so among equal versions the first to arrive stays: answers 4, 6, 6 give
    // the first 6.
    if (!best || a->result->catalog.Version > best->catalog.Version) best = std::move(*a->result);
  }
  if (best) return std::move(*best);
  // Outranks other errors: one mirror with a 404 and one that timed out count as not published,
  // which Sync does not treat as a failure.
  if (notPublished) return errNotPublished();
  if (last) return *last;
  return Error("каталог правил не получен");
}

}  // namespace tw::engine
