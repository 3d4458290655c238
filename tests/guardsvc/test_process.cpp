// The service as a real process started by a stand-in service manager, driven over its socket
// with raw lines and with the test client: the answers, the peer check, the limits, and the
// self-update with the restart that follows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "guardsvc/fakes.h"
#include "guardsvc/limits.h"
#include "guardsvc/manager.h"
#include "guardsvc/protocol.h"
#include "guardsvc/selfupdate.h"
#include "guardsvc/texts.h"
#include "support/support.h"
#include "tw_paths.h"
#include "update/fixture.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/text.h"

namespace tw::guardsvc::test {
namespace {

constexpr uint32_t kStranger = 54321;
constexpr uint32_t kAllowed = 54322;
constexpr uint32_t kOtherAllowed = 54323;

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Peers of other users must reach the socket: the folder is open, the peer check decides.
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::copy_file(TW_GUARD_SERVICE, image());
    manager_ = std::make_unique<FakeServiceManager>(
        std::vector<std::string>{
            image(), "--socket=" + socket(), "--folder=" + dir_.path(), "--image=" + image(),
            "--version=1.0.0", "--key=" + channel_.key.publicKeyBase64(),
            "--allow-uid=" + std::to_string(kAllowed),
            "--allow-uid=" + std::to_string(kOtherAllowed), lineTimeout_, pendingLimit_},
        dir_.file("notify"));
    ASSERT_TRUE(manager_->waitReady()) << dir_.read("guard.log");
  }

  std::string socket() const { return dir_.file("guard.sock"); }
  std::string image() const { return dir_.file("tarnwick-guard"); }
  std::string log() const { return dir_.read("guard.log"); }

