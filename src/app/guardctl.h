// The application's control of the Guard service itself (not of a connection): what the page is
// told of it, installing and removing it when the user asks, keeping a release-edition service at
// the program's own version by asking it to replace itself with the program's executable, and
// the repair of tunnel mode with its report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/snapshot.h"
#include "guardclient/client.h"
#include "guardclient/install.h"
#include "ojson/ojson.h"
#include "store/store.h"
#include "update/feed.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"

namespace tw::engine {
class Engine;
}
namespace tw::host {
class Operations;
}

namespace tw::app {

// What the page is told of the service.
struct GuardInfo {
  bool installed = false, compatible = false, updateBlock = false, outdated = false;
  bool operator==(const GuardInfo&) const = default;
};
ojson::Value ToJson(const GuardInfo& g);

// The facts the control reads from the rest of the program, and the few things it asks of it.
class GuardContext {
 public:
  virtual ~GuardContext() = default;
  virtual void log(std::string_view line) = 0;
  // The published state; the default (disconnected) record before the engine exists.
  virtual engine::Snapshot state() = 0;
  virtual store::Settings settings() = 0;
  // Saved through the engine, with its "state" and "settings" events.
  virtual void updateSettings(const std::function<void(store::Settings&)>& edit) = 0;
  virtual void connect(const std::string& key) = 0;
  // Returns once the connection is gone.
  virtual void disconnect() = 0;
  // The engine log's lines joined by line feeds.
  virtual std::string logText() = 0;
  // The version of the carried proxy core.
  virtual std::string coreVersion() = 0;
};

// The context on an engine that start-up makes later: until then the state is disconnected, and
// nothing is saved or connected.
class EngineGuardContext : public GuardContext {
 public:
  EngineGuardContext(std::function<engine::Engine*()> engine,
                     std::function<std::string()> coreVersion)
      : engine_(std::move(engine)), coreVersion_(std::move(coreVersion)) {}
  void log(std::string_view line) override;
  engine::Snapshot state() override;
  store::Settings settings() override;
  void updateSettings(const std::function<void(store::Settings&)>& edit) override;
  void connect(const std::string& key) override;
  void disconnect() override;
  std::string logText() override;
  std::string coreVersion() override { return coreVersion_ ? coreVersion_() : std::string(); }

 private:
  const std::function<engine::Engine*()> engine_;
  const std::function<std::string()> coreVersion_;
};

// Where the control finds the program, its folders and the elevation; empty fields take the
// installed program's.
struct GuardPlaces {
  std::shared_ptr<guardclient::Elevator> elevator;  // null: pkexec
  std::string selfPath;                             // the program's own executable
  std::string programDir;  // the folder beside which an installer may place the setup program
  std::string dataDir;     // the data folder ("guard-setup" goes in it)
  std::string serviceDir;  // the installed service's folder (its uninstaller is in it)
  // The Guard version a separate setup program installs; it names the setup program's files.
  std::string setupVersion = "g0local";
  // Called when a self-update attempt finds another one running and waits for it.
  std::function<void()> onWait;
};

class GuardControl {
 public:
  static constexpr auto kRefreshLimit = std::chrono::seconds(30);
  static constexpr auto kBeforeTunLimit = std::chrono::seconds(10);
  static constexpr auto kSetupLimit = std::chrono::seconds(180);
  static constexpr auto kUninstallLimit = std::chrono::seconds(120);
  static constexpr auto kPause = std::chrono::milliseconds(250);
  static constexpr int kSetupTries = 40;
  static constexpr int kUninstallTries = 80;
  static constexpr size_t kAppLogTail = 12288;

  // The pauses between status reads run on the feed's clock.
  GuardControl(guardclient::Client& client, update::Feed feed, GuardContext& app,
               GuardPlaces places = {});

  GuardInfo status(const Context& ctx);
  // The status after the attempt, with the attempt's error if any.
  std::pair<GuardInfo, Status> installGuard(const Context& ctx);
  std::pair<GuardInfo, Status> removeGuard(const Context& ctx);
  // The report for the page; never fails.
  std::string repairTun(const Context& ctx);

  // The service's self-update when it is older than the program; every failure is logged only.
  void updateGuard(const Context& ctx, std::chrono::milliseconds limit,
                   const std::function<void(std::string)>& progress);
  // The periodic refresh: only while disconnected.
  void refreshGuard(const Context& ctx);
  // Before every tunnel start, with the engine's stage reporter.
  void guardBeforeTun(const Context& ctx, const std::function<void(std::string)>& progress);

  // The dev edition's setup program: the one placed beside the program, a verified earlier
  // download, or a new verified download.
  Result<std::string> guardSetupFile(const Context& ctx);
  // The report followed by the tail of the engine log that starts with a whole line.
  std::string withAppLog(std::string report);

 private:
  bool devEdition() const { return !feed_.edition.GuardSetup.empty(); }
  bool current(const guardclient::GuardInfo& info) const;
  guardclient::GuardStatus askStatus();
  Status runGuardSetup(const Context& ctx);
  Status runUninstaller(const Context& ctx, const std::string& uninstaller);
  // Reads the status up to tries times, a pause apart, until done says so.
  GuardInfo pollStatus(const Context& ctx, int tries,
                       const std::function<bool(const GuardInfo&)>& done);
  std::string selfPath() const;
  guardclient::Elevator& elevator();

  guardclient::Client& client_;
  const update::Feed feed_;
  GuardContext& app_;
  GuardPlaces places_;
  std::shared_ptr<guardclient::Elevator> elevator_;
  const std::shared_ptr<TimeSource> clock_;
  std::mutex guardUpdate_;  // one self-update attempt at a time
};

// "GuardStatus", "InstallGuard", "RemoveGuard" and "RepairTun" for the page.
void BindGuardOperations(host::Operations& ops, GuardControl& guard);

}  // namespace tw::app
