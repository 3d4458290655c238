// A loopback TLS server with a throw-away self-signed certificate: it completes handshakes and
// closes, which is all a reachability check needs.
#pragma once

#include <atomic>
#include <thread>

namespace tw::probetest {

class TlsStandIn {
 public:
  TlsStandIn();
  ~TlsStandIn();
  int port() const { return port_; }

 private:
  void loop();
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  void* ctx_ = nullptr;  // SSL_CTX
  std::thread thread_;
};

}  // namespace tw::probetest
