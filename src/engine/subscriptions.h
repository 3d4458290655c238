// The subscriptions capability: the flat list of servers with their keys and the one lookup of
// a server by key, the subscription views the interface receives ("subs"), keeping the selection
// and the other stored copies of keys valid when the list changes, and bringing subscriptions in
// and keeping them fresh: the request to a panel, adding, removing, refreshing on request, on a
// schedule and before a connection.
//
// Locks: refreshMu_ guards the set of addresses being refreshed; it is taken before the store's
// lock (never after) and held with no other engine lock. Events go out after it is released.
// At most one fetch of an address runs at a time; a refresh asked for while one runs waits for
// it and gets its outcome. saveMu_ orders a refresh's save after a removal of its address, so a
// subscription removed while its refresh runs stays removed; it too is taken before the store's
// locks and with no other engine lock, and is held until the store's memory holds the refresh's
// record, not while that is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capability.h"
#include "engine/hub.h"
#include "engine/keycache.h"
#include "engine/links.h"
#include "engine/mutex.h"
#include "engine/servers.h"
#include "model/model.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "subscription/subscription.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"
#include "util/tasks.h"

namespace tw::engine {

class Facts;

namespace testing {
struct SubscriptionsInternals;
}

// One server inside a subscription's view.
struct ServerView {
  std::string Key;
  std::string Name;  // the address when the stored name is blank
  std::string Address;
  int64_t Port = 0;
  std::string Line;  // the one-line protocol label
  bool Balancer = false;
  bool Finalmask = false;
  bool Xdns = false;
};

// One subscription as the interface sees it.
struct SubView {
  std::string URL;
  std::string Title;  // "Мои серверы" for blank local ones, the host for blank others
  bool Local = false;
  model::SubscriptionInfo Info;
  int64_t UpdatedAt = 0;
  bool Refreshing = false;
  std::vector<ServerView> Servers;
};

// What adding a subscription gives the interface.
struct AddResult {
  std::string Title;
  int64_t Servers = 0;
  std::string URL;
};

ojson::Value ToJson(const ServerView& v);
ojson::Value ToJson(const SubView& v);
// The "subs" payload: a list, empty (never null) without subscriptions.
ojson::Value ToJson(const std::vector<SubView>& views);
ojson::Value ToJson(const AddResult& r);

// The error code of a failure whose text is already the whole message for the user: every step
// passes such an error on unchanged.
inline constexpr const char* kUserMessageCode = "subs.message";

// Texts that begin "http://" or "https://", exactly so.
bool isURL(std::string_view text);
// The first 512 bytes of the trimmed, lower-cased body open an HTML page.
bool looksLikeWebPage(std::string_view body);
// The failure as the one fixed message the user sees, by the HTTP client's error categories.
Error humanNetError(const Error& e);
// A failure that ran out of time: a request's time limit or the operation's deadline.
bool isTimeout(const Error& e);
// The response headers a subscription keeps, by their lower-case names.
subscription::Headers keptHeaders(const std::vector<std::pair<std::string, std::string>>& all);

struct SubscriptionOptions {
  // One request's bound: connect, TLS, response head and the whole transfer.
  std::chrono::milliseconds requestTimeout{20000};
  // An operation's own bound (adding, refreshing).
  std::chrono::milliseconds operationLimit{45000};
  // How long a connect waits for its server's subscription (on the hub's clock).
  Clock::duration connectWait = std::chrono::seconds(6);
  std::string caFile;  // trust these authorities instead of the system's (tests)
};

class Subscriptions final : public Capability {
 public:
  // Everything given by reference must outlive it: keys are the server keys kept between calls,
  // which the pings share, facts give the device's headers, pings take the results of rekeyed
  // servers, ender ends a connection whose server was removed.
  Subscriptions(Hub& hub, store::Store& store, KeyCache& keys, Facts& facts, PingMoves& pings,
                ConnectionEnder& ender, SubscriptionOptions options = {});
  void shutdown() override;

  // Keys and views.
  std::vector<indexed> indexedServers() const;
  std::optional<indexed> findServer(std::string_view key) const;
  std::vector<SubView> Views() const;
  // Sends "subs" with the views' text.
  void emitSubs();
  // Selects the first server when the selected key names none.
  void ensureSelection();
  // Carries the selection, the active key and the pings over to the new keys of servers whose
  // protocol and name survived a refresh.
  void rekey(const store::Store::Record& before, const store::Store::Record& after);
  void Move(std::string_view url, int64_t step);
  void ToggleCollapsed(std::string_view url);