  // What a peer running as the uid gets for a ping: 0 closed unanswered, 1 answered, 2 no
  // connection.
  int pingAs(uint32_t uid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      Client c(socket());
      if (!c.connected()) ::_exit(2);
      c.send("{\"op\":\"ping\"}\n");
      ::_exit(c.readLine() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The service's resident memory in bytes.
  int64_t rss() const {
    const std::string status =
        tryReadFile("/proc/" + std::to_string(manager_->pid()) + "/status").value_or("");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6) * 1024;
  }

  testsupport::TempDir dir_;
  update::TestChannel channel_;
  std::string lineTimeout_ = "--line-timeout-ms=" + std::to_string(kLineTimeout.count());
  std::string pendingLimit_ = "--pending-limit=" + std::to_string(kPendingLimit);
  std::unique_ptr<FakeServiceManager> manager_;
};

// A service that gives a begun line one second to end.
class QuickLines : public ServiceProcess {
 protected:
  QuickLines() { lineTimeout_ = "--line-timeout-ms=1000"; }
};

// A service whose unfinished lines may hold 1 MiB together.
class SmallBudget : public ServiceProcess {
 protected:
  SmallBudget() { pendingLimit_ = "--pending-limit=" + std::to_string(1 << 20); }
};

// Connections of one user held open in a child running as that user, until the object goes.
class HeldConnections {
 public:
  // Opens n connections to the socket as the uid and pings on each.
  HeldConnections(const std::string& socket, uint32_t uid, int n) {
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      std::vector<std::unique_ptr<Client>> held;
      char answered = 0;
      for (int i = 0; i < n; ++i) {
        held.push_back(std::make_unique<Client>(socket));
        answered += char(held.back()->call(op("ping")).ok);
      }
      (void)!::write(report[1], &answered, 1);
      char c = 0;
      (void)!::read(release[0], &c, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = UniqueFd(release[1]);
    char answered = -1;
    if (::read(report[0], &answered, 1) == 1) answered_ = answered;
    ::close(report[0]);
  }
  ~HeldConnections() {
    release_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  // How many of them were answered; -1 when the child failed.
  int answered() const { return answered_; }

 private:
  pid_t pid_ = -1;
  UniqueFd release_;
  int answered_ = -1;
};

struct LineCase {
  const char* line;
  bool ok;
  const char* error;
};

TEST_F(ServiceProcess, AnswersEveryLineInOrder) {
  const LineCase cases[] = {
      {R"({"op":"ping"})", true, ""},
      {"", false, "непонятная команда"},
      {"not json", false, "непонятная команда"},
      {R"({"op":"tun-start","port":"1080"})", false, "непонятная команда"},
      {R"({"op":""})", false, "неизвестная команда "},
      {R"({"dry":true})", false, "неизвестная команда "},
      {R"({"op":"PING"})", false, "неизвестная команда PING"},
      {R"({"OP":"ping"})", true, ""},
      {R"({"op":"tun-log"})", true, ""},
      {R"({"op":"update-block-end","updateToken":"x"})", true, ""},
  };
  Client c(socket());
  ASSERT_TRUE(c.connected());
  for (const LineCase& k : cases) {
    auto raw = [&] {
      c.send(std::string(k.line) + "\n");
      return c.readLine();
    }();
    ASSERT_TRUE(raw) << k.line;
    auto r = DecodeResponse(*raw);
    ASSERT_TRUE(r) << *raw;
    EXPECT_EQ(r->ok, k.ok) << k.line;
    EXPECT_EQ(r->error, k.error) << k.line;
    EXPECT_EQ(r->proto, 9);
    EXPECT_EQ(r->version, "1.0.0");
    EXPECT_EQ(r->adapter, "tarnwick0");
    EXPECT_TRUE(startsWith(*raw, "{\"ok\":")) << *raw;
  }

  // Two requests in one burst get two answers in order.
  ASSERT_TRUE(c.send("{\"op\":\"nope\"}\n{\"op\":\"ping\"}\n"));
  EXPECT_EQ(DecodeResponse(c.readLine().value())->error, "неизвестная команда nope");
  EXPECT_TRUE(DecodeResponse(c.readLine().value())->ok);

  // A request without its LF when the client goes is not run.
  Client partial(socket());
  ASSERT_TRUE(partial.send(R"({"op":"enable"})"));
  partial.close();
  Client after(socket());
  const Response r = after.call(op("ping"));
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.active);
  EXPECT_TRUE(contains(log(), "служба запущена, версия 1.0.0, протокол 9, адаптер \"tarnwick0\""));
}

TEST_F(ServiceProcess, ClosesPeersOfOtherUsersUnanswered) {
  EXPECT_EQ(pingAs(kStranger), 0);
  EXPECT_TRUE(contains(log(), "подключение отклонено: uid 54321"));
  EXPECT_EQ(pingAs(kAllowed), 1);
  EXPECT_TRUE(contains(log(), "подключение: uid 54322"));
  EXPECT_TRUE(Client(socket()).call(op("ping")).ok);
}

TEST_F(ServiceProcess, AnswersAnOverlongLineAndClosesIt) {
  Client held(socket());
  ASSERT_TRUE(held.call(op("ping")).ok);
  Client c(socket());
  ASSERT_TRUE(c.send(std::string(kMaxLine + 1, 'x')));
  auto raw = c.readLine();
  ASSERT_TRUE(raw);
  EXPECT_EQ(DecodeResponse(*raw)->error, "непонятная команда");
  EXPECT_FALSE(c.readLine()) << "the connection stays open";
  EXPECT_TRUE(held.call(op("ping")).ok);

  // A line just at the limit is still read.
  Request big = op("tun-log");
  big.config = std::string(kMaxLine - 64, 'y');
  EXPECT_TRUE(Client(socket()).call(big).ok);
}

TEST_F(ServiceProcess, StaysAnsweringThrough1000Connections) {
  Client held(socket());
  ASSERT_TRUE(held.call(op("ping")).ok);
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 1000; ++i) {
    flood.push_back(std::make_unique<Client>(socket()));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  int answered = 0, closed = 0;
  for (auto& c : flood) {
    c->send("{\"op\":\"ping\"}\n");
    (c->readLine() ? answered : closed)++;
  }
  EXPECT_EQ(answered + closed, 1000);
  EXPECT_LT(answered, 1000) << "no cap on connections";
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(contains(log(), "слишком много подключений"));
  EXPECT_TRUE(held.call(op("ping")).ok);
  flood.clear();
  // The places free up as the handlers see their connections end.
  bool served = false;
  for (int i = 0; i < 100000 && !served; ++i) served = Client(socket()).call(op("ping")).ok;
  EXPECT_TRUE(served);
}

TEST_F(QuickLines, StalledHalfLinesKeepNoNewClientOutBeyondTheirTime) {
  std::vector<std::unique_ptr<Client>> stalled;
  for (size_t i = 0; i < 32; ++i) {
    stalled.push_back(std::make_unique<Client>(socket()));
    ASSERT_TRUE(stalled.back()->send(R"({"op":"ping")"));
  }
  bool served = false;
  EXPECT_TRUE(testsupport::WaitUntil([&] { return served = Client(socket()).call(op("ping")).ok; },
                                     60s, 50ms))
      << "a new client stays locked out";
  EXPECT_TRUE(served);
  // Each stalled connection is closed without an answer.
  for (auto& c : stalled) EXPECT_FALSE(c->readLine());
}

TEST_F(ServiceProcess, OneUsersIdleConnectionsLeaveAnotherUsersClientItsConnections) {
  // One user takes every place it can and keeps them idle.
  const HeldConnections hog(socket(), kAllowed, 32);
  ASSERT_GE(hog.answered(), 0) << "the child failed";
  EXPECT_LE(hog.answered(), 8) << "one user holds more than its share";
  EXPECT_GE(hog.answered(), 5) << "a user's own client needs its few connections";
  // Another user's client still gets its command, status, watch and log connections, and one
  // more for an exchange.
  const HeldConnections client(socket(), kOtherAllowed, 5);
  EXPECT_EQ(client.answered(), 5) << "one user's idle connections lock another out";
  EXPECT_TRUE(Client(socket()).call(op("ping")).ok);
}

TEST_F(ServiceProcess, UnfinishedLinesTogetherStayWithinTheirBound) {
  Client held(socket());
  ASSERT_TRUE(held.call(op("ping")).ok);
  const int64_t before = rss();
  ASSERT_GT(before, 0);
  const std::string part(size_t(31) << 20, 'x');
  std::vector<std::unique_ptr<Client>> big;
  for (int i = 0; i < 31; ++i) {
    big.push_back(std::make_unique<Client>(socket()));
    (void)big.back()->send(part);  // the service closes the ones past the bound
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under a sanitizer the resident memory also holds its shadow and the freed blocks it keeps.
  const int64_t grown = rss() - before;
  EXPECT_LT(grown, int64_t(kPendingLimit + (size_t(16) << 20)))
      << grown / (1 << 20) << " MiB held for unfinished lines";
#endif
  EXPECT_TRUE(held.call(op("ping")).ok);
  big.clear();
  // Their memory goes back as the handlers see them end: a line at the limit fits again.
  Request line = op("tun-log");
  line.config = std::string(kMaxLine - 64, 'y');
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Client(socket()).call(line).ok; }, 60s, 50ms));
}

