// The other-edition check: a real Guard socket bound at the edition's path, the proxy-restore
// record in the other edition's data folder, the proxy test, and the engine's refusal.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "brand/brand.h"
#include "rival/rival.h"
#include "support/support.h"
#include "util/fd.h"
#include "util/text.h"

namespace tw::rival {
namespace {

using namespace std::chrono_literals;

// A Guard service stand-in: a Unix socket at the path that answers each line with the answer
// text (none: it reads and stays silent).
class GuardSocket {
 public:
  GuardSocket(std::string path, std::string answer)
      : path_(std::move(path)), answer_(std::move(answer)) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~GuardSocket() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }
  std::string lastRequest() {
    std::lock_guard l(mu_);
    return request_;
  }

 private:
  void serve() {
    while (!stop_) {
      UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::string line;
      char buf[256];
      while (line.find('\n') == std::string::npos) {
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, size_t(n));
      }
      {
        std::lock_guard l(mu_);
        request_ = line;
      }
      if (answer_.empty()) {
        pollfd p{c.get(), POLLIN, 0};
        ::poll(&p, 1, 5000);  // silent until the client gives up and closes
        continue;
      }
      std::string out = answer_ + "\n";
      (void)::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  std::string path_, answer_;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

class RivalCheck : public ::testing::Test {
 protected:
  // The other edition's record with its Guard socket in the test's folder.
  brand::Passport edition() const {
    brand::Passport p = brand::Other();
    p.PipeName = dir_.file("guard.sock");
    return p;
  }
  Probes probes(uid_t owner = ::getuid()) {
    Probes p = Probes::Defaults([this](int64_t port) { return proxyPort_ == port; });
    p.guard = [owner](const std::string& path) { return PingGuard(path, owner); };
    return p;
  }
  void writeRecord(const std::string& text) {
    std::filesystem::create_directories(dir_.file(brand::Other().DataDir));
    dir_.write(brand::Other().DataDir + "/proxy-restore.json", text);
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv dataHome_{"XDG_DATA_HOME", dir_.path()};
  // The other edition's record is never looked for under this edition's override.
  testsupport::ScopedEnv ownData_{"TARNWICK_DATA_DIR", dir_.file("own")};
  int64_t proxyPort_ = 0;  // the port the system proxy points at; 0: off
};

TEST_F(RivalCheck, TheGuardServiceTellsWhatItHoldsTunnelFirst) {
  const brand::Passport p = edition();
  {
    GuardSocket guard(p.PipeName, R"({"ok":true,"proto":9,"active":true,"tun":true})");
    auto [message, reason] = Check(p, probes());
    EXPECT_EQ(message, "Сначала отключите VPN в «" + p.Name +
                           "»: две программы не могут держать его одновременно");
    EXPECT_EQ(reason, "служба «" + p.ServiceDisplay + "» держит туннель режима TUN");
    EXPECT_EQ(guard.lastRequest(), "{\"op\":\"ping\"}\n");
  }
  {
    GuardSocket guard(p.PipeName, R"({"ok":true,"proto":9,"active":true,"tun":false})");
    EXPECT_EQ(holds(p, probes()), "служба «" + p.ServiceDisplay + "» держит блокировку трафика");
    // A socket whose server is not the expected owner (root for the real service) is not asked.
    EXPECT_EQ(holds(p, probes(::getuid() + 1)), "");
  }
  {
    GuardSocket guard(p.PipeName, R"({"ok":true,"proto":9,"active":false,"tun":false})");
    EXPECT_EQ(Check(p, probes()), (std::pair<std::string, std::string>{}));
  }
}

TEST_F(RivalCheck, AServiceThatIsMissingOrSilentHoldsNothing) {
  const brand::Passport p = edition();
  EXPECT_EQ(PingGuard(p.PipeName, ::getuid()).answered, false);
  GuardSocket silent(p.PipeName, "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(holds(p, probes()), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // its own limit ended it
}

TEST_F(RivalCheck, TheSystemProxyOnTheOtherEditionsPort) {
  const brand::Passport p = edition();
  const std::string recorded =
      "системный прокси указывает на порт 23456 программы «" + p.Name + "»";
  writeRecord(R"({"prev":{"enabled":false},"port":23456})");
  EXPECT_EQ(RestorePort(p.DataDir), 23456);
  proxyPort_ = 23456;
  EXPECT_EQ(holds(p, probes()), recorded);
  proxyPort_ = 0;  // pointing there but switched off
  EXPECT_EQ(holds(p, probes()), "");
  proxyPort_ = p.HTTPPort;
  EXPECT_EQ(holds(p, probes()), "системный прокси указывает на порт " + std::to_string(p.HTTPPort) +
                                    " программы «" + p.Name + "»");
  for (const char* bad : {"{\"port\":0}", "{\"port\":-5}", "not json", "{\"port\":\"x\"}", "[]"}) {
    writeRecord(bad);
    EXPECT_EQ(RestorePort(p.DataDir), std::nullopt) << bad;
  }
  std::filesystem::remove_all(dir_.file(p.DataDir));
  EXPECT_EQ(RestorePort(p.DataDir), std::nullopt);
}

TEST_F(RivalCheck, TheHookChecksTheOtherEdition) {
  proxyPort_ = brand::Other().HTTPPort;
  Probes p = probes();
  p.guard = nullptr;
  auto [message, reason] = Hook(p)();
  EXPECT_TRUE(contains(message, "«" + brand::Other().Name + "»"));
  EXPECT_TRUE(contains(reason, std::to_string(brand::Other().HTTPPort)));
}

}  // namespace
}  // namespace tw::rival
