// A network namespace made for one test and removed after it, with the `ip` tool to shape it and
// a thread inside it that runs the code under test. Network namespaces belong to threads, so the
// code under test sees the namespace's interfaces and routes only on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tw::netinfo::test {

class NetNs {
 public:
  // A fresh namespace; nullptr and the reason when none can be made (not root, no support).
  static std::unique_ptr<NetNs> make(std::string* why);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // Runs `ip -n <namespace> args...`; false (with the tool's output in *out) when it fails.
  bool ip(const std::vector<std::string>& args, std::string* out = nullptr) const;

  // Runs fn on a thread that has joined the namespace and waits for it.
  void inside(const std::function<void()>& fn) const;

  // Creates a TUN interface with the name inside the namespace and keeps it attached (its
  // carrier is on) until the namespace object goes; false when it cannot be made.
  bool attachTun(const std::string& ifname);

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
  std::vector<int> tunFds_;
};

}  // namespace tw::netinfo::test
