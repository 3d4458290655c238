// A plain VMess server of the compatibility core on loopback, and the record that reaches it:
// what the tests that run real traffic through the core connect to.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/support.h"
#include "util/base64.h"

namespace tw::testsupport {

inline constexpr const char* kLoopbackVmessId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The server's configuration for "v2ray -config": VMess on the address (127.0.0.1 unless
// given) and port, out by freedom.
inline std::string LoopbackVmessConfig(int port, bool infoLog = false,
                                       const std::string& listen = "127.0.0.1") {
  return std::string(infoLog ? R"({"log":{"loglevel":"info"},)" : "{") +
         R"("inbounds":[{"listen":")" + listen + R"(","port":)" + std::to_string(port) +
         R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kLoopbackVmessId +
         R"(","alterId":0}]}}],"outbounds":[{"protocol":"freedom"}]})";
}

inline model::ServerConfig LoopbackVmessServer(const std::string& name, int port) {
  model::ServerConfig s = model::NewServerConfig();
  s.Protocol = "VMESS";
  s.Name = name;
  s.Address = "127.0.0.1";
  s.Port = port;
  s.UUID = kLoopbackVmessId;
  s.Encryption = "auto";
  s.Network = "tcp";
  s.Security = "none";
  return s;
}

// The same server as a panel hands it out: a vmess share link.
inline std::string LoopbackVmessLink(const std::string& name, int port,
                                     const std::string& address = "127.0.0.1") {
  const std::string json = R"({"v":"2","ps":")" + name + R"(","add":")" + address +
                           R"(","port":")" + std::to_string(port) + R"(","id":")" +
                           kLoopbackVmessId +
                           R"(","aid":"0","scy":"auto","net":"tcp","type":"none","tls":""})";
  return "vmess://" + base64::encode(json);
}

// That server run by v2ray on a free loopback port, its configuration a file in the folder; it
// stops with the object.
class LoopbackVmessProcess {
 public:
  LoopbackVmessProcess(const TempDir& dir, const std::string& name)
      : port_(FreeLoopbackPort()), server_(configured(dir, name, port_)) {}
  int port() const { return port_; }
  bool up(std::chrono::milliseconds bound) const {
    return server_.started() && WaitPort(port_, bound);
  }
  std::string output() const { return server_.output(); }

 private:
  static std::vector<std::string> configured(const TempDir& dir, const std::string& name,
                                             int port) {
    dir.write(name + ".json", LoopbackVmessConfig(port));
    return {"/usr/bin/v2ray", "-config", dir.file(name + ".json")};
  }

  int port_;
  ChildProcess server_;
};

}  // namespace tw::testsupport