// A line whose answer the budget cannot hold beside the next one, already read, still leaves the
// budget as it found it: every later request is served.
TEST_F(SmallBudget, ALineOverTheBudgetLeavesItWhole) {
  {
    Client c(socket());
    ASSERT_TRUE(c.send(std::string(700 << 10, 'x') + "\n{\"op\":\"ping\"}\n"));
    auto first = c.readLine();
    ASSERT_TRUE(first);
    EXPECT_EQ(DecodeResponse(*first)->error, texts::kUndecodable);
    auto second = c.readLine();
    ASSERT_TRUE(second);
    EXPECT_TRUE(DecodeResponse(*second)->ok) << *second;
  }
  // Another connection's line, even one near the whole budget, is read again.
  Client after(socket());
  const Response r = after.call(op("ping"));
  EXPECT_TRUE(r.ok) << r.error;
  Request big = op("tun-log");
  big.config = std::string(400 << 10, 'y');
  const Response got = after.call(big);
  EXPECT_TRUE(got.ok) << got.error;
}

TEST_F(ServiceProcess, AFloodOfRefusalsLeavesTheStartLineInTheLog) {
  const std::string flooded = testsupport::AsUser(
      kStranger, [] {},
      [&] {
        int closed = 0;
        for (int i = 0; i < 12000; ++i) {
          Client c(socket());
          closed += c.connected() && !c.readLine();
        }
        return std::to_string(closed);
      });
  EXPECT_EQ(flooded, "12000");
  const std::string started = "служба запущена, версия 1.0.0";
  EXPECT_TRUE(contains(log(), started)) << "the history was rotated away";
  EXPECT_FALSE(dir_.exists("guard.log.1"));
  const std::string refused = "подключение отклонено: uid " + std::to_string(kStranger);
  size_t lines = 0;
  for (const std::string& line : split(log(), "\n")) lines += contains(line, refused);
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, 100u);
  // The count held back is written at the latest when the service stops.
  manager_.reset();
  EXPECT_TRUE(contains(log(), fmt::format(fmt::runtime(texts::kPeersRefusedUnlogged), "")))
      << log().substr(0, 4000);
  EXPECT_TRUE(contains(log(), started));
}

TEST_F(ServiceProcess, ACleanStopRemovesItsSocketFile) {
  ASSERT_TRUE(std::filesystem::exists(socket()));
  manager_.reset();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  EXPECT_TRUE(contains(log(), texts::kStopping));
}

TEST_F(ServiceProcess, RestartsFromTheNewExecutableAfterAnUpdate) {
  const pid_t first = manager_->pid();
  std::string bytes = tryReadFile(image()).value();
  bytes.append(std::string(kMinUpdateSize, '\0')).append("new build");
  const std::string fresh = dir_.file("fresh");
  dir_.write("fresh", bytes);
  ::chmod(fresh.c_str(), 0755);
  Request r = op("update");
  r.path = fresh;
  r.version = "1.1.0";
  r.sig = channel_.signBuild(bytes, "1.1.0");
  Client c(socket());
  const Response got = c.call(r);
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(c.call(op("enable")).error, texts::kUpdatingRetry);

  ASSERT_TRUE(manager_->waitReady()) << log();
  EXPECT_EQ(manager_->exits(), std::vector<int>{1});
  EXPECT_EQ(manager_->starts(), 2);
  const pid_t second = manager_->pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(second) + "/exe"), image());
  EXPECT_EQ(sha256(tryReadFile(image()).value()), sha256(bytes));
  EXPECT_TRUE(Client(socket()).call(op("ping")).ok);
  EXPECT_TRUE(contains(log(), "служба обновлена 1.0.0 → 1.1.0, перезапускаемся"));
}

}  // namespace
}  // namespace tw::guardsvc::test
