#include "engine/engine.h"

#include "appdir/appdir.h"
#include "engine/capability.h"
#include "engine/control.h"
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
      proxySettings_(options_.proxySettings ? options_.proxySettings
                                            : std::shared_ptr(sysproxy::SystemSettings())),
      caps_(std::make_unique<Capabilities>()) {
  // A change the store could not write stays in memory; the log is where it shows.
  store_.SetErrorHook([log = log_](const Error& e) { log->Add(upperFirst(e.text())); });
  control_ = &caps_->add<Control>(*hub_, hooks_, options_.coreFiles.get(), guard_,
                                  *proxySettings_,
                                  options_.proxyNets ? *options_.proxyNets : sysproxy::Nets::System(),
                                  appdir::Dir(), ControlSeams{});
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

void Engine::RecoverProxy() {
  control_->recoverProxy();
}

}  // namespace tw::engine