  // Bringing subscriptions in; each blocks until done.
  Result<AddResult> Add(std::string_view text);
  void Remove(std::string_view url);
  Status Refresh(std::string_view url);
  // How many web subscriptions refreshed without error.
  int RefreshAll();
  // The background schedule: everything soon after start, then whatever is due every few
  // minutes; returns when the context ends.
  void AutoRefreshLoop(const Context& ctx);
  // Refreshes what is due (everything web when forced) in the background and waits, within the
  // context and the connect wait, for the server's own subscription: true only when that one
  // refreshed without error in time.
  bool refreshForConnect(const Context& ctx, std::string_view key, bool force);
  // The server after a refresh: by key, else by its old name (and address).
  std::optional<indexed> resolveAfterRefresh(std::string_view key,
                                             const model::ServerConfig& before) const;

  std::vector<std::string> dnsFor(const model::Subscription& sub) const;
  // The stored device id, made and stored when missing or invalid (DeviceID).
  std::string HWID();
  std::map<std::string, std::string> subscriptionHeaders();

  // Fetches and parses an address, or parses pasted links; stores nothing.
  Result<model::Subscription> load(const Context& ctx, std::string_view text);
  // The one way a stored subscription is fetched again.
  Status refresh(const Context& ctx, std::string_view url);

 private:
  // The stored list, then each of its subscriptions in order, with its servers' keys and
  // whether it is being refreshed.
  using RecordVisit = std::function<void(const model::Subscription&,
                                         const std::vector<std::string>& keys, bool refreshing)>;
  void eachRecord(const std::function<void(const std::vector<store::Store::Record>&)>& before,
                  const RecordVisit& take) const;
  // The "subs" payload as its text; none only if a number could not be written.
  std::optional<ojson::Value> viewsJson() const;
  friend struct testing::SubscriptionsInternals;
  // A selection that names no stored server, and the first server, which takes its place.
  struct GoneSelection {
    std::string selected;
    std::string first;
  };
  // The two halves of ensureSelection: the look over every key, which is long with many
  // servers, and the repair, which a selection made between the two must not undo.
  std::optional<GoneSelection> goneSelection() const;
  void repairSelection(const GoneSelection& gone);
  // One refresh of an address; whoever asks meanwhile waits for its outcome.
  struct Flight {
    Channel<int> done{1};         // closed once the outcome is set
    Status outcome = okStatus();  // written before done closes, read after
    int waiters = 0;              // callers that joined it; under refreshMu_
    std::string hwid;             // the device id it took off with
  };
  struct Fetched {
    std::string body;
    subscription::Headers headers;
  };

  Result<Fetched> fetch(const Context& ctx, const std::string& url);
  Result<Fetched> fetchVia(const Context& ctx, const std::string& url, int socksPort);
  // A save written on a task; the channel closes when it has ended.
  using Saving = std::shared_ptr<Channel<int>>;
  // Stores the record and returns once the store's memory holds it, the save going on meanwhile.
  Saving storeAside(model::Subscription sub);
  // Stores what a fetch of the address gave, unless it would empty a stored list; saving is
  // given the save, which the caller waits for.
  Status runRefresh(const std::string& url, Result<model::Subscription> fresh, Saving& saving);
  Status await(const Context& ctx, const std::shared_ptr<Flight>& flight);
  void unmark(const std::string& url);
  bool stale(bool force, const model::Subscription& sub);
  void refreshAll(const Context& ctx, bool force);
  Context operation();
  std::string scrub(std::string_view text) const;

  Hub& hub_;
  store::Store& store_;
  KeyCache& keys_;
  TimeSource& clock_;
  const SubscriptionOptions options_;
  Facts& facts_;
  PingMoves& pings_;
  ConnectionEnder& ender_;
  subscription::Parser parser_;

  mutable Mutex refreshMu_;
  Mutex saveMu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> refreshing_;  // under refreshMu_
  // The "subs" payload being built, and whether a change came meanwhile. Never held while an
  // event goes out.
  std::mutex emitMu_;
  bool emitting_ = false, emitAgain_ = false;  // under emitMu_
  TaskGroup tasks_;
};

}  // namespace tw::engine
