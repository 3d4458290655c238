// What the engine's reports and panel requests tell of the program and the machine. Reports,
// health reports and the subscription requests take it by reference at construction, so none of
// them can be built without a source of every fact; the engine gives the one below, tests give
// fixed values.
#pragma once

#include <string>

namespace tw::core {
class Files;
}

namespace tw::engine {

class Hub;
class NetMode;

class Facts {
 public:
  virtual ~Facts() = default;
  // The version text of the carried proxy core; empty when the program carries none.
  virtual std::string coreVersion() = 0;
  virtual std::string osVersion() = 0;
  virtual std::string deviceModel() = 0;
  // The device identifier of the settings; may create and store one.
  virtual std::string deviceId() = 0;
  // The engine's last detected network mode, empty before the first detection.
  virtual std::string netMode() = 0;
  virtual std::string netType() = 0;
  // Whether another program's VPN holds the machine's traffic.
  virtual bool foreignVpn() = 0;
};

// The facts as the engine knows them: the carried core of its core folder, the running system,
// the settings' device identifier and the network-mode detection.
class EngineFacts final : public Facts {
 public:
  // Everything given must outlive the object.
  EngineFacts(Hub& hub, NetMode& netMode, const core::Files& coreFiles);
  std::string coreVersion() override;
  std::string osVersion() override;
  std::string deviceModel() override;
  std::string deviceId() override;
  std::string netMode() override;
  std::string netType() override;
  bool foreignVpn() override;

 private:
  Hub& hub_;
  NetMode& netMode_;
  const core::Files& coreFiles_;
};

}  // namespace tw::engine
