#include "engine/engine.h"

#include <chrono>

#include "util/text.h"

namespace tw::engine {

std::unique_ptr<Engine> Engine::New(store::Store& store, EventSink emit,
                                    std::shared_ptr<Guard> guard, Options options) {
  return std::unique_ptr<Engine>(
      new Engine(store, std::move(emit), std::move(guard), std::move(options)));
}

Engine::Engine(store::Store& store, EventSink emit, std::shared_ptr<Guard> guard, Options options)
    : store_(store),
      emit_(std::move(emit)),
      guard_(std::move(guard)),
      options_(std::move(options)) {
  log_ = std::make_shared<Log>(options_.logPath.empty() ? DefaultLogPath() : options_.logPath);
  snap_.Mode = store_.Settings().Mode;
  // A change the store could not write stays in memory; the log is where it shows.
  store_.SetErrorHook([log = log_](const Error& e) { log->Add(upperFirst(e.text())); });
}

Engine::~Engine() {
  store_.SetErrorHook(nullptr);
  std::lock_guard lock(mu_);
  if (hasTask_) cancel_.cancel();
}

void Engine::emit(std::string_view name, const ojson::Value& payload) {
  if (emit_) emit_(name, payload);
}

engine::Snapshot Engine::Snapshot() const {
  std::lock_guard lock(mu_);
  return snap_;
}

uint64_t Engine::generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

bool Engine::update(uint64_t gen, const std::function<void(engine::Snapshot&)>& edit) {
  engine::Snapshot copy;
  {
    std::lock_guard lock(mu_);
    if (gen != 0 && gen != gen_) return false;
    edit(snap_);
    copy = snap_;
  }
  emit("state", ToJson(copy));
  return true;
}

void Engine::stage(uint64_t gen, std::string_view text) {
  std::string t(text);
  if (update(gen, [&](engine::Snapshot& s) { s.Stage = t; })) log_->Add("· " + t);
}

std::pair<Context, uint64_t> Engine::begin() {
  std::lock_guard lock(mu_);
  if (hasTask_) cancel_.cancel();
  // Never from a caller's context: no caller deadline may reach the connection task.
  cancel_ = Context::background().withCancel();
  hasTask_ = true;
  ++gen_;
  return {cancel_, gen_};
}

store::Settings Engine::Settings() const {
  return store_.Settings();
}

store::Settings Engine::UpdateSettings(const std::function<void(store::Settings&)>& edit) {
  store::Settings next = store_.UpdateSettings(edit);
  update(0, [&](engine::Snapshot& s) { s.Mode = next.Mode; });
  emit("settings", store::ToJson(next));
  return next;
}

bool sleepCtx(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.done()) return false;
  return ctx.sleep(std::chrono::duration_cast<Clock::duration>(d));
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string displayName(const model::ServerConfig& s) {
  return isBlank(s.Name) ? s.Address : s.Name;
}

}  // namespace tw::engine
