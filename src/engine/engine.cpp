#include "engine/engine.h"

#include "engine/capability.h"
#include "engine/hub.h"
#include "util/text.h"

namespace tw::engine {

namespace {

std::shared_ptr<TimeSource> orReal(std::shared_ptr<TimeSource> clock) {
  return clock ? std::move(clock) : std::make_shared<RealClock>();
}

}  // namespace

std::unique_ptr<Engine> Engine::New(store::Store& store, EventSink emit,
                                    std::shared_ptr<Guard> guard, Options options, Hooks hooks) {
  return std::unique_ptr<Engine>(
      new Engine(store, std::move(emit), std::move(guard), std::move(options), std::move(hooks)));
}

Engine::Engine(store::Store& store, EventSink emit, std::shared_ptr<Guard> guard, Options options,
               Hooks hooks)
    : store_(store),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      guard_(std::move(guard)),
      clock_(orReal(options_.clock)),
      log_(std::make_shared<Log>(options_.logPath.empty() ? DefaultLogPath() : options_.logPath)),
      hub_(std::make_unique<Hub>(store_, std::move(emit), *log_, *clock_)),
      caps_(std::make_unique<Capabilities>()) {
  // A change the store could not write stays in memory; the log is where it shows.
  store_.SetErrorHook([log = log_](const Error& e) { log->Add(upperFirst(e.text())); });
  subs_ = &caps_->add<engine::Subscriptions>(*hub_, store_, options_.subscriptions);
}

Engine::~Engine() {
  Shutdown();
  store_.SetErrorHook(nullptr);
}

void Engine::Shutdown() {
  std::call_once(shutdown_, [this] {
    // The connection task first, so that nothing it still sends is published.
    hub_->end();
    caps_->shutdown();
  });
}

engine::Snapshot Engine::Snapshot() const {
  return hub_->Snapshot();
}

store::Settings Engine::Settings() const {
  return hub_->Settings();
}

store::Settings Engine::UpdateSettings(const std::function<void(store::Settings&)>& edit) {
  return hub_->UpdateSettings(edit);
}

bool Engine::update(uint64_t gen, const StateEdit& edit) {
  return hub_->update(gen, edit);
}

void Engine::stage(uint64_t gen, std::string_view text) {
  hub_->stage(gen, text);
}

std::pair<Context, uint64_t> Engine::begin() {
  return hub_->begin();
}

uint64_t Engine::generation() const {
  return hub_->generation();
}

std::vector<SubView> Engine::Subscriptions() const {
  return subs_->Views();
}

void Engine::emitSubs() {
  subs_->emitSubs();
}

std::vector<indexed> Engine::indexedServers() const {
  return subs_->indexedServers();
}

std::optional<indexed> Engine::findServer(std::string_view key) const {
  return subs_->findServer(key);
}

void Engine::ensureSelection() {
  subs_->ensureSelection();
}

void Engine::MoveSubscription(std::string_view url, int64_t step) {
  subs_->Move(url, step);
}

void Engine::ToggleCollapsed(std::string_view url) {
  subs_->ToggleCollapsed(url);
}

Result<AddResult> Engine::AddSubscription(std::string_view text) {
  return subs_->Add(text);
}

void Engine::RemoveSubscription(std::string_view url) {
  subs_->Remove(url);
}

Status Engine::RefreshSubscription(std::string_view url) {
  return subs_->Refresh(url);
}

int Engine::RefreshAll() {
  return subs_->RefreshAll();
}

void Engine::AutoRefreshLoop(const Context& ctx) {
  subs_->AutoRefreshLoop(ctx);
}

bool Engine::refreshForConnect(const Context& ctx, std::string_view key, bool force) {
  return subs_->refreshForConnect(ctx, key, force);
}

std::optional<indexed> Engine::resolveAfterRefresh(std::string_view key,
                                                   const model::ServerConfig& before) const {
  return subs_->resolveAfterRefresh(key, before);
}

std::vector<std::string> Engine::dnsFor(const model::Subscription& sub) const {
  return subs_->dnsFor(sub);
}

std::string Engine::HWID() {
  return subs_->HWID();
}

std::map<std::string, std::string> Engine::subscriptionHeaders() {
  return subs_->subscriptionHeaders();
}

}  // namespace tw::engine
